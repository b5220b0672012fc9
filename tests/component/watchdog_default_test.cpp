// The default watchdog on the hand-driven clock: with no watchdog= in the settings file a list
// that is still arriving is ended 60 s after the load, and the run says why. The whole-process
// tests show the same with a short watchdog (tests/e2e/run_limits_test.cpp), so that they never
// wait out the minute.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/whole_run.hpp"

namespace nivra {
namespace {

using testing::kIni;
using testing::WholeRun;

// The device answers the password with the connect reply and "BL" with the head of a list, then
// sends one more line every second, half a second off the watchdog's tick, for ever: it never
// falls silent for the two seconds that end an answered command.
const std::string kListHead = "BL\r\nh\r\nClear\r\nB00001=1\r\nB00002=2\r\n";
const std::string kListLine = "B00003=3\r\n";
constexpr std::uint32_t kFirstLineAt = 2500;
constexpr std::uint32_t kLastLineAt = 200500;

// What the device has sent since the command when the clock reads `ticks`: bytes and lines.
std::size_t BytesSentBy(std::uint32_t ticks) {
  return kListHead.size() + kListLine.size() * ((ticks - kFirstLineAt) / 1000 + 1);
}
std::size_t LinesSentBy(std::uint32_t ticks) { return 5 + (ticks - kFirstLineAt) / 1000 + 1; }

struct UnendedList : WholeRun {
  UnendedList() {
    Set("SYSTEM", "wait", "1");
    Set("SYSTEM", "errlog", "1");
    device.Respond([](const std::string& written) {
      if (written == "secret") return std::vector<std::string>{"KD-7300 Connect\r\n"};
      if (written == "BL\r") return std::vector<std::string>{kListHead};
      return std::vector<std::string>{};
    });
    for (std::uint32_t at = kFirstLineAt; at <= kLastLineAt; at += 1000) {
      device.SendAt(at, kListLine);
    }
  }
};

TEST(DefaultWatchdog, EndsAListStillArrivingAfterAMinuteAndSaysWhy) {
  UnendedList run;
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.watchdog_interval, 60000u) << "no watchdog= in the settings";
  EXPECT_EQ(run.ended_at, 60000u);
  EXPECT_EQ(run.status, kExitNoAnswer);
  EXPECT_EQ(run.console.out(), "KD-7300 Connect\r\n");
  EXPECT_FALSE(run.Exists("blist.txt"));
  const std::string err = run.console.err();
  EXPECT_NE(err.find("The list is incomplete: blist.txt was not written\r\n"), std::string::npos)
      << err;
  // Everything the device sent after the command, up to the last line before the minute.
  const std::string reason =
      "the watchdog ended the run after 60 s while blist.txt was still "
      "arriving (" +
      std::to_string(BytesSentBy(60000)) + " bytes, " + std::to_string(LinesSentBy(60000)) +
      " lines so far): raise watchdog= in [SYSTEM] of " + kIni +
      // The list's rate since the command went out, and a watchdog to try.
      "; at 10 bytes/s the list needs more: try --set watchdog=150\r\n";
  EXPECT_NE(err.find(reason), std::string::npos) << err;
  EXPECT_NE(run.File("error.log").find(" list incomplete [BL]\r\n"), std::string::npos);
}

TEST(DefaultWatchdog, ARaisedOneLetsTheSameListRunOn) {
  UnendedList run;
  run.Set("SYSTEM", "watchdog", "150");
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.watchdog_interval, 150000u);
  EXPECT_EQ(run.ended_at, 150000u) << "not ended at the default minute";
  EXPECT_EQ(run.status, kExitNoAnswer);
  EXPECT_NE(run.console.err().find("the watchdog ended the run after 150 s while blist.txt"),
            std::string::npos)
      << run.console.err();
}

}  // namespace
}  // namespace nivra
