#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

// The operating-system services of the device dialogue besides the port and the files. One
// definition per platform (platform/posix, platform/win32).
namespace nivra::platform {

// The date and time separators of the user's regional settings, one character each; '/' and
// ':' when a setting is longer or cannot be read. POSIX: the locale's D_FMT and T_FMT.
// Windows: GetLocaleInfoA.
void DateTimeSeparators(char& date, char& time);

// The local date and time, read once.
std::tm LocalNow();

// The file that `path` names. POSIX: the path as given when it exists, otherwise the entry of
// its folder whose name matches without regard to letter case (the path as given when none
// does), so that a name typed in any case finds the same file as on Windows. Windows: `path`
// as given (the file system ignores case already).
std::string FindFileIgnoringCase(const std::string& path);

// Why a port could not be opened, in words a user can act on, from the error code the serial
// driver reported (e.g. "busy - held by another program").
std::string OpenErrorReason(std::uint32_t system_error);

// Interrupt requests: Ctrl+C and termination. POSIX: SIGINT and SIGTERM, taken by a thread of
// its own (the signals are blocked in every thread the process starts afterwards, so no
// handler runs inside the program's code). Windows: the console's Ctrl+C, Ctrl+Break and close
// events. The first request calls `on_interrupt` with the exit status to end with (130 for an
// interrupt, 143 for termination) on that thread; a second one ends the process at once with
// its status. Create it on the main thread before any other thread starts; destroying it stops
// watching.
class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;
};
std::unique_ptr<InterruptWatch> WatchInterrupts(std::function<void(int status)> on_interrupt);

}  // namespace nivra::platform
