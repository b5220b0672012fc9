// The tick counter on Windows: GetTickCount.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/clock.hpp"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nivra::platform {

namespace {

class TickCountClock final : public Clock {
 public:
  // Wraps to 0 after about 49.7 days, so only unsigned differences hold: from 0xFFFFFFF0 to 0x10
  // is 32 ms.
  std::uint32_t Ticks() override { return GetTickCount(); }
  void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
               std::uint32_t ms) override {
    // Needs `lock` held; the result is dropped, so a timeout, notification or spurious wakeup look
    // alike to the caller.
    wake.wait_for(lock, std::chrono::milliseconds(ms));
  }
};

}  // namespace

Clock& SystemClock() {
  static TickCountClock clock;
  return clock;
}

}  // namespace nivra::platform
