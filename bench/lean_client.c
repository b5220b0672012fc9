/* The BL dialogue as a lean single-threaded C client does it, for comparison with nivra: open the
 * port, raw mode, the password until the reply holds "Connect", "BL\r", blocking reads until the
 * line after "End" has ended, then the list from the line that holds "Clear" on to blist.txt,
 * with the file and its folder flushed. Peak memory stays flat: the list is written as it comes.
 *
 * Usage: lean_client DEVICE PASSWORD [WAIT_MS]
 *   DEVICE socket://HOST:PORT: a raw TCP port instead. With WAIT_MS the dialogue keeps nivra's
 *   pace: 500 ms after the open, and WAIT_MS after the password before the command goes out
 *   (nivra's `wait` setting). The pace matters on TCP: a command sent at once after the connect
 *   reply leaves the connection in delayed-acknowledgement mode, and a server that holds small
 *   writes back until they are acknowledged then sends the list in full-sized segments.
 * Exit status 0 when the list was written, 3 without a connect reply, 5 when the list was
 * incomplete, 2 or 6 for port and file errors. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

static int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Reads what arrives within `ms` milliseconds; 0 when nothing did. */
static ssize_t read_some(int fd, char* buffer, size_t size, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return 0;
  ssize_t n = read(fd, buffer, size);
  return n < 0 ? 0 : n;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: lean_client DEVICE PASSWORD [WAIT_MS]\n");
    return 1;
  }
  const int wait_ms = argc == 4 ? atoi(argv[3]) : -1;
  int port = -1;
  if (strncmp(argv[1], "socket://", 9) == 0) {
    char host[256];
    snprintf(host, sizeof host, "%s", argv[1] + 9);
    char* colon = strrchr(host, ':');
    if (!colon) return 2;
    *colon = '\0';
    struct addrinfo hints = {0}, *found = NULL;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, colon + 1, &hints, &found) != 0) return 2;
    port = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (port < 0 || connect(port, found->ai_addr, found->ai_addrlen) != 0) return 2;
    freeaddrinfo(found);
  } else {
    port = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port < 0) return 2;
    struct termios tio;
    if (tcgetattr(port, &tio) != 0) return 2;
    cfmakeraw(&tio);
    cfsetspeed(&tio, B9600);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(port, TCSANOW, &tio) != 0) return 2;
  }

  static char buffer[65536];
  char window[512] = "";
  size_t window_len = 0;
  int connected = 0;
  if (wait_ms >= 0) poll(NULL, 0, 500);
  for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
    if (write_all(port, argv[2], strlen(argv[2])) != 0) return 2;
    if (wait_ms >= 0) poll(NULL, 0, wait_ms);
    for (;;) {
      ssize_t n = read_some(port, buffer, sizeof buffer, 1000);
      if (n == 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (window_len == sizeof window - 1) {
          memmove(window, window + 256, window_len - 256);
          window_len -= 256;
        }
        window[window_len++] = buffer[i];
      }
      window[window_len] = '\0';
      if (memmem(window, window_len, "Connect", 7)) {
        connected = 1;
        break;
      }
    }
  }
  if (!connected) return 3;
  if (write_all(port, "BL\r", 3) != 0) return 2;

  int out = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (out < 0) return 6;
  /* The current line until the one with "Clear" is found; from then on everything is written. */
  char* line = NULL;
  size_t line_len = 0, line_cap = 0;
  int started = 0, end_seen = 0, done = 0;
  char tail[2];
  size_t tail_len = 0;
  while (!done) {
    ssize_t n = read_some(port, buffer, sizeof buffer, 2000);
    if (n == 0) break;
    size_t use = (size_t)n;
    size_t from = 0;
    if (!end_seen) {
      char edge[5];
      memcpy(edge, tail, tail_len);
      size_t e = tail_len + ((size_t)n < 2 ? (size_t)n : 2);
      memcpy(edge + tail_len, buffer, e - tail_len);
      const char* at = memmem(edge, e, "End", 3);
      if (at) {
        end_seen = 1;
        from = (size_t)(at - edge) + 3 > tail_len ? (size_t)(at - edge) + 3 - tail_len : 0;
      } else if ((at = memmem(buffer, (size_t)n, "End", 3)) != NULL) {
        end_seen = 1;
        from = (size_t)(at - buffer) + 3;
      }
    }
    if (end_seen) {
      for (size_t i = from; i < (size_t)n; ++i) {
        if (buffer[i] == '\n' || buffer[i] == '\r') {
          use = i + 1 + (buffer[i] == '\r' && i + 1 < (size_t)n && buffer[i + 1] == '\n');
          done = 1;
          break;
        }
      }
    }
    if (started) {
      if (write_all(out, buffer, use) != 0) return 6;
    } else {
      if (line_len + use > line_cap) {
        line_cap = (line_len + use) * 2;
        line = realloc(line, line_cap);
        if (!line) return 6;
      }
      memcpy(line + line_len, buffer, use);
      line_len += use;
      const char* at = memmem(line, line_len, "Clear", 5);
      if (at) {
        size_t start = 0;
        for (size_t i = (size_t)(at - line); i >= 2; --i) {
          if (line[i - 2] == '\r' && line[i - 1] == '\n') {
            start = i;
            break;
          }
        }
        if (write_all(out, line + start, line_len - start) != 0) return 6;
        started = 1;
        line_len = 0;
      } else {
        size_t keep = 0;
        for (size_t i = line_len; i >= 2; --i) {
          if (line[i - 2] == '\r' && line[i - 1] == '\n') {
            keep = i;
            break;
          }
        }
        memmove(line, line + keep, line_len - keep);
        line_len -= keep;
      }
    }
    tail_len = (size_t)n >= 2 ? 2 : (size_t)n;
    memcpy(tail, buffer + n - tail_len, tail_len);
  }
  free(line);
  if (!end_seen) return 5;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", out);
  if (fsync(out) != 0) return 6;
  unlink(".blist.lean.tmp");
  if (linkat(AT_FDCWD, self, AT_FDCWD, ".blist.lean.tmp", AT_SYMLINK_FOLLOW) != 0) return 6;
  if (rename(".blist.lean.tmp", "blist.txt") != 0) return 6;
  int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fsync(folder) != 0) return 6;
  puts("file output <blist.txt>");
  return 0;
}
