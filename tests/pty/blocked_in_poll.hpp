#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

namespace nivra::testing {

// The calling thread's id as the kernel knows it.
inline pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while thread `tid` of this process is blocked in poll() (or ppoll()), as the kernel
// reports in /proc: the number of the system call it sleeps in.
inline bool BlockedInPoll(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;  // "running", or the thread is gone
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Waits until thread `tid` is blocked in poll(); false at the deadline. Nothing announces that
// a thread went to sleep, so this looks again every millisecond, asleep in between.
inline bool WaitUntilBlockedInPoll(pid_t tid,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!BlockedInPoll(tid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    never.wait_for(lock, std::chrono::milliseconds(1), [] { return false; });
  }
  return true;
}

}  // namespace nivra::testing
