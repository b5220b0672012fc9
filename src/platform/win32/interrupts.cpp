// Interrupt requests on Windows: the console's control events.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/interrupts.hpp"

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>

#include "platform/win32/handler_calls.hpp"

namespace nivra::platform {

namespace {

class ConsoleControlWatch;

// The handler runs on a thread the console starts for each event, possibly while the watch is
// being destroyed: it reaches the watch only through this gate, which the destructor closes and
// waits on before anything is freed.
struct HandlerState {
  std::mutex mutex;
  ConsoleControlWatch* watch = nullptr;
  std::shared_ptr<win32::HandlerCalls> calls;
};
HandlerState g_state;

// The console calls its control handler on a thread of its own. For a closing console the
// process ends when the handler returns, so the handler waits (a little less than the
// system's five seconds) until the program has released the port and stopped watching.
//
// Logging off and shutting down are not among the events: a process that loads user32 (this
// one does, through the shutdown service) never receives them in a console handler. A run that
// Windows ends at shutdown is ended like a killed one: the list files are replaced whole or
// not at all.
class ConsoleControlWatch final : public InterruptWatch {
 public:
  explicit ConsoleControlWatch(std::function<void(int)> on_interrupt)
      : on_interrupt_(std::move(on_interrupt)),
        released_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        calls_(std::make_shared<win32::HandlerCalls>()) {
    {
      std::lock_guard lock(g_state.mutex);
      g_state.watch = this;
      g_state.calls = calls_;
    }
    ::SetConsoleCtrlHandler(&Handler, TRUE);
  }

  ~ConsoleControlWatch() override {
    ::SetConsoleCtrlHandler(&Handler, FALSE);
    {
      std::lock_guard lock(g_state.mutex);
      g_state.watch = nullptr;
      g_state.calls.reset();
    }
    // A handler waiting for the release may return now; then every handler call that reached
    // this watch has left before its members go.
    if (released_ != nullptr) ::SetEvent(released_);
    calls_->Close();
    if (released_ != nullptr) ::CloseHandle(released_);
  }

 private:
  static BOOL WINAPI Handler(DWORD type) {
    int status = 0;
    switch (type) {
      case CTRL_C_EVENT:
        status = 130;
        break;
      case CTRL_BREAK_EVENT:
      case CTRL_CLOSE_EVENT:
        status = 143;
        break;
      default:
        return FALSE;
    }
    ConsoleControlWatch* watch = nullptr;
    std::shared_ptr<win32::HandlerCalls> calls;
    {
      std::lock_guard lock(g_state.mutex);
      watch = g_state.watch;
      calls = g_state.calls;
    }
    if (watch == nullptr || !calls || !calls->Enter()) return FALSE;
    struct Leave {
      win32::HandlerCalls& calls;
      ~Leave() { calls.Leave(); }
    } leave{*calls};
    if (watch->delivered_.exchange(true)) ::ExitProcess(static_cast<UINT>(status));
    NoteInterruptRequest();
    watch->on_interrupt_(status);
    if (type == CTRL_CLOSE_EVENT && watch->released_ != nullptr) {
      ::WaitForSingleObject(watch->released_, 4500);
    }
    return TRUE;
  }

  std::function<void(int)> on_interrupt_;
  HANDLE released_;
  std::shared_ptr<win32::HandlerCalls> calls_;
  std::atomic<bool> delivered_{false};
};

}  // namespace

void KeepInterruptsOffThisThread() {}

std::unique_ptr<InterruptWatch> WatchInterrupts(std::function<void(int status)> on_interrupt) {
  return std::make_unique<ConsoleControlWatch>(std::move(on_interrupt));
}

}  // namespace nivra::platform
