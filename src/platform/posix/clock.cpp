// The tick counter on POSIX systems: steady_clock in milliseconds, cut to 32 bits so that it
// wraps like the Windows one.
#include "platform/clock.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nivra::platform {

namespace {

class SteadyClock : public Clock {
 public:
  std::uint32_t Ticks() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
  void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
               std::uint32_t ms) override {
    wake.wait_for(lock, std::chrono::milliseconds(ms));
  }
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace nivra::platform
