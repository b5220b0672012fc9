#include "app/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/outside_text.hpp"

namespace nivra {

namespace {

constexpr char kSystemSection[] = "SYSTEM";
constexpr char kLineSection[] = "RS232C";
constexpr char kPortsSection[] = "PORTS";

constexpr bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::int32_t> ParseHex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t pattern = 0;
  int significant = 0;
  for (char c : digits) {
    const int value = HexDigitValue(c);
    if (value < 0) return std::nullopt;
    if (significant == 0 && value == 0) continue;  // leading zeros are free
    if (++significant > 8) return std::nullopt;
    pattern = (pattern << 4) | static_cast<std::uint32_t>(value);
  }
  // The digits are a 32-bit pattern: $FFFFFFFF is -1.
  return static_cast<std::int32_t>(pattern);
}

std::optional<std::int32_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Magnitude up to 2^31; anything past that is out of range whatever the sign, so stop adding
  // digits there and the accumulator can never overflow.
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (!IsDecimalDigit(c)) return std::nullopt;
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (c - '0');
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string ToDecimal(std::int32_t value) { return std::to_string(value); }

// What a value of a key must be to be given with --set.
enum class ValueRule {
  kNumber,   // the number rule of the five settings ("0x" as "$")
  kSeconds,  // seconds in decimal, from `least` to `most`
  kCount,    // a count in decimal, from `least` to `most`
  kText,     // anything
};

struct RunKey {
  const char* section;
  const char* key;
  ValueRule rule;
  std::int32_t least = 0;
  std::int32_t most = 0;
};

// Every key of [SYSTEM] and [RS232C] that a run reads, in the order --help names them: the keys
// --set takes. A key a run reads is one row here.
constexpr RunKey kRunKeys[] = {
    {kSystemSection, "loop", ValueRule::kNumber},
    {kSystemSection, "wait", ValueRule::kNumber},
    {kSystemSection, "errlog", ValueRule::kNumber},
    {kSystemSection, "print", ValueRule::kNumber},
    {kSystemSection, "watchdog", ValueRule::kSeconds, RunLimits::kWatchdogLeast,
     RunLimits::kWatchdogMost},
    {kSystemSection, "errorwait", ValueRule::kSeconds, -1, RunLimits::kErrorWaitMost},
    {kSystemSection, "trace", ValueRule::kText},
    {kSystemSection, "runlog", ValueRule::kText},
    {kSystemSection, "metrics", ValueRule::kText},
    {kSystemSection, "archive", ValueRule::kText},
    {kSystemSection, "keep", ValueRule::kCount, 0, ArchiveSettings::kKeepMost},
    {kLineSection, "bps", ValueRule::kNumber},
};

// The profile functions read a value into 1024 bytes: a value given for a run is cut alike.
constexpr std::size_t kMaxValueLength = 1023;

}  // namespace

std::string SettingsFileName(std::string_view executable_path,
                             bool (*is_lead_byte)(unsigned char)) {
  // The extension starts at the last dot behind the last folder or drive separator. Windows
  // paths only ever hold '\\' and ':' as separators and never '/', so taking '/' as a separator
  // too changes nothing there and gives the POSIX rule here. A byte that follows the first byte
  // of a double-byte character is part of that character, never a separator or a dot.
  std::size_t dot = std::string_view::npos;
  for (std::size_t i = 0; i < executable_path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(executable_path[i]);
    if (is_lead_byte != nullptr && is_lead_byte(byte)) {
      ++i;  // skip the second byte
      continue;
    }
    if (byte == '\\' || byte == ':' || byte == '/') {
      dot = std::string_view::npos;
    } else if (byte == '.') {
      dot = i;
    }
  }
  std::string name(executable_path.substr(0, dot));
  name += ".Ini";
  return name;
}

std::string SettingsFileInUse(std::string_view executable_path,
                              std::optional<std::string> (*environment_path)(const char*),
                              bool (*is_lead_byte)(unsigned char)) {
  if (environment_path != nullptr) {
    std::optional<std::string> chosen = environment_path(kSettingsVariable);
    if (chosen && !chosen->empty()) return std::move(*chosen);
  }
  return SettingsFileName(executable_path, is_lead_byte);
}

std::optional<std::int32_t> ParseNumber(std::string_view text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  if (text.front() == '$') return ParseHex(text.substr(1));
  return ParseDecimal(text);
}

std::int32_t ReadInteger(const platform::ProfileSnapshot& settings, const std::string& section,
                         const std::string& key, std::int32_t fallback) {
  std::string text = settings.Read(section, key);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.replace(0, 2, "$");
  }
  return ParseNumber(text).value_or(fallback);
}

bool ReadBool(const platform::ProfileSnapshot& settings, const std::string& section,
              const std::string& key, bool fallback) {
  return ReadInteger(settings, section, key, fallback ? 1 : 0) != 0;
}

Settings ReadSettings(const platform::ProfileSnapshot& file) {
  const Settings defaults;
  Settings settings;
  settings.loop = ReadInteger(file, kSystemSection, "loop", defaults.loop);
  settings.wait = ReadInteger(file, kSystemSection, "wait", defaults.wait);
  settings.errlog = ReadBool(file, kSystemSection, "errlog", defaults.errlog);
  settings.print = ReadBool(file, kSystemSection, "print", defaults.print);
  settings.bps = ReadInteger(file, kLineSection, "bps", defaults.bps);
  return settings;
}

RunLimits ReadRunLimits(const platform::ProfileSnapshot& settings, const std::string& file,
                        std::vector<std::string>& warnings) {
  RunLimits limits;
  const auto read = [&](const char* key, std::int32_t& value, std::int32_t least,
                        std::int32_t most) {
    const std::string raw = settings.Read(kSystemSection, key);
    if (raw.empty()) return;
    // Seconds, in decimal only: "0x0c" and "$0C" are no number here.
    const std::size_t start = raw.find_first_not_of(' ');
    const std::optional<std::int32_t> number =
        start == std::string::npos ? std::nullopt
                                   : ParseDecimal(std::string_view(raw).substr(start));
    if (number && *number >= least && *number <= most) {
      value = *number;
      return;
    }
    warnings.push_back(
        std::string(key) + "=" + platform::EscapeText(raw) + " in [" + kSystemSection + "] of " +
        platform::EscapeText(file) + " is not a decimal number from " + std::to_string(least) +
        " to " + std::to_string(most) + "; " + key + "=" + std::to_string(value) + " is used");
  };
  read("watchdog", limits.watchdog, RunLimits::kWatchdogLeast, RunLimits::kWatchdogMost);
  read("errorwait", limits.errorwait, -1, RunLimits::kErrorWaitMost);
  return limits;
}

ArchiveSettings ReadArchiveSettings(const platform::ProfileSnapshot& settings,
                                    const std::string& file, std::vector<std::string>& warnings) {
  ArchiveSettings archive;
  archive.folder = settings.Read(kSystemSection, "archive");
  const std::string raw = settings.Read(kSystemSection, "keep");
  if (raw.empty()) return archive;
  const std::size_t start = raw.find_first_not_of(' ');
  const std::optional<std::int32_t> number =
      start == std::string::npos ? std::nullopt
                                 : ParseDecimal(std::string_view(raw).substr(start));
  if (number && *number >= 0 && *number <= ArchiveSettings::kKeepMost) {
    archive.keep = *number;
  } else {
    warnings.push_back("keep=" + platform::EscapeText(raw) + " in [" + kSystemSection + "] of " +
                       platform::EscapeText(file) + " is not a decimal number from 0 to " +
                       std::to_string(ArchiveSettings::kKeepMost) + "; every copy is kept");
  }
  return archive;
}

std::string ReadTraceFile(const platform::ProfileSnapshot& settings) {
  return settings.Read(kSystemSection, "trace");
}

std::string SettingsTextNotice(const platform::ProfileSnapshot& settings, const std::string& file) {
  if (settings.NotUtf8Line() == 0) return {};
  return platform::EscapeText(file) + ": line " + std::to_string(settings.NotUtf8Line()) +
         " is not UTF-8 text, and its values are read in the system's code page; save the file "
         "as UTF-8 or UTF-16 (Notepad: Save as, Encoding) to have them read alike everywhere";
}

namespace {

bool SameAsciiName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string RunKeyList() {
  std::string list;
  std::string_view section;
  for (const RunKey& key : kRunKeys) {
    if (section != key.section) {
      if (!section.empty()) list += " ([" + std::string(section) + "]); ";
      section = key.section;
    } else {
      list += ", ";
    }
    list += key.key;
  }
  return list + " ([" + std::string(section) + "])";
}

// Why `value` is no value of `key`, or empty text. The value itself is never named.
std::string ValueProblem(const RunKey& key, std::string value) {
  const std::string name = std::string("--set ") + key.key;
  switch (key.rule) {
    case ValueRule::kNumber:
      if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        value.replace(0, 2, "$");
      }
      if (ParseNumber(value)) return {};
      return name + ": the value is no number (decimal, or hexadecimal as $1F or 0x1F)";
    case ValueRule::kSeconds:
    case ValueRule::kCount: {
      const std::size_t start = value.find_first_not_of(' ');
      const std::optional<std::int32_t> number =
          start == std::string::npos ? std::nullopt
                                     : ParseDecimal(std::string_view(value).substr(start));
      if (number && *number >= key.least && *number <= key.most) return {};
      return name + ": the value is no decimal number" +
             (key.rule == ValueRule::kSeconds ? " of seconds" : "") + " from " +
             std::to_string(key.least) + " to " + std::to_string(key.most);
    }
    case ValueRule::kText:
      break;
  }
  return {};
}

}  // namespace

RunOptions ParseRunOptions(const std::vector<std::string>& arguments) {
  constexpr std::string_view kOption = "--set";
  const std::string usage = "--set needs KEY=VALUE, e.g. --set watchdog=150";
  RunOptions options;
  std::size_t i = 0;
  while (i < arguments.size()) {
    std::string_view setting;
    const std::string_view argument = arguments[i];
    if (argument == kOption) {
      if (i + 1 == arguments.size()) {
        options.error = usage;
        return options;
      }
      setting = arguments[i + 1];
      i += 2;
    } else if (argument.starts_with("--set=")) {
      setting = argument.substr(kOption.size() + 1);
      i += 1;
    } else {
      break;
    }
    // Without its '=' the argument may be anything, a password among them: it is not shown.
    const std::size_t equals = setting.find('=');
    if (equals == std::string_view::npos || equals == 0) {
      options.error = usage;
      return options;
    }
    const std::string_view key = setting.substr(0, equals);
    const RunKey* known = nullptr;
    for (const RunKey& run_key : kRunKeys) {
      if (SameAsciiName(run_key.key, key)) known = &run_key;
    }
    if (known == nullptr) {
      options.error = "--set " + platform::EscapeText(std::string(key)) +
                      ": no such key; --set takes " + RunKeyList();
      return options;
    }
    std::string value(setting.substr(equals + 1).substr(0, kMaxValueLength));
    if (std::string problem = ValueProblem(*known, value); !problem.empty()) {
      options.error = std::move(problem);
      return options;
    }
    options.overrides.push_back({known->section, known->key, std::move(value)});
  }
  options.consumed = i;
  return options;
}

platform::ProfileSnapshot WithOverrides(platform::ProfileSnapshot read,
                                        const std::vector<SettingOverride>& overrides) {
  for (const SettingOverride& setting : overrides) {
    read.Set(setting.section, setting.key, setting.value);
  }
  return read;
}

std::string ReadRunLogFile(const platform::ProfileSnapshot& settings) {
  return settings.Read(kSystemSection, "runlog");
}

std::string ReadMetricsFile(const platform::ProfileSnapshot& settings) {
  return settings.Read(kSystemSection, "metrics");
}

IniWriteError::IniWriteError(const std::string& file)
    : std::runtime_error(platform::EscapeText(file) + " に書き込めません") {}

std::string IniWriteReason(const std::string& file) {
  return "INI could not write the settings file " + file +
         ": check that its folder exists and may be written to (" + kSettingsVariable +
         ", when set, names the file)";
}

SettingsReadError::SettingsReadError(const std::string& file, const std::string& problem)
    : std::runtime_error(platform::EscapeText(file) + " could not be read: " + problem) {}

void IniSave(platform::ProfileStore& store, const std::string& file, const Settings& settings) {
  const auto write = [&](const char* section, const char* key, const std::string& value) {
    if (!store.Write(file, section, key, value)) throw IniWriteError(file);
  };
  write(kSystemSection, "loop", ToDecimal(settings.loop));
  write(kSystemSection, "wait", ToDecimal(settings.wait));
  write(kSystemSection, "errlog", settings.errlog ? "1" : "0");
  write(kSystemSection, "print", settings.print ? "1" : "0");
  write(kLineSection, "bps", ToDecimal(settings.bps));
}

std::string ResolveComDevice(const platform::ProfileSnapshot& settings, const std::string& name) {
  // A port named by its path or URL is opened as named: no "COM<n>" holds a '/'.
  if (name.find('/') != std::string::npos) return name;
  constexpr std::string_view kPrefix = "COM";
  if (name.size() <= kPrefix.size()) return {};
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    const char c = name[i];
    if (c != kPrefix[i] && c != kPrefix[i] - 'A' + 'a') return {};
  }
  // Port numbers are small; a digit run past what fits is no port at all.
  std::uint64_t number = 0;
  for (std::size_t i = kPrefix.size(); i < name.size(); ++i) {
    if (!IsDecimalDigit(name[i])) return {};
    number = number * 10 + static_cast<std::uint64_t>(name[i] - '0');
    if (number > UINT32_MAX) return {};
  }
  // A key past COM255 is one that no port number reaches.
  if (number == 0 || number > 255) return {};
  const std::string key = "COM" + std::to_string(number);
  std::string device = settings.Read(kPortsSection, key);
  if (!device.empty()) return device;
  return "/dev/ttyS" + std::to_string(number - 1);
}

}  // namespace nivra
