// Interrupt requests on Windows: the console's control events.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/interrupts.hpp"

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>

namespace nivra::platform {

namespace {

class ConsoleControlWatch;
std::atomic<ConsoleControlWatch*> g_watch{nullptr};

// The console calls its control handler on a thread of its own. For a closing console the
// process ends when the handler returns, so the handler waits (a little less than the
// system's five seconds) until the program has released the port and stopped watching.
class ConsoleControlWatch final : public InterruptWatch {
 public:
  explicit ConsoleControlWatch(std::function<void(int)> on_interrupt)
      : on_interrupt_(std::move(on_interrupt)),
        released_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    g_watch.store(this);
    ::SetConsoleCtrlHandler(&Handler, TRUE);
  }

  ~ConsoleControlWatch() override {
    ::SetConsoleCtrlHandler(&Handler, FALSE);
    g_watch.store(nullptr);
    if (released_ != nullptr) {
      ::SetEvent(released_);
      // A handler still waiting may need the event a moment longer; the process ends soon.
    }
  }

 private:
  static BOOL WINAPI Handler(DWORD type) {
    ConsoleControlWatch* watch = g_watch.load();
    if (watch == nullptr) return FALSE;
    const int status = type == CTRL_C_EVENT ? 130 : 143;
    if (watch->delivered_.exchange(true)) ::ExitProcess(static_cast<UINT>(status));
    watch->on_interrupt_(status);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
      if (watch->released_ != nullptr) ::WaitForSingleObject(watch->released_, 4500);
    }
    return TRUE;
  }

  std::function<void(int)> on_interrupt_;
  HANDLE released_;
  std::atomic<bool> delivered_{false};
};

}  // namespace

std::unique_ptr<InterruptWatch> WatchInterrupts(std::function<void(int status)> on_interrupt) {
  return std::make_unique<ConsoleControlWatch>(std::move(on_interrupt));
}

}  // namespace nivra::platform
