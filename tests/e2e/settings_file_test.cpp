// The settings file as a whole run meets it: read once, whatever the mode.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "rig.hpp"
#include "support/process.hpp"

namespace nivra::testing {
namespace {

constexpr char kConnect[] = "KD-7300 Connect\r\n";

// The opens of the settings file that strace saw.
std::size_t SettingsOpens(const std::string& strace_output, const std::string& settings_file) {
  std::istringstream lines(strace_output);
  std::size_t opens = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"" + settings_file + "\"") != std::string::npos) ++opens;
  }
  return opens;
}

struct ReadOnceCase {
  const char* name;
  std::vector<std::string> args;
  bool device;  // the run talks to the simulator
  friend void PrintTo(const ReadOnceCase& c, std::ostream* os) { *os << c.name; }
};

class SettingsReadOnce : public ::testing::TestWithParam<ReadOnceCase> {};

// The resolver of [PORTS], the trace, the form and the run limits all take what one read gave.
TEST_P(SettingsReadOnce, OneOpenOfTheFileInTheWholeProcess) {
  const ReadOnceCase& c = GetParam();
  Rig rig;
  if (c.device) rig.StartSimulator({});
  Settings settings;
  settings.system_extra = "watchdog=10\r\ntrace=run.trace\r\n";
  rig.WriteSettings(settings);
  // LeakSanitizer cannot run under ptrace: a sanitizer build checks its leaks in other tests.
  std::vector<std::string> args{"-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                                "trace=open,openat,openat2", "-o", rig.dir().File("strace.out")};
  args.push_back(rig.dir().File("nivra"));
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ProcessResult run = RunProcess("/usr/bin/strace", args, rig.dir().Path(), Rig::kRunLimit);
  ASSERT_EQ(run.status, 0) << run.err;
  if (c.device) {
    EXPECT_EQ(run.out, std::string(kConnect) + "file output <blist.txt>\r\n") << run.err;
    EXPECT_TRUE(rig.Exists("run.trace")) << "the trace was named by that one read";
  }
  EXPECT_EQ(SettingsOpens(rig.File("strace.out"), rig.dir().File("nivra.Ini")), 1u)
      << rig.File("strace.out");
}

INSTANTIATE_TEST_SUITE_P(Modes, SettingsReadOnce,
                         ::testing::Values(ReadOnceCase{"Dialogue", {"1", "0000", "BL"}, true},
                                           ReadOnceCase{"Usage", {}, false},
                                           ReadOnceCase{"Help", {"--help"}, false},
                                           ReadOnceCase{"Ports", {"PORTS"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- encodings ---------------------------------------------------------------------------------

std::string Utf16Le(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;  // no letters past the basic plane
    unsigned c = n == 1 ? b : n == 2 ? b & 0x1F : b & 0x0F;
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
    i += n;
  }
  return out;
}

// A folder with a blank and a letter outside ASCII, as the trace's place.
const std::string kTraceFolder =
    "NIVRA T\xC3\xAB"
    "st";

std::string SettingsText(const Rig& rig) {
  return "[SYSTEM]\r\nloop=2\r\nwait=1\r\nerrlog=0\r\nprint=0\r\nwatchdog=10\r\ntrace=" +
         kTraceFolder + "/t.log\r\n[RS232C]\r\nbps=9600\r\n[PORTS]\r\nCOM1=" + rig.Link() + "\r\n";
}

struct EncodingCase {
  const char* name;
  std::string (*encode)(const std::string&);
  const char* mark;  // what the file begins with, before INI and after
  friend void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }
};

class SettingsEncoding : public ::testing::TestWithParam<EncodingCase> {};

// Notepad's UTF-8 (no mark), its UTF-8 with a mark, its "Unicode" (UTF-16 with its mark): the
// same settings, the trace in its folder outside ASCII, and INI keeps the file's encoding.
TEST_P(SettingsEncoding, SameSettingsAndIniKeepsTheEncoding) {
  const EncodingCase& c = GetParam();
  Rig rig;
  rig.StartSimulator({});
  std::filesystem::create_directory(rig.dir().Path() / kTraceFolder);
  WriteBytes(rig.dir().File("nivra.Ini"), c.encode(SettingsText(rig)));
  const ProcessResult run = rig.Run({"1", "0000", "BL"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kConnect) + "file output <blist.txt>\r\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(std::filesystem::exists(rig.dir().Path() / kTraceFolder / "t.log"));

  const ProcessResult ini = rig.Run({"INI"});
  EXPECT_EQ(ini.status, 0) << ini.err;
  // Nothing to change in a complete file: it stays byte for byte.
  EXPECT_EQ(rig.File("nivra.Ini"), c.encode(SettingsText(rig)));
  WriteBytes(rig.dir().File("nivra.Ini"), c.encode("[SYSTEM]\r\nloop=0x10\r\n"));
  ASSERT_EQ(rig.Run({"INI"}).status, 0);
  EXPECT_EQ(rig.File("nivra.Ini"),
            c.encode("[SYSTEM]\r\nloop=16\r\nwait=3\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\n"
                     "bps=9600\r\n"));
  EXPECT_TRUE(rig.File("nivra.Ini").starts_with(c.mark));
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsEncoding,
    ::testing::Values(EncodingCase{"Utf8", [](const std::string& t) { return t; }, "["},
                      EncodingCase{"Utf8WithMark",
                                   [](const std::string& t) { return "\xEF\xBB\xBF" + t; },
                                   "\xEF\xBB\xBF"},
                      EncodingCase{"Utf16", &Utf16Le, "\xFF\xFE"}),
    [](const auto& info) { return std::string(info.param.name); });

// UTF-16 that does not decode: the line says how to save the file (a dialogue or INI would end
// with status 7 at the watchdog, as for any file that cannot be read; the usage ends at once).
TEST(SettingsEncoding, BrokenUtf16SaysHowToSaveIt) {
  Rig rig;
  const std::string broken = Utf16Le("[SYSTEM]\r\nloop=5\r\n") + "x";
  WriteBytes(rig.dir().File("nivra.Ini"), broken);
  const ProcessResult usage = rig.Run({});
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.err, rig.dir().File("nivra.Ini") +
                           " could not be read: not UTF-16 text: its length is an odd number of "
                           "bytes; save it again as UTF-8 or UTF-16 (Notepad: Save as, "
                           "Encoding)\r\n");
  EXPECT_EQ(rig.File("nivra.Ini"), broken);
}

// A file of bytes that are no UTF-8 (an old file of the system's code page) still gives its
// settings, and says once where it is not UTF-8.
TEST(SettingsEncoding, NotUtf8IsReadAndNamed) {
  Rig rig;
  rig.StartSimulator({});
  WriteBytes(rig.dir().File("nivra.Ini"),
             "; T\xEBst\r\n" + SettingsText(rig).substr(0, SettingsText(rig).find("trace=")) +
                 "[PORTS]\r\nCOM1=" + rig.Link() + "\r\n");
  const ProcessResult run = rig.Run({"1", "0000", "BL"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, rig.dir().File("nivra.Ini") +
                         ": line 1 is not UTF-8 text, and its values are read in the system's "
                         "code page; save the file as UTF-8 or UTF-16 (Notepad: Save as, "
                         "Encoding) to have them read alike everywhere\r\n");
}

// ---- settings for one run: --set ---------------------------------------------------------------

// The rate and the trace for this run only, over the file's: the trace records the line's
// settings as the port got them; INI with the same options writes the file's own values.
TEST(SetOption, RateAndTraceForThisRunOnlyAndNeverWritten) {
  Rig rig;
  rig.StartSimulator({"--bps", "19200"});
  Settings settings;
  settings.system_extra = "watchdog=30\r\n";
  rig.WriteSettings(settings);
  const std::string before = rig.File("nivra.Ini");
  const ProcessResult run =
      rig.Run({"--set", "bps=19200", "--set=TRACE=run.trace", "1", "0000", "BL"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kConnect) + "file output <blist.txt>\r\n");
  EXPECT_NE(rig.File("run.trace").find("19200,8,"), std::string::npos) << rig.File("run.trace");

  const ProcessResult ini = rig.Run({"--set", "bps=19200", "--set", "watchdog=150", "INI"});
  EXPECT_EQ(ini.status, 0) << ini.err;
  EXPECT_EQ(rig.File("nivra.Ini"), before) << "a complete file written with its own values";
}

// A watchdog for this run over the file's longer one ends the list, and the reason suggests
// the value to try from the list's rate so far.
TEST(SetOption, WatchdogForThisRunAndTheSuggestion) {
  Rig rig;
  rig.StartSimulator({"--bps", "9600", "--lines", "700"});
  Settings settings;
  settings.system_extra = "watchdog=120\r\n";
  rig.WriteSettings(settings);
  const ProcessResult run = rig.Run({"--set", "watchdog=10", "1", "0000", "BL"});
  EXPECT_EQ(run.status, 5) << run.err;
  const std::size_t reason = run.err.find("the watchdog ended the run after 10 s while blist.txt");
  ASSERT_NE(reason, std::string::npos) << run.err;
  const std::string line = run.err.substr(reason, run.err.find('\n', reason) - reason);
  EXPECT_NE(line.find("raise watchdog= in [SYSTEM] of "), std::string::npos) << line;
  // About 960 bytes/s (the simulator's pace) for at most 10 s, and one and a half times that on
  // top of the 10 s, in whole tens: 20 or 30, whatever the handshake took on a busy machine.
  const std::string rate = "; at ", needs = " bytes/s the list needs more: try --set watchdog=";
  const std::size_t rate_at = line.find(rate), needs_at = line.find(needs);
  ASSERT_NE(rate_at, std::string::npos) << line;
  ASSERT_NE(needs_at, std::string::npos) << line;
  EXPECT_LE(std::stoi(line.substr(rate_at + rate.size())), 960 + 96) << line;
  const std::string suggested = line.substr(needs_at + needs.size());
  EXPECT_TRUE(suggested.starts_with("20") || suggested.starts_with("30")) << line;
}

// A key no run reads: nothing is opened, and the one line names the key, never the value.
TEST(SetOption, UnknownKeyEndsAtOnceWithStatus7) {
  Rig rig;
  Settings settings;
  rig.WriteSettings(settings);
  const ProcessResult run = rig.Run({"--set", "passwd=s3cret", "1", "0000", "BL"});
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "--set passwd: no such key; --set takes loop, wait, errlog, print, watchdog, "
            "errorwait, trace, runlog, metrics, archive, keep ([SYSTEM]); bps ([RS232C])\r\n");
}

}  // namespace
}  // namespace nivra::testing
