#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// The tick counter is the one clock of every floor, so it keeps the project's own namespace.
namespace nivra {

// The system's millisecond tick counter: 32 bits, wrapping after about 49.7 days. Everything
// that measures time in the program reads it through this interface, so the tests can drive
// time by hand.
class Clock {
 public:
  virtual ~Clock() = default;

  // Current reading of the wrapping millisecond counter.
  virtual std::uint32_t Ticks() = 0;

  // Blocks the calling thread for up to `ms` milliseconds, or until `wake` is notified.
  // `lock` holds the mutex that guards what the notifier changes; it is released while
  // waiting, as with std::condition_variable::wait_for. Spurious returns are allowed.
  virtual void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                       std::uint32_t ms) = 0;
};

// Elapsed milliseconds from `start` to `now` across the counter's wrap.
constexpr std::uint32_t TicksSince(std::uint32_t start, std::uint32_t now) { return now - start; }

namespace platform {

// The system's wrapping millisecond tick counter. POSIX: steady_clock. Windows: GetTickCount.
Clock& SystemClock();

}  // namespace platform
}  // namespace nivra
