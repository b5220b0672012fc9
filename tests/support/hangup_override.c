/* A hang-up that comes together with the last bytes, for tests only. On a pseudo-terminal the
 * other side's close throws away what the port has not read yet, so a test cannot make a real
 * line that delivers its last bytes and hangs up in the same moment, as a device that sends its
 * list and drops the line does on a serial port. Linked into a test program, this poll() stands
 * in front of the C library's for the whole program: once a test asks for it, the next wait of
 * the serial driver (a poll of three descriptors, the first a terminal) that wakes with input
 * reports a hang-up as well, once; every other call goes to the system unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

static pthread_mutex_t hangup_lock = PTHREAD_MUTEX_INITIALIZER;
static int hangup_wanted = 0;

typedef int (*poll_function)(struct pollfd*, nfds_t, int);
static poll_function next_poll = NULL;
static pthread_once_t next_poll_once = PTHREAD_ONCE_INIT;
static void find_next_poll(void) { next_poll = (poll_function)dlsym(RTLD_NEXT, "poll"); }

/* The next driver wait that wakes with input reports a hang-up with it. */
void nivra_test_hang_up_with_next_input(void) {
  pthread_mutex_lock(&hangup_lock);
  hangup_wanted = 1;
  pthread_mutex_unlock(&hangup_lock);
}

/* 1 while the hang-up asked for has not been reported yet; clears the request. */
int nivra_test_take_unreported_hang_up(void) {
  pthread_mutex_lock(&hangup_lock);
  const int pending = hangup_wanted;
  hangup_wanted = 0;
  pthread_mutex_unlock(&hangup_lock);
  return pending;
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  pthread_once(&next_poll_once, find_next_poll);
  if (next_poll == NULL) {
    errno = ENOSYS;
    return -1;
  }
  const int ready = next_poll(fds, count, timeout);
  if (ready > 0 && count == 3 && (fds[0].revents & POLLIN) != 0 && isatty(fds[0].fd)) {
    pthread_mutex_lock(&hangup_lock);
    if (hangup_wanted) {
      hangup_wanted = 0;
      fds[0].revents |= POLLHUP;
    }
    pthread_mutex_unlock(&hangup_lock);
  }
  return ready;
}
