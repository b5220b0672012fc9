// The program with standard output and error files, as a scheduled task starts it: `nivra 1
// 0000 BL >out.txt 2>err.txt`. Files take every write at once, so the program writes them on the
// thread that prints, without a writer thread: every reply shown must still be there whole and
// in order, and the closing line after the list.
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

// Replies in many chunks: the watcher writes the copies while the main thread prints.
constexpr int kListLines = 6000;

TEST(FileOutput, EveryReplyShownReachesTheFileInOrder) {
  Rig rig;
  rig.StartSimulator({"--lines", std::to_string(kListLines)});
  Settings settings;
  settings.loop = 0;
  settings.wait = 1;
  settings.print = true;  // every reply chunk goes to standard output too
  rig.WriteSettings(settings);

  const std::string out_path = rig.dir().File("out.txt");
  const std::string err_path = rig.dir().File("err.txt");
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  testing::ProcessOptions options;
  options.args = {"1", "0000", "BL"};
  options.directory = rig.dir().Path();
  options.out = testing::Stream::Descriptor(out);
  options.err = testing::Stream::Descriptor(err);
  std::optional<int> status;
  {
    testing::Child run(rig.dir().Path() / "nivra", options);
    ::close(out);
    ::close(err);
    status = run.Wait(std::chrono::seconds(45));
  }
  ASSERT_TRUE(status.has_value()) << "the run did not end";
  EXPECT_EQ(*status, 0) << rig.File("err.txt");
  EXPECT_EQ(rig.File("err.txt"), "");

  const std::string list = rig.File("blist.txt");
  const std::string shown = rig.File("out.txt");
  ASSERT_NE(list.find("\r\nB06000="), std::string::npos) << "the list's last line is missing";
  // The list as written to its file is shown whole, in one piece, before the closing line.
  const std::size_t at = shown.find(list);
  ASSERT_NE(at, std::string::npos) << "the list shown differs from the list written";
  const std::size_t closing = shown.find("file output <blist.txt>\r\n");
  ASSERT_NE(closing, std::string::npos)
      << shown.substr(shown.size() > 300 ? shown.size() - 300 : 0);
  EXPECT_GT(closing, at);
  EXPECT_EQ(rig.Received(), "0000BL\r");
}

}  // namespace
}  // namespace nivra
