// Win32 backends of the dialogue's services: regional separators, local time, file names,
// port open errors, console control events.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <atomic>
#include <ctime>
#include <string>

#include "platform/dialogue_services.hpp"

namespace nivra::platform {

namespace {

char OneCharacterSetting(LCTYPE type, char fallback) {
  char value[8] = {};
  const int length = ::GetLocaleInfoA(LOCALE_USER_DEFAULT, type, value, sizeof value);
  // The length counts the terminating zero: one character gives 2.
  return length == 2 ? value[0] : fallback;
}

std::string Utf8OfWide(const wchar_t* text, int length) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size, nullptr, nullptr);
  return result;
}

}  // namespace

void DateTimeSeparators(char& date, char& time) {
  date = OneCharacterSetting(LOCALE_SDATE, '/');
  time = OneCharacterSetting(LOCALE_STIME, ':');
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_s(&local, &now);
  return local;
}

std::string FindFileIgnoringCase(const std::string& path) { return path; }

std::string OpenErrorReason(std::uint32_t system_error) {
  switch (system_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return "no such device";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return "busy - held by another program";
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, system_error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason;
  if (length > 0 && text != nullptr) {
    reason = Utf8OfWide(text, static_cast<int>(length));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.')) {
      reason.pop_back();
    }
  }
  if (text != nullptr) ::LocalFree(text);
  if (reason.empty()) reason = "system error " + std::to_string(system_error);
  return reason;
}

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
