#pragma once

#include <functional>
#include <memory>

// Interrupt requests. One definition per platform (platform/posix, platform/win32).
namespace nivra::platform {

// Interrupt requests: Ctrl+C and termination. POSIX: SIGINT, SIGTERM and SIGHUP, taken by a
// thread of its own (the signals are blocked in every thread the process starts afterwards, so
// no handler runs inside the program's code). Windows: the console's Ctrl+C, Ctrl+Break and
// close events. The first request calls `on_interrupt` with the exit status to end with (130
// for an interrupt, 143 for termination, 129 for a hang-up) on that thread; a second one ends
// the process at once with its status. Create it on the main thread before any other thread
// starts; destroying it stops watching.
class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;
};
std::unique_ptr<InterruptWatch> WatchInterrupts(std::function<void(int status)> on_interrupt);

// Keeps the interrupt requests away from the calling thread, for a thread that may start before
// the watch exists and may block for ever (POSIX: blocks SIGINT, SIGTERM and SIGHUP on it, so
// that they are never delivered there and their default action never ends the process uncleaned;
// Windows: nothing to do, the console calls its handler on a thread of its own).
void KeepInterruptsOffThisThread();

}  // namespace nivra::platform
