// Whole dialogue runs of scripts on the fake driver: the lines sent, the run's end, slow
// devices and the watchdog, script files that cannot be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "dialogue/script.hpp"
#include "dialogue_run.hpp"

namespace nivra {
namespace {

using testing::Answers;
using testing::DialogueRun;
using testing::kIni;
using testing::WholeRun;
using testing::WriteBytes;

// ---- scripts --------------------------------------------------------------------------------

struct ScriptCase {
  const char* name;
  std::string file;
  std::vector<std::string> writes;  // after the password
};

class ScriptRun : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptRun, EachLineWithCrThenALoneCr) {
  DialogueRun run;
  WriteBytes(run.folder.File("run.txt"), GetParam().file);
  run.device.Respond(Answers({"OK\r\n"}));
  run.Run({"1", "secret", "*run.txt"});
  std::vector<std::string> expected{"secret"};
  expected.insert(expected.end(), GetParam().writes.begin(), GetParam().writes.end());
  EXPECT_EQ(run.device.Writes(), expected);
  EXPECT_EQ(run.status, kExitOk);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ScriptRun,
    ::testing::Values(
        ScriptCase{"ThreeLines", "A\r\nB\r\nC\r\n", {"A\r", "B\r", "C\r", "\r"}},
        ScriptCase{"NoLastLineEnd", "A\r\nB\r\nC", {"A\r", "B\r", "C\r", "\r"}},
        ScriptCase{"Empty", "", {"\r"}},
        ScriptCase{"BlankLineInTheMiddle", "A\r\n\r\nC\r\n", {"A\r", "\r", "C\r", "\r"}},
        ScriptCase{"LoneLfAndLoneCr", "A\nB\rC", {"A\r", "B\r", "C\r", "\r"}},
        ScriptCase{"LfThenCrIsTwoLineEnds", "A\n\rB", {"A\r", "\r", "B\r", "\r"}},
        ScriptCase{"StopsAtAZeroByte", std::string("A\r\nB\0C\r\nD", 9), {"A\r", "B\r", "\r"}}),
    [](const auto& info) { return info.param.name; });

TEST(DialogueRun, ScriptRepliesEndTheRunTwoSecondsAfterTheLast) {
  DialogueRun run;
  WriteBytes(run.folder.File("run.txt"), "A\r\nB\r\n");
  // Each line is answered while the script is still being written.
  run.device.Respond([](const std::string& written) {
    if (written == "secret") return std::vector<std::string>{"Connect"};
    return std::vector<std::string>{"ok " + written + "\n"};
  });
  run.Run({"1", "secret", "*run.txt"});
  EXPECT_EQ(run.ended_at, 3502u) << "not cut short by the 1 ms assignment after the script";
  EXPECT_EQ(run.status, kExitOk);
}

TEST(DialogueRun, LongScriptLineIsAComOpenErrorAfterTheLinesBefore) {
  DialogueRun run;
  WriteBytes(run.folder.File("run.txt"), "A\r\n" + std::string(4096, 'x') + "\r\nC\r\n");
  run.device.Respond(Answers({}));
  run.Run({"1", "secret", "*run.txt"});
  EXPECT_EQ(run.device.Writes(), (std::vector<std::string>{"secret", "A\r"}));
  EXPECT_EQ(run.console.out(), "KD-7300 Connect\r\nCom Open Error\r\n");
  EXPECT_EQ(run.status, kExitComOpenError);
}

// ---- slow devices and the watchdog ------------------------------------------------------------

// A device that takes one byte off the output queue every `period_ms` of the hand-driven clock
// while any are queued; `backlog` bytes are queued before the run begins.
struct SlowQueue {
  SlowQueue(WholeRun& run, std::uint32_t period_ms, std::uint32_t backlog)
      : run_(run), period_(period_ms), backlog_(backlog) {}
  std::uint32_t Level() {
    std::lock_guard lock(mutex_);
    const std::uint32_t now = run_.clock.Ticks();
    const std::uint64_t queued = backlog_ + run_.device.WrittenBytes();
    if (queued == taken_) {
      last_ = now;  // idle: the next byte takes a whole period from now on
      return 0;
    }
    while (taken_ < queued && now - last_ >= period_) {
      ++taken_;
      last_ += period_;
    }
    return static_cast<std::uint32_t>(queued - taken_);
  }

 private:
  WholeRun& run_;
  std::mutex mutex_;
  const std::uint32_t period_;
  const std::uint64_t backlog_;
  std::uint64_t taken_ = 0;
  std::uint32_t last_ = 0;
};

struct SlowDeviceCase {
  const char* name;
  int script_lines;      // of 99 characters each
  std::uint32_t period;  // ms per byte the device takes
  std::uint32_t backlog;
  bool connects;
  int status;
  bool watchdog_ends;  // at its due time, 10 s after the load, with its reason
};

class SlowDeviceRun : public ::testing::TestWithParam<SlowDeviceCase> {};

TEST_P(SlowDeviceRun, WritesEndWhenTheWatchdogIsDue) {
  const SlowDeviceCase& c = GetParam();
  DialogueRun run;
  run.Set("SYSTEM", "watchdog", "10");
  std::string script;
  for (int i = 0; i < c.script_lines; ++i) script += std::string(99, 'a' + i % 26) + "\r\n";
  WriteBytes(run.folder.File("run.txt"), script);
  run.device.Respond(c.connects ? Answers({"OK\r\n"}) : Answers({}, {}));
  SlowQueue queue(run, c.period, c.backlog);
  run.device.SetOutQueueLevel([&queue] { return queue.Level(); });
  run.Run({"1", "secret", "*run.txt"});

  EXPECT_EQ(run.status, c.status);
  // A script cut short says so; a password that never went out leaves the device unanswered.
  const std::string reason =
      c.connects ? "COM1: the watchdog ended the run after 10 s before the script RUN.TXT had gone "
                   "out: 0 of 4501 bytes went out, 40 of 46 lines (with the closing CR) handed "
                   "to the port: the device takes bytes too slowly; raise watchdog= in [SYSTEM] "
                   "of " + kIni + "\r\n"
                 : "COM1: the watchdog ended the run after 10 s without a complete answer from the "
                   "device\r\n";
  const std::string err = run.console.err();
  // The password, each line with a CR instead of its CR LF, the lone CR.
  const std::size_t whole = 6 + script.size() - c.script_lines + 1;
  if (c.watchdog_ends) {
    EXPECT_EQ(run.ended_at, 10000u);
    // The bytes still queued are said first, then why the run ended.
    EXPECT_EQ(err.rfind("COM1: Not everything was sent: ", 0), 0u) << err;
    ASSERT_GE(err.size(), reason.size());
    EXPECT_EQ(err.substr(err.size() - reason.size()), reason) << err;
    EXPECT_LT(run.Written().size(), whole) << "the rest of the script never went out";
  } else {
    EXPECT_LT(run.ended_at, 10000u);
    EXPECT_EQ(err, "");
    EXPECT_EQ(run.Written().size(), whole);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, SlowDeviceRun,
    ::testing::Values(
        // The queue fills after some 40 lines; then a byte every 3 s makes room far too slowly
        // (never 10 s without a byte, so the write rule alone would wait on for minutes).
        SlowDeviceCase{"ScriptToAByteEveryThreeSeconds", 45, 3000, 0, true, 5, true},
        // Room comes fast enough: the whole script goes out before the watchdog, and the run
        // ends as any answered script does.
        SlowDeviceCase{"ScriptToAByteEveryMillisecond", 45, 1, 0, true, 0, false},
        // A queue full before the password: the handshake's write ends at the watchdog too.
        SlowDeviceCase{"PasswordToAFullQueue", 1, 3000, 4096, false, 5, true}),
    [](const auto& info) { return info.param.name; });

struct BadScriptCase {
  const char* name;
  std::string command;
  std::string message;
  std::string english;  // the line after the message, after the port
};

class UnreadableScript : public ::testing::TestWithParam<BadScriptCase> {};

TEST_P(UnreadableScript, MessageAndItsEnglishLineOnStandardErrorAndNothingSent) {
  DialogueRun run;
  std::filesystem::create_directory(run.folder.Path() / "dir");
  WriteBytes(run.folder.File("big.txt"), std::string(dialogue::kScriptSizeLimit + 1, 'a'));
  run.Run({"1", "secret", GetParam().command});
  EXPECT_EQ(run.console.out(), "");
  EXPECT_EQ(run.console.err(), platform::ToConsoleEncoding(GetParam().message) + "\r\n" +
                                   "COM1: " + GetParam().english + "\r\n");
  EXPECT_EQ(run.status, kExitStartupFailed);
  EXPECT_TRUE(run.device.Calls().empty()) << "the port is never opened";
  EXPECT_EQ(run.ended_at, 60000u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableScript,
    ::testing::Values(
        BadScriptCase{"Missing", "*none.txt", "ﾌｧｲﾙ NONE.TXT は開けません",
                      "the script file NONE.TXT could not be opened: there is no such file in "
                      "the working folder"},
        BadScriptCase{"Folder", "*dir", "ﾌｧｲﾙ DIR は開けません",
                      "the script file DIR could not be opened: it is no regular file (a "
                      "folder, a pipe or a device)"},
        BadScriptCase{"LoneStar", "*", "ﾌｧｲﾙ  は開けません",
                      "no script file is named after the *: the command *NAME sends the lines "
                      "of the file NAME"},
        BadScriptCase{"TooLarge", "*big.txt", "ﾌｧｲﾙ BIG.TXT は大きすぎます (1048576 バイトまで)",
                      "the script file BIG.TXT is larger than 1048576 bytes: a script holds the "
                      "lines to send, one a line"}),
    [](const auto& info) { return info.param.name; });

TEST(DialogueRun, ScriptNameIsFoundWhateverItsCase) {
  DialogueRun run;
  WriteBytes(run.folder.File("MixedCase.Txt"), "A\r\n");
  run.device.Respond(Answers({}));
  run.Run({"1", "secret", "*mixedcase.txt"});
  EXPECT_EQ(run.device.Writes(), (std::vector<std::string>{"secret", "A\r", "\r"}));
}

}  // namespace
}  // namespace nivra
