// The device simulator on its own: a client on its pseudo-terminal, as nivra will be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "e2e/rig.hpp"

namespace nivra {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Rig;

// The client side of the line, raw.
class Client {
 public:
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. A failed
  // open leaves fd_ at -1, which ok() reports.
  explicit Client(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~Client() { Close(); }
  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so that the destructor after an explicit Close() does not
    // close a number that may since belong to another file.
    fd_ = -1;
  }
  void Send(const std::string& bytes) {
    // A short write counts as a failure too. The assertion leaves only Send(), so the calling test
    // goes on.
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `text` has come (or the line is hung up or the deadline passed).
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds limit = 10s) {
    // Bytes behind `text` stay in got_ for the next call. If `text` never comes, everything
    // collected is returned, so that a failed comparison shows what did arrive.
    return Read([&] { return got_.find(text) != std::string::npos; }, text, limit);
  }
  // Reads until `count` bytes have come, then waits `quiet` for more that should not come.
  std::string ReadCount(std::size_t count, std::chrono::milliseconds quiet) {
    Read([&] { return got_.size() >= count; }, "", 10s);
    // A condition that is never true makes this read last the whole quiet time, unless the line
    // ends first. Surplus bytes land in got_ and make the returned string longer than `count`.
    Read([] { return false; }, "", quiet);
    return std::exchange(got_, std::string());
  }

 private:
  template <typename Done>
  std::string Read(Done done, const std::string& text, std::chrono::milliseconds limit) {
    // One deadline for the whole read: bytes that trickle in do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the loop's head, where the condition and the
      // time left are checked again.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // End of file and a read error both count as a hang-up; what came before stays in got_.
      if (n <= 0) break;
      got_.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.empty()) return "";
    const auto at = got_.find(text);
    // With "OK\r\nCMD" in got_ and "\r\n" as text, at is 2 and end is 4: "OK\r\n" is returned and
    // "CMD" is kept.
    const std::size_t end = at == std::string::npos ? got_.size() : at + text.size();
    std::string taken = got_.substr(0, end);
    got_.erase(0, end);
    return taken;
  }

  int fd_;
  std::string got_;
};

TEST(Simulator, HelpAndUsageErrors) {
  testing::TempFolder dir;
  Child help(NIVRA_SIM_EXE, {"--help"}, dir.Path());
  EXPECT_EQ(help.Wait(20s), 0);
  EXPECT_NE(help.Out().find("Usage: nivra-sim"), std::string::npos);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                               {"--bps"},
                                               {"--bps", "fast"},
                                               {"--password", ""},
                                               {"--connect-reply", "\\q"}}) {
    Child bad(NIVRA_SIM_EXE, args, dir.Path());
    EXPECT_EQ(bad.Wait(20s), 2) << args[0];
    EXPECT_EQ(bad.Err().rfind("nivra-sim: ", 0), 0u) << bad.Err();
  }
}

TEST(Simulator, PlaysTheDeviceAndRecordsWhatItReceived) {
  Rig rig;
  // The doubled backslash passes the escape as text, six characters in all, for the simulator to
  // decode; the client below sends the three real bytes.
  rig.StartSimulator({"--password", "pw\\xE9", "--accept", "ST,GO", "--lines", "2"});
  Client client(rig.Link());
  ASSERT_TRUE(client.ok());
  client.Send("pw\xe9");
  EXPECT_EQ(client.ReadUntil("Connect\r\n"), "\r\nConnect\r\n");
  client.Send("BL\r");
  const std::string list = client.ReadUntil("End\r\n");
  EXPECT_EQ(list.find("Clear\r\nB00001="), list.find("Clear"));
  EXPECT_EQ(list.find("KD-7300 block list, header 2\r\nClear\r\n"),
            0u + list.find("KD-7300 block list, header 2"));
  client.Send("SL\r");
  const std::string settings = client.ReadUntil("End\r\n");
  EXPECT_NE(settings.find("\r\nR01="), std::string::npos) << settings;
  EXPECT_NE(settings.find("\r\nR03="), std::string::npos) << settings;
  client.Send("ST\r\n");
  EXPECT_EQ(client.ReadUntil("\r\n"), "OK\r\n");
  client.Send("bl\r");
  EXPECT_EQ(client.ReadUntil("\r\n"), "CMD ERROR\r\n");
  client.Send("\r");  // a lone CR asks for nothing
  client.Send("GO\r");
  // Had the lone CR been answered, that reply would be read here in place of OK.
  EXPECT_EQ(client.ReadUntil("\r\n"), "OK\r\n");
  client.Close();
  // The literal is split because a hex escape takes every hex digit that follows: the B of "BL"
  // would become part of \xe9.
  EXPECT_EQ(rig.Received(),
            "pw\xe9"
            "BL\rSL\rST\r\nbl\r\rGO\r");
  EXPECT_EQ(rig.simulator().Wait(1s), 0);
  EXPECT_FALSE(rig.Exists("ttyKD")) << "the link goes with the simulator";
  const std::string events = rig.simulator().Out();
  for (const char* event : {"\nopen\n", "\nconnected\n", "\ncommand \"BL\"\n", "\nlist-sent BL\n",
                            "\ncommand \"\"\n", "\nclose\n"}) {
    EXPECT_NE(events.find(event), std::string::npos) << event << " in\n" << events;
  }
}

TEST(Simulator, WrongPasswordsAreRejected) {
  Rig rig;
  rig.StartSimulator({"--wrong-password"});
  Client client(rig.Link());
  // The same password connects in the tests that run without this option.
  client.Send("0000");
  EXPECT_EQ(client.ReadUntil("Error\r\n"), "\r\nPassword Error\r\n");
}

TEST(Simulator, HangsUpAfterTheGivenNumberOfBytes) {
  Rig rig;
  rig.StartSimulator({"--hangup-after", "20", "--lines", "100"});
  Client client(rig.Link());
  client.Send("0000");
  client.ReadUntil("Connect\r\n");
  client.Send("BL\r");
  // "End" lies beyond the limit, so the hang-up ends this read. The connect reply takes 2 + 7 + 2
  // = 11 of the 20 bytes, which leaves 9 for the list.
  const std::string rest = client.ReadUntil("End");
  EXPECT_EQ(rest.size(), 20u - 11u) << "20 bytes in all, 11 of them the connect reply";
  EXPECT_EQ(rig.simulator().Wait(20s), 0);
  EXPECT_NE(rig.simulator().Out().find("hangup\n"), std::string::npos);
}

TEST(Simulator, ZeroBytesStartEveryLineAndFloodsAreGarbageWithoutReplyWords) {
  Rig rig;
  rig.StartSimulator({"--zero-bytes", "--chunk", "3", "--gap", "1", "--flood", "5000"});
  Client client(rig.Link());
  client.Send("0000");
  // The length is given because the text begins with a zero byte and would otherwise be empty: 1 +
  // 2 + 1 + 7 + 2 = 13.
  EXPECT_EQ(client.ReadUntil("Connect\r\n"), std::string("\0\r\n\0Connect\r\n", 13));
  client.Send("SL\r");
  const std::string flood = client.ReadCount(5000, 100ms);
  EXPECT_EQ(flood.size(), 5000u) << "a flood answers every command";
  for (const char* word : {"Connect", "CMD ERROR", "Clear", "R01=", "End", "\r", "\n"}) {
    EXPECT_EQ(flood.find(word), std::string::npos) << word;
  }
}

TEST(Simulator, ListFileSentByteForByte) {
  Rig rig;
  // The explicit length, 5 + 1 + 2 + 2 + 5 = 15, keeps the zero byte and what follows it.
  const std::string list = std::string("Clear\0\r\nx\rEnd\r\n", 15);
  testing::WriteBytes(rig.dir().File("list"), list);
  rig.StartSimulator({"--sl-file", rig.dir().File("list"), "--split-markers"});
  Client client(rig.Link());
  client.Send("0000");
  client.ReadUntil("Connect\r\n");
  client.Send("SL\r");
  EXPECT_EQ(client.ReadUntil("End\r\n"), list);
}

TEST(Simulator, RefusesToReplaceAnythingButASymlinkAndEndsAtItsTimeLimit) {
  testing::TempFolder dir;
  testing::WriteBytes(dir.File("taken"), "mine");
  Child refused(NIVRA_SIM_EXE, {"--link", dir.File("taken")}, dir.Path());
  EXPECT_EQ(refused.Wait(20s), 1);
  EXPECT_NE(refused.Err().find("not a symlink"), std::string::npos) << refused.Err();
  EXPECT_EQ(testing::ReadBytes(dir.File("taken")), "mine");

  std::filesystem::create_symlink("/nonexistent", dir.Path() / "stale");
  Child limited(NIVRA_SIM_EXE, {"--link", dir.File("stale"), "--time-limit", "0.2"}, dir.Path());
  EXPECT_EQ(limited.Wait(20s), 3) << limited.Err();
  EXPECT_NE(limited.Out().find("ready "), std::string::npos);
  EXPECT_NE(limited.Out().find("time-limit\n"), std::string::npos);
  // symlink_status looks at the link itself. Following it would report nothing there even if the
  // link were left, since its first target does not exist.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.Path() / "stale")));
}

}  // namespace
}  // namespace nivra
