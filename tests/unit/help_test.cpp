// The help text's exit statuses as each system ends a run on an interrupt.
#include "app/help.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nivra {
namespace {

struct StatusCase {
  const char* name;
  bool console_events;  // Windows (true) or POSIX (false)
  std::vector<std::string> present;
  std::vector<std::string> absent;  // beginnings no line may have
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class HelpStatuses : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HelpStatuses, AreThoseOfTheSystem) {
  const StatusCase& c = GetParam();
  const std::vector<std::string> lines =
      HelpLines(SettingsFileFacts{"nivra.Ini", false, true}, !c.console_events, c.console_events);
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (const std::string& line : c.present) EXPECT_TRUE(has(line)) << line;
  for (const std::string& start : c.absent) {
    for (const std::string& line : lines) EXPECT_NE(line.rfind(start, 0), 0u) << line;
  }
  // The statuses stay together, after status 7 and before the settings file's line.
  const auto seven = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.rfind("  7  ", 0) == 0; });
  ASSERT_NE(seven, lines.end());
  EXPECT_EQ(*(seven + 1), c.present.front());
}

INSTANTIATE_TEST_SUITE_P(
    Systems, HelpStatuses,
    ::testing::Values(
        StatusCase{"Posix",
                   false,
                   {"  129, 130, 131, 143  interrupted (SIGHUP, Ctrl+C, Ctrl+\\, SIGTERM)"},
                   {"  130  ", "  143  "}},
        StatusCase{"Windows",
                   true,
                   {"  130  interrupted by Ctrl+C",
                    "  143  ended by Ctrl+Break or by closing the console window"},
                   {"  129", "  131"}}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// --set is named with its form and that INI never writes it, on both systems.
TEST(HelpLines, NameTheSettingsForOneRun) {
  for (const bool windows : {false, true}) {
    const std::vector<std::string> lines =
        HelpLines(SettingsFileFacts{"nivra.Ini", false, true}, !windows, windows);
    const auto set = std::find(lines.begin(), lines.end(),
                               "nivra --set KEY=VALUE ... <port> <password> <command>");
    ASSERT_NE(set, lines.end());
    ASSERT_LT(set + 2, lines.end());
    EXPECT_NE((set + 2)->find("INI never writes it"), std::string::npos) << *(set + 2);
  }
}

}  // namespace
}  // namespace nivra
