#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.hpp"

namespace nivra::testing {

// A tick counter that moves only when told to. A wait does not block: it moves the counter on
// by the time asked for, as if the process had slept that long with nothing else happening.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::uint32_t start = 0) : now_(start) {}

  std::uint32_t Ticks() override { return now_.load(); }
  void WaitFor(std::unique_lock<std::mutex>&, std::condition_variable&, std::uint32_t ms) override {
    ++waits_;
    waited_ms_ += ms;
    now_ += ms;
  }

  void Advance(std::uint32_t ms) { now_ += ms; }
  void Set(std::uint32_t ticks) { now_ = ticks; }
  int waits() const { return waits_; }
  std::uint64_t waited_ms() const { return waited_ms_; }

 private:
  std::atomic<std::uint32_t> now_;
  std::atomic<int> waits_{0};
  std::atomic<std::uint64_t> waited_ms_{0};
};

}  // namespace nivra::testing
