// The tests' own way to start a process must tell a program that exits with 128 + n after
// handling signal n from one that signal n killed: both give the same number.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace nivra {
namespace {

using namespace std::chrono_literals;

struct EndCase {
  const char* name;
  std::string script;
  int status;
  int end_signal;
};

class ChildEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildEnd, ExitStatusIsToldFromADeathBySignal) {
  const EndCase& c = GetParam();
  testing::TempFolder folder;
  testing::Child child("/bin/sh", {"-c", c.script}, folder.Path());
  EXPECT_EQ(child.Wait(30s), c.status);
  EXPECT_EQ(child.EndSignal(), c.end_signal);

  const testing::ProcessResult result =
      testing::RunProcess("/bin/sh", {"-c", c.script}, folder.Path(), 30s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.end_signal, c.end_signal);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ChildEnd,
    ::testing::Values(EndCase{"ExitsWithNothing", "exit 0", 0, 0},
                      EndCase{"ExitsWith129", "exit 129", 129, 0},
                      EndCase{"KilledBySighup", "kill -HUP $$", 129, SIGHUP},
                      EndCase{"ExitsWith143", "exit 143", 143, 0},
                      EndCase{"KilledBySigterm", "kill -TERM $$", 143, SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra
