#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.hpp"

namespace nivra::testing {

// A tick counter on the real steady clock whose waits block for real, and which tells the test
// about them: how many waits began and how many ended by their time running out rather than by
// a notification. Each wait is capped, so that a wake-up that never comes fails a test instead
// of hanging it.
class SteadyTestClock : public Clock {
 public:
  explicit SteadyTestClock(std::chrono::milliseconds cap = std::chrono::seconds(20)) : cap_(cap) {}

  std::uint32_t Ticks() override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(ms.count());
  }

  void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
               std::uint32_t ms) override {
    const auto wanted = std::chrono::milliseconds(ms);
    {
      std::lock_guard observe(observe_mutex_);
      if (wanted >= long_wait_) ++long_waits_begun_;
    }
    observed_.notify_all();
    const auto status = wake.wait_for(lock, std::min(wanted, cap_));
    std::lock_guard observe(observe_mutex_);
    if (status == std::cv_status::timeout && wanted >= long_wait_) ++long_waits_timed_out_;
  }

  // Waits of at least `ms` count as long waits.
  void SetLongWait(std::chrono::milliseconds ms) {
    std::lock_guard observe(observe_mutex_);
    long_wait_ = ms;
  }
  // Blocks until `n` long waits have begun, or the deadline passes; true when they have.
  bool AwaitLongWaits(int n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock observe(observe_mutex_);
    return observed_.wait_for(observe, deadline, [&] { return long_waits_begun_ >= n; });
  }
  int long_waits_timed_out() const {
    std::lock_guard observe(observe_mutex_);
    return long_waits_timed_out_;
  }

 private:
  const std::chrono::milliseconds cap_;
  mutable std::mutex observe_mutex_;
  std::condition_variable observed_;
  std::chrono::milliseconds long_wait_{std::chrono::hours(1)};
  int long_waits_begun_ = 0;
  int long_waits_timed_out_ = 0;
};

}  // namespace nivra::testing
