#pragma once

#include <condition_variable>
#include <mutex>

namespace nivra::platform::win32 {

// The calls of a handler that the system makes on threads of its own (the console's control
// handler), counted so that what the handler uses is freed only after the last call that was
// admitted has left. Safe to use from any thread.
class HandlerCalls {
 public:
  // Admits a call: false once Close has begun, and the call must then touch nothing.
  bool Enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++running_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) left_.notify_all();
  }
  // Admits no more calls and waits until every admitted call has left.
  void Close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    left_.wait(lock, [this] { return running_ == 0; });
  }
  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable left_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace nivra::platform::win32
