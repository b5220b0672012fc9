#include "framework/progress_line.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/form1.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_console.hpp"

namespace nivra {
namespace {

// The status line among other output, on a terminal and elsewhere.
struct StatusCase {
  const char* name;
  bool terminal;
  std::string err;  // standard error after the sequence below
};
class ConsoleStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ConsoleStatus, ClearedBeforeEveryOtherLineAndAtRelease) {
  testing::RecordingConsole console(GetParam().terminal);
  console.ShowStatus("list: 10 bytes");
  console.ShowStatus("list: 10 bytes");  // unchanged: not written again
  console.ErrorLine("bad");
  console.ShowStatus("list: 200 bytes");
  console.ShowStatus("list: 3 b");  // shorter: blanks over the rest
  console.PrintLine("BL END");
  console.ShowStatus("x");
  console.Release();
  EXPECT_EQ(console.err(), GetParam().err);
  EXPECT_EQ(console.out(), "BL END\r\n") << "standard output never gets any of it";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ConsoleStatus,
    ::testing::Values(StatusCase{"Terminal", true,
                                 "\rlist: 10 bytes"
                                 "\r              \r"
                                 "bad\r\n"
                                 "\rlist: 200 bytes"
                                 "\rlist: 3 b      "  // the blanks already cover the rest
                                 "\r         \r"
                                 "\rx"
                                 "\r \r"},
                      StatusCase{"PipeOrFile", false, "bad\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgressLine, RedrawnAtMostEveryQuarterSecondAndOnlyWhenChanged) {
  testing::ManualClock clock(1000);
  testing::RecordingConsole console(/*error_terminal=*/true);
  ProgressLine line(console, clock);
  EXPECT_TRUE(line.Shown());
  line.Update("a 1");
  clock.Advance(ProgressLine::kMinRedrawMs - 1);
  line.Update("a 2");  // too soon
  EXPECT_EQ(console.err(), "\ra 1");
  clock.Advance(1);
  line.Update("a 3");
  clock.Advance(1000);
  line.Update("a 3");  // unchanged
  EXPECT_EQ(console.err(), "\ra 1\ra 3");
  line.Update("a 4");  // changed, and long enough after the last drawing
  line.Clear();
  line.Update("a 5");  // after a clear: at once
  EXPECT_EQ(console.err(), "\ra 1\ra 3\ra 4\r   \r\ra 5");
}

TEST(ProgressLine, NothingWhenStandardErrorIsNoTerminal) {
  testing::ManualClock clock;
  testing::RecordingConsole console(/*error_terminal=*/false);
  ProgressLine line(console, clock);
  EXPECT_FALSE(line.Shown());
  line.Update("a 1");
  clock.Advance(1000);
  line.Update("a 2");
  line.Clear();
  console.Release();
  EXPECT_EQ(console.err(), "");
}

struct TextCase {
  const char* name;
  dialogue::CaptureProgress progress;
  std::uint32_t since_command_ms;
  std::uint32_t watchdog_left_ms;
  const char* text;
};
class ProgressText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ProgressText, BytesLinesSecondsAndTheWatchdog) {
  const TextCase& c = GetParam();
  EXPECT_EQ(CaptureProgressText(c.progress, c.since_command_ms, c.watchdog_left_ms), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressText,
    ::testing::Values(
        TextCase{"Example", {true, "blist.txt", 40960, 2048}, 12000, 48000,
                 "blist.txt: 40960 bytes, 2048 lines, 12 s, watchdog 48 s"},
        TextCase{"ElapsedDownWatchdogUp", {true, "slist.txt", 0, 0}, 999, 1,
                 "slist.txt: 0 bytes, 0 lines, 0 s, watchdog 1 s"},
        TextCase{"WatchdogDue", {true, "blist.txt", 8388608, 400000}, 59999, 0,
                 "blist.txt: 8388608 bytes, 400000 lines, 59 s, watchdog 0 s"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra
