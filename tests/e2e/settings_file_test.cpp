// The settings file as a whole run meets it: read once, whatever the mode.
#include <gtest/gtest.h>

#include <cstddef>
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
  std::vector<std::string> args{"-f", "-qq", "-e", "trace=open,openat,openat2", "-o",
                                rig.dir().File("strace.out"), rig.dir().File("nivra")};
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

}  // namespace
}  // namespace nivra::testing
