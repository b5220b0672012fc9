#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace nivra::platform::win32 {

// The end of a run, for a console that is being closed: the system ends the process as soon as
// the control handler returns (and at the latest some 5 s after the event), so the handler waits
// here until the main thread has released the port, written the trace's closing line and drained
// the console's queue, and then ends the process itself with the run's status. Safe to use from
// any thread; Open may come before, during or after a wait.
class RunEndGate {
 public:
  // The run is over: `status` is what the process ends with.
  void Open(int status) {
    std::lock_guard lock(mutex_);
    if (status_) return;
    status_ = status;
    opened_.notify_all();
  }
  // The run's status once it is over, or nothing when `limit` went by first.
  std::optional<int> WaitOpen(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, limit, [this] { return status_.has_value(); });
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::optional<int> status_;
};

}  // namespace nivra::platform::win32
