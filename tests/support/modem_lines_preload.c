/* Modem lines for pseudo-terminals, for tests only: preloaded (LD_PRELOAD) into a program that
 * treats a pseudo-terminal as a serial port, it answers the modem-line requests that a
 * pseudo-terminal refuses the way a real port with CTS, DSR and DCD raised would.
 *
 * Programs that poll the modem status before anything else (a serial device server in front of
 * a pseudo-terminal, Wine's serial port layer) stall or cancel their waits when TIOCMGET fails.
 * Every request goes to the system first; only when it fails on a terminal are the four modem
 * requests answered here: TIOCMGET reports CTS, DSR and DCD up with the output lines as last
 * set, TIOCMBIS, TIOCMBIC and TIOCMSET change the output lines (DTR, RTS) and succeed. One
 * output state serves the whole process, which is all a test with one port needs.
 *
 * NIVRA_MODEM_LINES=<bits> in the environment sets the input lines reported, as a decimal or
 * 0x-prefixed mask of TIOCM_* bits (default TIOCM_CTS | TIOCM_DSR | TIOCM_CAR). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

static pthread_mutex_t lines_lock = PTHREAD_MUTEX_INITIALIZER;
static int output_lines = TIOCM_DTR | TIOCM_RTS;

static int input_lines(void) {
  const char* text = getenv("NIVRA_MODEM_LINES");
  if (text != NULL && *text != '\0') {
    char* end = NULL;
    const long value = strtol(text, &end, 0);
    if (end != NULL && *end == '\0') {
      return (int)value & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG);
    }
  }
  return TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
}

typedef int (*ioctl_function)(int, unsigned long, ...);

static ioctl_function next_ioctl = NULL;
static pthread_once_t next_ioctl_once = PTHREAD_ONCE_INIT;
static void find_next_ioctl(void) { next_ioctl = (ioctl_function)dlsym(RTLD_NEXT, "ioctl"); }

static int answer_modem_request(unsigned long request, int* bits) {
  const int outputs = TIOCM_DTR | TIOCM_RTS;
  pthread_mutex_lock(&lines_lock);
  switch (request) {
    case TIOCMGET:
      *bits = output_lines | input_lines();
      break;
    case TIOCMBIS:
      output_lines |= *bits & outputs;
      break;
    case TIOCMBIC:
      output_lines &= ~(*bits & outputs);
      break;
    default: /* TIOCMSET */
      output_lines = *bits & outputs;
      break;
  }
  pthread_mutex_unlock(&lines_lock);
  return 0;
}

/* The C library declares ioctl with an unsigned long request; the one argument every request
 * here takes is a pointer. */
int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  pthread_once(&next_ioctl_once, find_next_ioctl);
  if (next_ioctl == NULL) {
    errno = ENOSYS;
    return -1;
  }
  const int saved_errno = errno;
  const int rc = next_ioctl(fd, request, argument);
  if (rc == 0 || argument == NULL) return rc;
  if (request != TIOCMGET && request != TIOCMBIS && request != TIOCMBIC && request != TIOCMSET) {
    return rc;
  }
  const int failure = errno;
  if (!isatty(fd)) {
    errno = failure;
    return rc;
  }
  errno = saved_errno;
  return answer_modem_request(request, (int*)argument);
}
