// The component's own texts (Japanese, which a Western console code page cannot show) are each
// followed by the English line that says what happened: a write that fails, a read that fails
// inside the receive handler (the watcher reports it and goes on waiting), a line lost in the
// middle of a list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialogue/exit_status.hpp"
#include "platform/system.hpp"
#include "platform/serial_errors.hpp"
#include "support/whole_run.hpp"

namespace nivra {
namespace {

using platform::fake::FakeSerialDriver;
using testing::ScriptedDevice;
using testing::WholeRun;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

struct ReadFailureCase {
  const char* name;
  std::uint32_t error;        // the system's error of the failed read; 0: none
  std::uint32_t line_errors;  // the CE_ bits the port reports with it
  std::string component;      // the component's text
  std::string english;        // the line after it, after the port
};

class ReceiveReadFailure : public ::testing::TestWithParam<ReadFailureCase> {};

TEST_P(ReceiveReadFailure, ComponentTextIsFollowedByItsEnglishLine) {
  const ReadFailureCase& c = GetParam();
  WholeRun run;
  run.Set("SYSTEM", "wait", "1");
  run.Set("SYSTEM", "loop", "1");
  run.device.Respond([](const std::string& written) {
    return written == "secret" ? std::vector<std::string>{"KD-7300 Connect\r\n"}
                               : std::vector<std::string>{};
  });
  FakeSerialDriver::Transfer read;
  read.outcome = FakeSerialDriver::Outcome::kFails;
  read.error = c.error;
  read.line_errors = c.line_errors;
  run.device.ScriptRead(read);
  run.Run({"1", "secret", "BL"});

  // Nothing could be read: no connect reply, as for a silent device.
  EXPECT_EQ(run.status, kExitConnectError);
  EXPECT_EQ(run.console.out(), "Connect Error\r\n");
  const std::vector<std::string> lines = Lines(run.console.err());
  const std::string component = platform::ToConsoleEncoding(c.component);
  int pairs = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != component) continue;
    ++pairs;
    ASSERT_LT(i + 1, lines.size()) << run.console.err();
    EXPECT_EQ(lines[i + 1], "COM1: " + c.english) << run.console.err();
  }
  EXPECT_EQ(pairs, 2) << "one failed read for each of the two answers:\n" << run.console.err();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("COM1: no answer to 2 passwords", 0), 0u) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ReceiveReadFailure,
    ::testing::Values(
        ReadFailureCase{"LineErrorsOnly", 0, platform::CE_FRAME, "入出力エラー ErrorCode = 8",
                        "a read from the port failed with line errors 8: check the cable and the "
                        "line settings"},
        ReadFailureCase{"SystemError", platform::kErrorGenFailure, 0,
                        "入出力エラー ErrorCode = 0 SystemError = 31",
                        "a read from the port failed: " +
                            platform::OpenErrorReason(platform::kErrorGenFailure)}),
    [](const auto& info) { return std::string(info.param.name); });

// The device takes no byte: the password's write gives up after 10 s on the hand-driven clock.
TEST(FailedWrite, ComponentTextIsFollowedByItsEnglishLine) {
  WholeRun run;
  run.device.SetOutQueue({}, 4096);
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.status, kExitComOpenError);
  EXPECT_EQ(run.console.out(), "Com Open Error\r\n");
  EXPECT_EQ(run.console.err(),
            platform::ToConsoleEncoding("COM1: 入出力エラー ErrorCode = 256") +
                "\r\nCOM1: a write failed: the device took no byte for 10 s (its output queue "
                "stayed full): is it on and reading, with no handshaking that holds the line "
                "off?\r\n");
}

// The line goes while the list arrives: the list's reason first, then the component's text of
// the loss right before the English line that explains it.
TEST(LineLostInTheList, ComponentTextIsFollowedByTheLineGoneReason) {
  WholeRun run;
  run.Set("SYSTEM", "wait", "1");
  run.device.Respond([](const std::string& written) {
    if (written == "secret") return std::vector<std::string>{"KD-7300 Connect\r\n"};
    if (written == "BL\r") return std::vector<std::string>{"BL\r\nClear\r\n01 A\r\n"};
    return std::vector<std::string>{};
  });
  run.device.HangUpAt(2000);
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.status, kExitNoAnswer);
  const std::vector<std::string> lines = Lines(run.console.err());
  ASSERT_EQ(lines.size(), 3u) << run.console.err();
  EXPECT_EQ(lines[0], "COM1: The list is incomplete: blist.txt was not written");
  EXPECT_EQ(lines[1].rfind(platform::ToConsoleEncoding("COM1: 入出力エラー ErrorCode = "), 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2],
            "COM1: the line to the device is gone (hung up or unplugged) after 34 bytes received: "
            "nothing more can come");
}

}  // namespace
}  // namespace nivra
