/* The output queue of a pseudo-terminal on demand, for tests only. A pseudo-terminal's TIOCOUTQ
 * is always 0 (its slave side takes every byte at once), so code that waits for a serial port's
 * output queue to drain never sees it full there. Linked into a test program, this ioctl() stands
 * in front of the C library's for the whole program: while a test forces a count, TIOCOUTQ on any
 * descriptor reports it and counts the request; every other request, and TIOCOUTQ when nothing
 * is forced, goes to the system unchanged. FIONREAD goes to the system too, and is counted. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <time.h>

static pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t asked = PTHREAD_COND_INITIALIZER;
static int forced_count = -1; /* -1: nothing forced */
static long asks = 0;
static long in_queue_asks = 0; /* FIONREAD requests, on any descriptor */

typedef int (*ioctl_function)(int, unsigned long, ...);
static ioctl_function next_ioctl = NULL;
static pthread_once_t next_ioctl_once = PTHREAD_ONCE_INIT;
static void find_next_ioctl(void) { next_ioctl = (ioctl_function)dlsym(RTLD_NEXT, "ioctl"); }

/* From now on TIOCOUTQ reports `count` bytes queued; -1 gives it back to the system. Forcing a
 * count from nothing forced starts the count of requests again. */
void nivra_test_force_out_queue(int count) {
  pthread_mutex_lock(&queue_lock);
  if (forced_count < 0) asks = 0;
  forced_count = count;
  pthread_mutex_unlock(&queue_lock);
}

/* Waits until TIOCOUTQ has been answered with a forced count `n` times in all, for at most
 * `timeout_ms`; 1 when it has been. */
int nivra_test_await_out_queue_asks(long n, int timeout_ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&queue_lock);
  int rc = 0;
  while (asks < n && rc == 0) rc = pthread_cond_timedwait(&asked, &queue_lock, &deadline);
  const int reached = asks >= n;
  pthread_mutex_unlock(&queue_lock);
  return reached;
}

/* How many times FIONREAD has been asked so far, on any descriptor. */
long nivra_test_in_queue_asks(void) {
  pthread_mutex_lock(&queue_lock);
  const long n = in_queue_asks;
  pthread_mutex_unlock(&queue_lock);
  return n;
}

/* The C library declares ioctl with an unsigned long request; the one argument every request
 * of the tests takes is a pointer. */
int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (request == FIONREAD) {
    pthread_mutex_lock(&queue_lock);
    ++in_queue_asks;
    pthread_mutex_unlock(&queue_lock);
  }
  if (request == TIOCOUTQ && argument != NULL) {
    pthread_mutex_lock(&queue_lock);
    if (forced_count >= 0) {
      *(int*)argument = forced_count;
      ++asks;
      pthread_cond_broadcast(&asked);
      pthread_mutex_unlock(&queue_lock);
      return 0;
    }
    pthread_mutex_unlock(&queue_lock);
  }
  pthread_once(&next_ioctl_once, find_next_ioctl);
  if (next_ioctl == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return next_ioctl(fd, request, argument);
}
