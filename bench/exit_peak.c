/* Runs a command and reports what it cost: wall time from the start to the end of the process on
 * the monotonic clock, its end time, processor time, page faults, context switches, and its peak
 * resident memory read from VmHWM in the moment before it exits (the process is traced only to
 * be stopped there; figures that a parent reads after the exit come too late, and GNU time's
 * figure reads low on some kernels).
 *
 * Usage: exit_peak OUTFILE COMMAND [ARGS...]
 * OUTFILE gets one line: key=value pairs. The command's exit status is passed on. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static long vm_hwm_kib(pid_t pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long kib = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  }
  fclose(f);
  return kib;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: exit_peak OUTFILE COMMAND [ARGS...]\n");
    return 125;
  }
  const double started = now();
  pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    raise(SIGSTOP);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  long peak = -1;
  if (waitpid(pid, &status, 0) != pid) return 125;
  ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, NULL, NULL);
  struct rusage usage;
  double ended = 0;
  for (;;) {
    if (wait4(pid, &status, 0, &usage) != pid) return 125;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      ended = now();
      break;
    }
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = vm_hwm_kib(pid);
      ended = now();
    } else if (WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, NULL, (void*)(long)deliver);
  }
  FILE* out = fopen(argv[1], "w");
  if (!out) return 125;
  const double cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec * 1e-6 +
                     (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec * 1e-6;
  fprintf(out,
          "started=%.6f ended=%.6f wall_ms=%.3f cpu_ms=%.3f peak_kib=%ld minflt=%ld majflt=%ld "
          "nvcsw=%ld nivcsw=%ld status=%d\n",
          started, ended, (ended - started) * 1e3, cpu * 1e3, peak, usage.ru_minflt,
          usage.ru_majflt, usage.ru_nvcsw, usage.ru_nivcsw,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
