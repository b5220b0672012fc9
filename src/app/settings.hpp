#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile_store.hpp"

namespace nivra {

// The five settings, read once at start-up and fixed for the run.
struct Settings {
  std::int32_t loop = 2;
  std::int32_t wait = 3;
  bool errlog = false;
  bool print = false;
  std::int32_t bps = 9600;
};

// The settings file's name: the executable's path with its extension replaced by ".Ini" (or
// ".Ini" appended when it has none). `is_lead_byte` tells the first bytes of double-byte
// characters, whose second bytes never count as separators or dots.
std::string SettingsFileName(std::string_view executable_path,
                             bool (*is_lead_byte)(unsigned char) = nullptr);

// The environment variable that names the settings file to use instead of the one beside the
// executable.
inline constexpr char kSettingsVariable[] = "NIVRA_INI";

// The settings file in use: the file that NIVRA_INI names when it is set and not empty (a
// technician's own file, one per device), else SettingsFileName(executable_path).
// `environment_path` reads an environment variable as a path.
std::string SettingsFileInUse(std::string_view executable_path,
                              std::optional<std::string> (*environment_path)(const char*),
                              bool (*is_lead_byte)(unsigned char) = nullptr);

// The number rule: blanks, an optional sign and decimal digits within the 32-bit range, or
// blanks, "$" and at most eight significant hex digits read as a signed 32-bit pattern.
std::optional<std::int32_t> ParseNumber(std::string_view text);

// A key's value read as an integer: "0x"/"0X" at the start of a text longer than two characters
// becomes "$"; anything that is not a number gives `fallback`.
std::int32_t ReadInteger(const platform::ProfileSnapshot& settings, const std::string& section,
                         const std::string& key, std::int32_t fallback);
// A key's value read as an integer with the default 0 (false) or 1 (true); true when not 0.
bool ReadBool(const platform::ProfileSnapshot& settings, const std::string& section,
              const std::string& key, bool fallback);

// Reads the five keys in order from the settings file as read; cannot fail.
Settings ReadSettings(const platform::ProfileSnapshot& settings);

// Raised when a key of the settings file cannot be written; the message is
// "<full path> に書き込めません".
class IniWriteError : public std::runtime_error {
 public:
  explicit IniWriteError(const std::string& file);
};

// What the user reads after IniWriteError: what failed and what to do.
std::string IniWriteReason(const std::string& file);

// Raised when the settings file is there but cannot be read (see ProfileStore::ReadProblem); the
// message is "<full path> could not be read: <why>".
class SettingsReadError : public std::runtime_error {
 public:
  SettingsReadError(const std::string& file, const std::string& problem);
};

// Writes the five keys in order, one write each; the first failing write raises IniWriteError.
void IniSave(platform::ProfileStore& store, const std::string& file, const Settings& settings);

// How long a run may take, from the keys `watchdog` and `errorwait` of [SYSTEM]. Not among the
// five settings: INI neither writes nor drops them.
struct RunLimits {
  static constexpr std::int32_t kWatchdogDefault = 60;
  static constexpr std::int32_t kWatchdogLeast = 10;
  static constexpr std::int32_t kWatchdogMost = 86400;
  static constexpr std::int32_t kErrorWaitMost = 86400;
  // Seconds from the start after which every run ends.
  std::int32_t watchdog = kWatchdogDefault;
  // Seconds a run that failed before its dialogue began waits before it ends; -1 for the
  // watchdog's time.
  std::int32_t errorwait = -1;
};

// Reads the run limits: seconds in decimal (blanks and a sign before the digits), never in hex.
// A key that is there but is no decimal number or out of its range (watchdog 10..86400,
// errorwait -1..86400) keeps its default and adds one line to `warnings` naming the
// key and the file.
RunLimits ReadRunLimits(const platform::ProfileSnapshot& settings, const std::string& file,
                        std::vector<std::string>& warnings);

// The line trace's file: the key `trace` of [SYSTEM], a name relative to the working folder;
// empty (the key missing or empty) for no trace. Not one of the five settings: INI neither
// writes nor drops it.
std::string ReadTraceFile(const platform::ProfileSnapshot& settings);

// The run log's file (`runlog`: one JSON line appended per dialogue run) and the metrics file
// (`metrics`: the last run in the Prometheus text format) of [SYSTEM], names relative to the
// working folder; empty for none. Like `trace`, INI neither writes nor drops them.
std::string ReadRunLogFile(const platform::ProfileSnapshot& settings);
std::string ReadMetricsFile(const platform::ProfileSnapshot& settings);

// The list archive: the keys `archive` (a folder; relative to the working folder; empty: no
// archive) and `keep` (how many copies of each list stay, decimal 0..100000; 0 or missing: all)
// of [SYSTEM]. Not among the five settings: INI neither writes nor drops them. A `keep` that is
// no such number keeps every copy and adds one line to `warnings`.
struct ArchiveSettings {
  static constexpr std::int32_t kKeepMost = 100000;
  std::string folder;
  std::int32_t keep = 0;
};
ArchiveSettings ReadArchiveSettings(const platform::ProfileSnapshot& settings,
                                    const std::string& file, std::vector<std::string>& warnings);

// The device that a port name stands for on systems that name serial devices by path, or the
// socket:// or rfc2217:// URL of a port on a serial device server (on every system):
// "COM<n>" is the key COM<n> of the section [PORTS] of the settings file when it is there, else
// "/dev/ttyS<n-1>". COM0, numbers above 255 and names that are not "COM" followed by digits give
// empty text, so that opening the port fails. A name holding '/' (a device path, a URL) is itself.
std::string ResolveComDevice(const platform::ProfileSnapshot& settings, const std::string& name);

// A key that `--set KEY=VALUE` gives for one run, over the settings file's value; never written.
struct SettingOverride {
  std::string section;
  std::string key;
  std::string value;
};

// The options before the port: `--set KEY=VALUE` (or `--set=KEY=VALUE`), as many as given, for
// any key of [SYSTEM] or [RS232C] that a run reads. The first argument that is no such option
// ends them.
struct RunOptions {
  std::vector<SettingOverride> overrides;
  std::size_t consumed = 0;  // the leading arguments they took
  // Why they cannot be used (a run then ends with status 7), or empty text. It names the key,
  // never the value, which may be a secret typed in the wrong place.
  std::string error;
};
RunOptions ParseRunOptions(const std::vector<std::string>& arguments);

// The settings file as read, with the run's own values over it.
platform::ProfileSnapshot WithOverrides(platform::ProfileSnapshot read,
                                        const std::vector<SettingOverride>& overrides);

// What a settings file that was read says on standard error, whatever the mode: bytes that are
// no UTF-8 (where they are, and how to save the file so that every system reads it alike).
// Empty text when there is nothing to say.
std::string SettingsTextNotice(const platform::ProfileSnapshot& settings, const std::string& file);

}  // namespace nivra
