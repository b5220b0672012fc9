#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/clock.hpp"

// The operating-system services that the program needs beside the serial port. Each function
// has one definition per platform (platform/posix, platform/win32).
namespace nivra::platform {

// The largest settings file that is read: 64 MiB, far beyond any real one. A larger file counts
// as one that cannot be read.
inline constexpr std::size_t kSettingsFileSizeLimit = std::size_t{64} << 20;

// Reads and writes keys of an INI file with the semantics of the Windows profile functions.
class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  // Why `file` cannot be read, in a few words ("larger than 64 MiB", "Permission denied");
  // empty text when it can be, or when there is no such file. A file that is there but cannot be
  // read reads as if every key were missing. Stores that always read keep this default.
  virtual std::string ReadProblem(const std::string& file) {
    static_cast<void>(file);
    return {};
  }
  // The key's value (at most 1023 bytes), or empty text when file, section or key is missing.
  virtual std::string Read(const std::string& file, const std::string& section,
                           const std::string& key) = 0;
  // Makes the key hold `value`, creating file, section and key as needed and leaving every other
  // line unchanged. False when the file could not be written.
  virtual bool Write(const std::string& file, const std::string& section, const std::string& key,
                     const std::string& value) = 0;
};
std::unique_ptr<ProfileStore> MakeProfileStore();

// The power-off request of the PCOFF mode: a forced shutdown without power-off. Failures are
// silent.
class PowerService {
 public:
  virtual ~PowerService() = default;
  virtual void PowerOff() = 0;
};
// Defined once per executable: the real request in `nivra`, a report line in `nivra-nopower`.
std::unique_ptr<PowerService> MakePowerService();

// Full path of the running executable.
std::string ExecutablePath();

// True when `byte` is the first byte of a double-byte character in the system's code page
// (always false on POSIX, where no second byte can look like '\\', '/', ':' or '.').
bool IsLeadByte(unsigned char byte);

// The program's arguments (without the program name), each at most 256 bytes, none empty.
// POSIX: argv with empty arguments dropped. Windows: the raw command line through
// SplitCommandLine.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Upper-cases for the user's locale, keeping the length.
std::string UpperCase(std::string_view text);

// The system's wrapping millisecond tick counter.
Clock& SystemClock();

// Converts a UTF-8 message to the console's encoding.
std::string ToConsoleEncoding(std::string_view utf8);

// Text in the system's own 8-bit encoding (a path, a file name: the ANSI code page on Windows)
// as UTF-8, so that it can go into a message. Every message stays UTF-8 until the console
// converts it; a path put in unconverted would be taken apart on the way.
std::string SystemTextToUtf8(std::string_view text);

// Makes standard output and error carry bytes unchanged (no CR LF translation). POSIX: a closed
// standard descriptor (0, 1 or 2) is opened on /dev/null first, so that no file or port the
// program opens later can take its number. Windows: a missing standard handle stays missing;
// what would go to it is lost.
void PrepareConsole();
// Detaches from the console (Windows: FreeConsole).
void ReleaseConsole();

}  // namespace nivra::platform
