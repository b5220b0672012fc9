// The progress line of a list capture: drawn on standard error when that is a terminal, cleared
// before the run ends; nothing of it when standard error is a pipe, and standard output the
// same either way.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/rig.hpp"
#include "support/test_terminal_posix.hpp"

namespace nivra::testing {
namespace {

// A list of 400 lines at 19200 bps, some three seconds of line time: the capture lasts long
// enough for the progress timer, however busy the machine, and the line never falls silent.
const std::vector<std::string> kSlowList = {"--lines", "400", "--bps", "19200"};

// The byte counts of the progress line's drawings in `text`, in order: each drawing is
// "\rblist.txt: N bytes, N lines, N s, watchdog N s".
std::vector<unsigned long> DrawnByteCounts(const std::string& text) {
  std::vector<unsigned long> counts;
  const std::string head = "\rblist.txt: ";
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    const std::string rest = text.substr(at + head.size(), 80);
    unsigned long bytes = 0, lines = 0, seconds = 0, left = 0;
    int used = 0;
    if (std::sscanf(rest.c_str(), "%lu bytes, %lu lines, %lu s, watchdog %lu s%n", &bytes, &lines,
                    &seconds, &left, &used) == 4 &&
        used > 0) {
      counts.push_back(bytes);
    }
  }
  return counts;
}

TEST(Progress, DrawnOnATerminalAndClearedAtTheEnd) {
  Rig rig;
  rig.WriteSettings({});
  rig.StartSimulator(kSlowList);
  TestTerminal terminal(/*raw=*/true);
  ProcessOptions options;
  options.args = {"1", "0000", "BL"};
  options.directory = rig.dir().Path();
  options.err = Stream::Descriptor(terminal.slave());
  Child nivra(rig.dir().Path() / "nivra", options);
  terminal.StartReading();
  const std::optional<int> status = nivra.Wait(Rig::kRunLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(nivra.Out(), "KD-7300 Connect\r\nfile output <blist.txt>\r\n");

  const std::string err = terminal.Shown();
  const std::vector<unsigned long> drawn = DrawnByteCounts(err);
  ASSERT_FALSE(drawn.empty()) << err;
  // Drawn while the list arrived, the whole list before its late end.
  EXPECT_GT(drawn.back(), 400u * 10);
  // Cleared: after the last drawing only blanks between carriage returns.
  const std::size_t last = err.rfind("\rblist.txt: ");
  const std::size_t cleared = err.find_first_not_of(" \r", err.find('\r', last + 1));
  EXPECT_NE(err.find('\r', last + 1), std::string::npos) << err;
  EXPECT_EQ(cleared, std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(" \r")) << err;
}

TEST(Progress, NothingWhenStandardErrorIsAPipe) {
  Rig rig;
  rig.WriteSettings({});
  rig.StartSimulator(kSlowList);
  const ProcessResult run = rig.Run({"1", "0000", "BL"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "KD-7300 Connect\r\nfile output <blist.txt>\r\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace nivra::testing
