#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/memory_profile_store.hpp"

namespace nivra {
namespace {

using testing::MemoryProfileStore;

constexpr char kFile[] = "/opt/nivra/nivra.Ini";

// ---- the number rule, the "0x" rewrite and booleans --------------------------------------------

enum class Kind { kInteger, kBool };

struct ValueCase {
  const char* text;
  Kind kind;
  std::int32_t fallback;  // for booleans: 0 false, 1 true
  std::int32_t expected;
};

std::ostream& operator<<(std::ostream& out, const ValueCase& c) {
  return out << '"' << c.text << "\" " << (c.kind == Kind::kBool ? "bool" : "int") << " fallback "
             << c.fallback;
}

class ValueReading : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueReading, GivesNumberOrDefault) {
  const ValueCase& c = GetParam();
  MemoryProfileStore store;
  store.values[{kFile, "SYSTEM", "key"}] = c.text;
  if (c.kind == Kind::kInteger) {
    EXPECT_EQ(ReadInteger(store.Load(kFile), "SYSTEM", "key", c.fallback), c.expected);
  } else {
    EXPECT_EQ(ReadBool(store.Load(kFile), "SYSTEM", "key", c.fallback != 0), c.expected != 0);
  }
}

constexpr auto I = Kind::kInteger;
constexpr auto B = Kind::kBool;

INSTANTIATE_TEST_SUITE_P(
    NumberRule, ValueReading,
    ::testing::Values(
        // decimal
        ValueCase{"", I, 2, 2}, ValueCase{"7", I, 2, 7}, ValueCase{"+5", I, 3, 5},
        ValueCase{"-7", I, 3, -7}, ValueCase{"-0", I, 3, 0}, ValueCase{"00012", I, 3, 12},
        ValueCase{"   42", I, 3, 42}, ValueCase{" -42", I, 3, -42},
        ValueCase{"\t42", I, 3, 3},  // only character 32 is a blank
        ValueCase{"42 ", I, 3, 3},   // nothing may follow the digits
        ValueCase{"- 7", I, 3, 3}, ValueCase{"+", I, 3, 3}, ValueCase{"-", I, 3, 3},
        ValueCase{"5s", I, 3, 3}, ValueCase{"5.0", I, 3, 3}, ValueCase{"1e3", I, 3, 3},
        ValueCase{"2147483647", I, 9600, INT32_MAX}, ValueCase{"2147483648", I, 9600, 9600},
        ValueCase{"-2147483648", I, 9600, INT32_MIN}, ValueCase{"-2147483649", I, 9600, 9600},
        ValueCase{"99999999999999999999999", I, 9600, 9600},
        // hexadecimal
        ValueCase{"$10", I, 2, 16}, ValueCase{" $1F", I, 2, 31}, ValueCase{"$ff", I, 2, 255},
        ValueCase{"$FFFFFFFF", I, 9600, -1}, ValueCase{"$80000000", I, 9600, INT32_MIN},
        ValueCase{"$7FFFFFFF", I, 9600, INT32_MAX},
        ValueCase{"$000000001", I, 9600, 1},     // leading zeros are free
        ValueCase{"$100000000", I, 9600, 9600},  // nine significant digits
        ValueCase{"$", I, 2, 2}, ValueCase{"$1G", I, 2, 2}, ValueCase{"$-1", I, 2, 2},
        ValueCase{"-$10", I, 2, 2}, ValueCase{"+$10", I, 2, 2}, ValueCase{"$10 ", I, 2, 2},
        // the "0x" rewrite
        ValueCase{"0x10", I, 2, 16}, ValueCase{"0X1f", I, 2, 31}, ValueCase{"0x", I, 2, 2},
        ValueCase{"-0x10", I, 2, 2}, ValueCase{" 0x10", I, 2, 2}, ValueCase{"0x1g", I, 2, 2},
        ValueCase{"0xFFFFFFFF", I, 2, -1}, ValueCase{"00x10", I, 2, 2},
        // booleans
        ValueCase{"1", B, 0, 1}, ValueCase{"2", B, 0, 1}, ValueCase{"-1", B, 0, 1},
        ValueCase{"0x1", B, 0, 1}, ValueCase{"0", B, 0, 0}, ValueCase{"$0", B, 0, 0},
        ValueCase{"yes", B, 0, 0}, ValueCase{"true", B, 0, 0}, ValueCase{"", B, 0, 0},
        ValueCase{"", B, 1, 1}, ValueCase{"junk", B, 1, 1}, ValueCase{"0", B, 1, 0}),
    [](const auto& info) {
      const ValueCase& c = info.param;
      return testing::CaseName(c.text) + (c.kind == Kind::kBool ? "__Bool" : "__Int") +
             testing::CaseName(std::to_string(c.fallback));
    });

TEST(ParseNumber, KnowsNoHexPrefixOtherThanDollar) {
  EXPECT_EQ(ParseNumber("$10"), 16);
  EXPECT_EQ(ParseNumber("0x10"), std::nullopt);
  EXPECT_EQ(ParseNumber("16"), 16);
  EXPECT_EQ(ParseNumber("   "), std::nullopt);
}

// ---- reading and writing the five settings -----------------------------------------------------

TEST(ReadSettings, MissingKeysGiveDefaults) {
  MemoryProfileStore store;
  const Settings settings = ReadSettings(store.Load(kFile));
  EXPECT_EQ(settings.loop, 2);
  EXPECT_EQ(settings.wait, 3);
  EXPECT_FALSE(settings.errlog);
  EXPECT_FALSE(settings.print);
  EXPECT_EQ(settings.bps, 9600);
}

TEST(ReadSettings, ReadsEachKeyFromItsSection) {
  MemoryProfileStore store;
  store.values[{kFile, "SYSTEM", "loop"}] = "5";
  store.values[{kFile, "SYSTEM", "wait"}] = "0";
  store.values[{kFile, "SYSTEM", "errlog"}] = "1";
  store.values[{kFile, "SYSTEM", "print"}] = "7";
  store.values[{kFile, "RS232C", "bps"}] = "19200";
  store.values[{kFile, "SYSTEM", "bps"}] = "300";  // wrong section: not the line speed
  const Settings settings = ReadSettings(store.Load(kFile));
  EXPECT_EQ(settings.loop, 5);
  EXPECT_EQ(settings.wait, 0);
  EXPECT_TRUE(settings.errlog);
  EXPECT_TRUE(settings.print);
  EXPECT_EQ(settings.bps, 19200);
}

TEST(IniSave, WritesFiveKeysInOrderAsDecimalAndDigits) {
  MemoryProfileStore store;
  Settings settings;
  settings.loop = -1;
  settings.wait = 0;
  settings.errlog = true;
  settings.bps = 115200;
  IniSave(store, kFile, settings);
  const std::vector<std::string> expected{
      "SYSTEM/loop=-1 in /opt/nivra/nivra.Ini", "SYSTEM/wait=0 in /opt/nivra/nivra.Ini",
      "SYSTEM/errlog=1 in /opt/nivra/nivra.Ini", "SYSTEM/print=0 in /opt/nivra/nivra.Ini",
      "RS232C/bps=115200 in /opt/nivra/nivra.Ini"};
  EXPECT_EQ(store.writes, expected);
}

class IniSaveFailure : public ::testing::TestWithParam<int> {};

TEST_P(IniSaveFailure, FirstFailingWriteRaisesAndStopsTheRest) {
  MemoryProfileStore store;
  store.fail_writes_from = GetParam();
  try {
    IniSave(store, kFile, Settings{});
    FAIL() << "no error raised";
  } catch (const IniWriteError& error) {
    EXPECT_EQ(std::string(error.what()), std::string(kFile) + " に書き込めません");
  }
  EXPECT_EQ(store.writes.size(), static_cast<std::size_t>(GetParam()));  // the keys before it stay written, no later one
}

INSTANTIATE_TEST_SUITE_P(EachKey, IniSaveFailure, ::testing::Range(0, 5),
                         [](const auto& info) { return "FromWrite" + std::to_string(info.param); });

// ---- the settings file's name ------------------------------------------------------------------

bool ShiftJisLeadByte(unsigned char byte) {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

struct NameCase {
  const char* path;
  bool (*lead)(unsigned char);
  const char* expected;
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.path; }

class SettingsFileNameCase : public ::testing::TestWithParam<NameCase> {};

TEST_P(SettingsFileNameCase, ReplacesOrAppendsExtension) {
  EXPECT_EQ(SettingsFileName(GetParam().path, GetParam().lead), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SettingsFileNameCase,
    ::testing::Values(NameCase{"D:\\bin\\tool.exe", nullptr, "D:\\bin\\tool.Ini"},
                      NameCase{"D:\\bin.v2\\tool", nullptr, "D:\\bin.v2\\tool.Ini"},
                      NameCase{"D:tool.exe", nullptr, "D:tool.Ini"},
                      NameCase{"D:.x:tool", nullptr, "D:.x:tool.Ini"},
                      NameCase{"/usr/local/bin/nivra", nullptr, "/usr/local/bin/nivra.Ini"},
                      NameCase{"/opt/nivra-1.2/nivra", nullptr, "/opt/nivra-1.2/nivra.Ini"},
                      NameCase{"/opt/nivra/nivra.bin", nullptr, "/opt/nivra/nivra.Ini"},
                      NameCase{"tool.tar.gz", nullptr, "tool.tar.Ini"},
                      NameCase{"tool.", nullptr, "tool.Ini"}, NameCase{"", nullptr, ".Ini"},
                      // "\x95\x5C" is one double-byte character whose second byte looks like '\'.
                      NameCase{"C:\\dir\\x.\x95\x5Cy", ShiftJisLeadByte, "C:\\dir\\x.Ini"},
                      NameCase{"C:\\dir\\x.\x95\x5Cy", nullptr, "C:\\dir\\x.\x95\x5Cy.Ini"},
                      NameCase{"C:\\\x95\x5C.exe", ShiftJisLeadByte, "C:\\\x95\x5C.Ini"},
                      // A lead byte with nothing after it.
                      NameCase{"tool.\x81", ShiftJisLeadByte, "tool.Ini"}),
    [](const auto& info) {
      return testing::CaseName(info.param.path) + (info.param.lead ? "__ShiftJis" : "");
    });

// ---- port names to devices ---------------------------------------------------------------------

struct PortCase {
  const char* name;
  const char* expected;
};

std::ostream& operator<<(std::ostream& out, const PortCase& c) { return out << c.name; }

class ComDevice : public ::testing::TestWithParam<PortCase> {};

TEST_P(ComDevice, MapsPortNameToDevice) {
  MemoryProfileStore store;
  store.values[{kFile, "PORTS", "COM3"}] = "/dev/ttyUSB0";
  store.values[{kFile, "PORTS", "COM300"}] = "/dev/ttyUSB1";
  EXPECT_EQ(ResolveComDevice(store.Load(kFile), GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ComDevice,
    ::testing::Values(
        PortCase{"COM1", "/dev/ttyS0"}, PortCase{"COM2", "/dev/ttyS1"},
        PortCase{"COM10", "/dev/ttyS9"}, PortCase{"COM3", "/dev/ttyUSB0"},
        PortCase{"COM03", "/dev/ttyUSB0"}, PortCase{"com2", "/dev/ttyS1"}, PortCase{"COM0", ""},
        PortCase{"COM", ""}, PortCase{"COMx", ""}, PortCase{"COM1a", ""}, PortCase{" COM1", ""},
        PortCase{"LPT1", ""}, PortCase{"", ""}, PortCase{"COM99999999999", ""},
        PortCase{"COM255", "/dev/ttyS254"}, PortCase{"COM256", ""}, PortCase{"COM300", ""},
        // A port named directly is opened as named, even where [PORTS] has digits
        // that it holds.
        PortCase{"/dev/ttyUSB0", "/dev/ttyUSB0"},
        PortCase{"/srv/kd8/ttyKD7300", "/srv/kd8/ttyKD7300"},
        PortCase{"/dev/serial/by-id/usb-FTDI_3-if00", "/dev/serial/by-id/usb-FTDI_3-if00"},
        PortCase{"socket://127.0.0.1:4001", "socket://127.0.0.1:4001"},
        PortCase{"rfc2217://localhost:2217", "rfc2217://localhost:2217"}),
    [](const auto& info) { return testing::CaseName(info.param.name); });

}  // namespace
}  // namespace nivra

namespace nivra {
namespace {

TEST(ReadTraceFile, KeyOfTheSystemSectionOrNone) {
  testing::MemoryProfileStore store;
  EXPECT_EQ(ReadTraceFile(store.Load("n.Ini")), "");
  store.values[{"n.Ini", "SYSTEM", "trace"}] = "night.trace";
  store.values[{"n.Ini", "RS232C", "trace"}] = "elsewhere.trace";
  EXPECT_EQ(ReadTraceFile(store.Load("n.Ini")), "night.trace");
}

TEST(ReadTraceFile, IniSaveLeavesTheKeyAlone) {
  testing::MemoryProfileStore store;
  IniSave(store, "n.Ini", Settings{});
  for (const std::string& write : store.writes) EXPECT_EQ(write.find("trace"), std::string::npos);
}

}  // namespace
}  // namespace nivra

namespace nivra {
namespace {

// ---- the run limits: watchdog and errorwait ----------------------------------------------------

struct LimitCase {
  const char* name;
  const char* watchdog;   // nullptr: the key is missing
  const char* errorwait;  // nullptr: the key is missing
  std::int32_t expected_watchdog;
  std::int32_t expected_errorwait;
  std::vector<const char*> warned;  // the keys a warning line names
};

class RunLimitsReading : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RunLimitsReading, InRangeOrDefaultWithAWarning) {
  const LimitCase& c = GetParam();
  testing::MemoryProfileStore store;
  if (c.watchdog != nullptr) store.values[{kFile, "SYSTEM", "watchdog"}] = c.watchdog;
  if (c.errorwait != nullptr) store.values[{kFile, "SYSTEM", "errorwait"}] = c.errorwait;
  std::vector<std::string> warnings;
  const RunLimits limits = ReadRunLimits(store.Load(kFile), kFile, warnings);
  EXPECT_EQ(limits.watchdog, c.expected_watchdog);
  EXPECT_EQ(limits.errorwait, c.expected_errorwait);
  ASSERT_EQ(warnings.size(), c.warned.size());
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_EQ(warnings[i].rfind(std::string(c.warned[i]) + "=", 0), 0u) << warnings[i];
    EXPECT_NE(warnings[i].find(kFile), std::string::npos) << warnings[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RunLimitsReading,
    ::testing::Values(
        LimitCase{"Missing", nullptr, nullptr, 60, -1, {}}, LimitCase{"Empty", "", "", 60, -1, {}},
        LimitCase{"InRange", "150", "0", 150, 0, {}},
        LimitCase{"Bounds", "10", "86400", 10, 86400, {}},
        LimitCase{"UpperBound", "86400", "-1", 86400, -1, {}},
        // Seconds in decimal, as documented: hex is for the five settings only.
        LimitCase{"HexIsNoNumberHere", "0x0c", "0x3", 60, -1, {"watchdog", "errorwait"}},
        LimitCase{"DollarHexIsNoNumberHere", "$78", "$2", 60, -1, {"watchdog", "errorwait"}},
        LimitCase{"BlanksAndSign", "  +120", " -1", 120, -1, {}},
        LimitCase{"BelowRange", "9", "-2", 60, -1, {"watchdog", "errorwait"}},
        LimitCase{"AboveRange", "86401", "86401", 60, -1, {"watchdog", "errorwait"}},
        LimitCase{"NotANumber", "2m", "soon", 60, -1, {"watchdog", "errorwait"}},
        LimitCase{"OnlyOneWrong", "0", "5", 60, 5, {"watchdog"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunLimitsReading, IniSaveLeavesTheKeysAlone) {
  testing::MemoryProfileStore store;
  IniSave(store, "n.Ini", Settings{});
  for (const std::string& write : store.writes) {
    EXPECT_EQ(write.find("watchdog"), std::string::npos) << write;
    EXPECT_EQ(write.find("errorwait"), std::string::npos) << write;
  }
}

// ---- settings for one run: --set ---------------------------------------------------------------

struct RunOptionsCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> overrides;  // "SECTION/key=value"
  std::size_t consumed;
  std::string error;
};

void PrintTo(const RunOptionsCase& c, std::ostream* os) { *os << c.name; }

class RunOptionsParse : public ::testing::TestWithParam<RunOptionsCase> {};

TEST_P(RunOptionsParse, TakesTheLeadingSettings) {
  const RunOptionsCase& c = GetParam();
  const RunOptions options = ParseRunOptions(c.args);
  EXPECT_EQ(options.error, c.error);
  if (!c.error.empty()) return;
  std::vector<std::string> got;
  for (const SettingOverride& o : options.overrides) {
    got.push_back(o.section + "/" + o.key + "=" + o.value);
  }
  EXPECT_EQ(got, c.overrides);
  EXPECT_EQ(options.consumed, c.consumed);
}

const std::string kKeys =
    "loop, wait, errlog, print, watchdog, errorwait, trace, runlog, metrics, archive, keep "
    "([SYSTEM]); bps ([RS232C])";

INSTANTIATE_TEST_SUITE_P(
    Arguments, RunOptionsParse,
    ::testing::Values(
        RunOptionsCase{"None", {"1", "0000", "BL"}, {}, 0, ""},
        RunOptionsCase{"NoArguments", {}, {}, 0, ""},
        RunOptionsCase{"Two",
                       {"--set", "watchdog=150", "--set", "bps=19200", "1", "-", "BL"},
                       {"SYSTEM/watchdog=150", "RS232C/bps=19200"},
                       4,
                       ""},
        RunOptionsCase{"JoinedForm", {"--set=print=1", "INI"}, {"SYSTEM/print=1"}, 1, ""},
        // Keys match in any case and take the spelling of the table; the value stays as given.
        RunOptionsCase{"KeyInAnyCase", {"--set", "BPS=0x4B00"}, {"RS232C/bps=0x4B00"}, 2, ""},
        RunOptionsCase{
            "TextWithEquals", {"--set", "trace=a=b.log", "2"}, {"SYSTEM/trace=a=b.log"}, 2, ""},
        RunOptionsCase{"EmptyValue", {"--set", "trace=", "2"}, {"SYSTEM/trace="}, 2, ""},
        // After the port, --set is an argument like any other (here the password).
        RunOptionsCase{"AfterThePort", {"1", "--set", "BL"}, {}, 0, ""},
        RunOptionsCase{"UnknownKey",
                       {"--set", "speed=19200", "1", "0000", "BL"},
                       {},
                       0,
                       "--set speed: no such key; --set takes " + kKeys},
        RunOptionsCase{"PortsAreNoRunKey",
                       {"--set", "COM1=/dev/ttyUSB0"},
                       {},
                       0,
                       "--set COM1: no such key; --set takes " + kKeys},
        // Without '=' the argument could be a password typed in the wrong place: never shown.
        RunOptionsCase{"NoEquals",
                       {"--set", "s3cret", "1"},
                       {},
                       0,
                       "--set needs KEY=VALUE, e.g. --set watchdog=150"},
        RunOptionsCase{
            "NoKey", {"--set", "=5"}, {}, 0, "--set needs KEY=VALUE, e.g. --set watchdog=150"},
        RunOptionsCase{"Last", {"--set"}, {}, 0, "--set needs KEY=VALUE, e.g. --set watchdog=150"},
        RunOptionsCase{"NotANumber",
                       {"--set", "wait=s3cret"},
                       {},
                       0,
                       "--set wait: the value is no number (decimal, or hexadecimal as $1F or "
                       "0x1F)"},
        RunOptionsCase{"WatchdogOutOfRange",
                       {"--set", "watchdog=5"},
                       {},
                       0,
                       "--set watchdog: the value is no decimal number of seconds from 10 to "
                       "86400"},
        RunOptionsCase{"WatchdogInHex",
                       {"--set", "watchdog=0x96"},
                       {},
                       0,
                       "--set watchdog: the value is no decimal number of seconds from 10 to "
                       "86400"},
        RunOptionsCase{"ErrorWaitLeast", {"--set", "errorwait=-1"}, {"SYSTEM/errorwait=-1"}, 2, ""},
        RunOptionsCase{"ControlsInTheKeyEscaped",
                       {"--set", "a\x1b[2J=1"},
                       {},
                       0,
                       "--set a\\x1B[2J: no such key; --set takes " + kKeys}),
    [](const auto& info) { return std::string(info.param.name); });

// Over the file's values, for this run: the file's other keys stay.
TEST(WithOverrides, GoOverTheFilesValues) {
  MemoryProfileStore store;
  store.values[{kFile, "SYSTEM", "watchdog"}] = "60";
  store.values[{kFile, "SYSTEM", "loop"}] = "5";
  const RunOptions options = ParseRunOptions({"--set", "watchdog=150", "--set", "bps=19200"});
  ASSERT_EQ(options.error, "");
  const platform::ProfileSnapshot run = WithOverrides(store.Load(kFile), options.overrides);
  std::vector<std::string> warnings;
  EXPECT_EQ(ReadRunLimits(run, kFile, warnings).watchdog, 150);
  EXPECT_EQ(ReadSettings(run).bps, 19200);
  EXPECT_EQ(ReadSettings(run).loop, 5);
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace nivra

namespace nivra {
namespace {

// ---- the list archive: archive and keep ---------------------------------------------------------

struct ArchiveCase {
  const char* name;
  const char* archive;  // nullptr: the key is missing
  const char* keep;     // nullptr: the key is missing
  std::string expected_folder;
  std::int32_t expected_keep;
  bool warned;
  friend void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.name; }
};

class ArchiveReading : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(ArchiveReading, FolderAndHowManyStay) {
  const ArchiveCase& c = GetParam();
  testing::MemoryProfileStore store;
  if (c.archive != nullptr) store.values[{"n.Ini", "SYSTEM", "archive"}] = c.archive;
  if (c.keep != nullptr) store.values[{"n.Ini", "SYSTEM", "keep"}] = c.keep;
  std::vector<std::string> warnings;
  const ArchiveSettings archive = ReadArchiveSettings(store.Load("n.Ini"), "n.Ini", warnings);
  EXPECT_EQ(archive.folder, c.expected_folder);
  EXPECT_EQ(archive.keep, c.expected_keep);
  ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
  if (c.warned) {
    EXPECT_EQ(warnings[0].rfind("keep=", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("every copy is kept"), std::string::npos) << warnings[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ArchiveReading,
    ::testing::Values(ArchiveCase{"Missing", nullptr, nullptr, "", 0, false},
                      ArchiveCase{"FolderOnlyKeepsAll", "archive", nullptr, "archive", 0, false},
                      ArchiveCase{"Keep", "/var/lib/nivra/lists", "30", "/var/lib/nivra/lists",
                                  30, false},
                      ArchiveCase{"KeepZeroIsAll", "a", "0", "a", 0, false},
                      ArchiveCase{"KeepUpperBound", "a", "100000", "a", 100000, false},
                      ArchiveCase{"KeepAboveRange", "a", "100001", "a", 0, true},
                      ArchiveCase{"KeepNegative", "a", "-1", "a", 0, true},
                      ArchiveCase{"KeepInHexIsNoNumber", "a", "0x10", "a", 0, true},
                      ArchiveCase{"KeepNotANumber", "a", "all", "a", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArchiveReading, IniSaveLeavesTheKeysAlone) {
  testing::MemoryProfileStore store;
  IniSave(store, "n.Ini", Settings{});
  for (const std::string& write : store.writes) {
    EXPECT_EQ(write.find("archive"), std::string::npos);
    EXPECT_EQ(write.find("keep"), std::string::npos);
  }
}

}  // namespace
}  // namespace nivra
