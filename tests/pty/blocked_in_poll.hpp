#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace nivra::testing {

// The calling thread's id as the kernel knows it.
inline pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while thread `tid` of this process is asleep ("S"), as the kernel reports in /proc.
inline bool Asleep(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.compare(name_end, 4, ") S ") == 0;
}

// True while thread `tid` of this process sleeps in poll() (or ppoll()): asleep before and
// after /proc named that system call. A thread that merely passes through poll() may be shown
// in it too while it waits for a processor, but then it is not asleep.
inline bool BlockedInPoll(pid_t tid) {
  if (!Asleep(tid)) return false;
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;  // "running", or the thread is gone
  bool in_poll = number == SYS_ppoll;
#ifdef SYS_poll
  in_poll = in_poll || number == SYS_poll;
#endif
  return in_poll && Asleep(tid);
}

// Waits until thread `tid` is blocked in poll(); false at the deadline. Nothing announces that
// a thread went to sleep, so this looks again every millisecond, asleep in between.
inline bool WaitUntilBlockedInPoll(pid_t tid,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Seen twice in a row, a millisecond apart: the sleep that counts, not a passing one.
  for (int seen = 0; seen < 2;) {
    seen = BlockedInPoll(tid) ? seen + 1 : 0;
    if (seen == 2) break;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    never.wait_for(lock, std::chrono::milliseconds(1), [] { return false; });
  }
  return true;
}

}  // namespace nivra::testing
