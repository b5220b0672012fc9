// The program with a reader that never reads its standard output: `nivra 1 0000 BL | (sleep
// 1000)`, a pager nobody pages. The pipe fills; the run must still end by itself, write its list,
// give the port back first, and leave with its status; what the reader never took is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "e2e/rig.hpp"

namespace nivra {
namespace {

using testing::Rig;
using testing::Settings;

// Far beyond what a pipe holds (64 KiB on Linux) once the replies are shown.
constexpr int kListLines = 6000;

TEST(UnreadOutput, TheRunEndsAndGivesThePortBackWhileNobodyReadsItsOutput) {
  Rig rig;
  rig.StartSimulator({"--lines", std::to_string(kListLines)});
  Settings settings;
  settings.loop = 0;
  settings.wait = 1;
  settings.print = true;  // every reply chunk goes to standard output too
  rig.WriteSettings(settings);

  int out_pipe[2];
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  testing::ProcessOptions options;
  options.args = {"1", "0000", "BL"};
  options.directory = rig.dir().Path();
  options.out = testing::Stream::Descriptor(out_pipe[1]);
  std::optional<int> status;
  std::string err;
  {
    testing::Child run(rig.dir().Path() / "nivra", options);
    ::close(out_pipe[1]);
    // The reading end stays open and is never read. The run takes a second of handshake and the
    // bounded wait for its output at the end; a program stuck on its console is killed here,
    // before its watchdog (60 s) could end it, and fails the test.
    status = run.Wait(std::chrono::seconds(45));
    err = run.Err();
    ASSERT_TRUE(status.has_value()) << "the run hung on a console write";
    EXPECT_EQ(*status, 0) << err;
    // The port was closed before the program began to wait for its reader.
    ASSERT_TRUE(rig.simulator().Wait(std::chrono::seconds(20)).has_value())
        << "the simulator did not see the port closed";
    EXPECT_LT(rig.simulator().EndedAt(), run.EndedAt());
  }
  ::close(out_pipe[0]);
  EXPECT_EQ(err, "");
  const std::string list = rig.File("blist.txt");
  EXPECT_NE(list.find("\r\nB06000="), std::string::npos) << "the list's last line is missing";
  EXPECT_EQ(rig.Received(), "0000BL\r");
}

}  // namespace
}  // namespace nivra
