// Whole dialogue runs on the fake driver: how each run ends, what is queued before the port
// closes, the handshake, the port argument, the timers and the capture, the exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dialogue_run.hpp"
#include "support/case_name.hpp"

namespace nivra {
namespace {

using testing::Answers;
using testing::DialogueRun;
using testing::kList;
using testing::kListFile;
using testing::kStamp;
using testing::WriteBytes;

// ---- how each run ends ----------------------------------------------------------------------

TEST(DialogueRun, ListIsWrittenAndTheRunEndsAtOnce) {
  // The port is given as "COM1" and the command in lower case, so this run also covers the
  // upper-casing: the device sees "BL" and the file is blist.txt.
  DialogueRun run;
  run.device.Respond(Answers({kList}));
  run.Run({"COM1", "secret", "bl"});
  EXPECT_EQ(run.console.out(), "KD-7300 Connect\r\nfile output <blist.txt>\r\n");
  EXPECT_EQ(run.console.err(), "");
  EXPECT_EQ(run.status, kExitOk);
  EXPECT_EQ(run.File("blist.txt"), kListFile);
  EXPECT_EQ(run.Written(), "secretBL\r") << "one password, the command upper-cased with its CR";
  // A pause of just over 500 ms, one wait of just over a second, then the list: Timer1 fires
  // 1 ms later.
  EXPECT_EQ(run.ended_at, 1503u);
  EXPECT_FALSE(run.Exists("error.log"));
}

TEST(DialogueRun, SlListStartsAtItsMarker) {
  DialogueRun run;
  // An SL list is cut at its first "R01=" line instead of at "Clear", so "head" is dropped with
  // the echo. The port is given as a bare number here, which is accepted like "COM1".
  run.device.Respond(Answers({"SL\r\nhead\r\nR01=5\r\nR02=6\r\nEnd\r\n"}));
  run.Run({"1", "secret", "SL"});
  EXPECT_EQ(run.console.out(), "KD-7300 Connect\r\nfile output <slist.txt>\r\n");
  EXPECT_EQ(run.File("slist.txt"), "R01=5\r\nR02=6\r\nEnd\r\n");
  EXPECT_EQ(run.status, kExitOk);
}

// One row is a whole run: the arguments, what the device says, and the output, exit status and end
// time that must follow. Times are milliseconds of the hand-driven clock, so they are exact and do
// not depend on how fast the test machine is.
struct EndCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> reply;  // to the command
  bool connects;
  std::string out;
  int status;
  std::uint32_t ended_at;
};

class DialogueEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(DialogueEnds, LinesStatusAndEnd) {
  const EndCase& c = GetParam();
  DialogueRun run;
  // Without a connect reply the password gets an empty list of chunks, so the device stays silent
  // and the handshake uses up all its tries. The reply "Connect" alone still has to give the full
  // "KD-7300 Connect" line, which shows that the line is the program's own text and no copy of the
  // reply.
  run.device.Respond(Answers(c.reply, c.connects ? std::vector<std::string>{"Connect"}
                                                 : std::vector<std::string>{}));
  run.Run(c.args);
  EXPECT_EQ(run.console.out(), c.out);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.ended_at, c.ended_at);
}

// The end times add up from fixed parts: 501 for the pause, 1001 for a wait of one second, 1 for
// Timer1. Three unanswered passwords give 501 + 3 * 1001 + 1 = 3505, and an answer that ends the
// run at once gives 501 + 1001 + 1 = 1503. A device that falls silent after its answer gives 501 +
// 1001 + 2000 = 3502, and 60000 is the watchdog.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, DialogueEnds,
    ::testing::Values(
        // Three passwords, each followed by a wait of just over a second, after the pause of just
        // over 500 ms; then Timer1 fires 1 ms later.
        EndCase{"NoConnectReply", {"1", "secret", "BL"}, {}, false, "Connect Error\r\n",
                kExitConnectError, 3505},
        EndCase{"CommandRejected", {"1", "secret", "XX"}, {"CMD ERROR\r\n"}, true,
                "KD-7300 Connect\r\nCMD ERROR\r\n", kExitCommandError, 1503},
        EndCase{"CommandErrorDuringCapture", {"1", "secret", "BL"},
                {"BL\r\nClear\r\n01\r\nCMD ERROR\r\n"}, true, "KD-7300 Connect\r\nCMD ERROR\r\n",
                kExitCommandError, 1503},
        // Any other command: the run ends two seconds after the device falls silent.
        EndCase{"OtherCommandAnswered", {"1", "secret", "ST"}, {"ST\r\nOK\r\n"}, true,
                "KD-7300 Connect\r\n", kExitOk, 3502},
        EndCase{"NoReplyToTheCommand", {"1", "secret", "ST"}, {}, true, "KD-7300 Connect\r\n",
                kExitNoAnswer, 60000},
        EndCase{"Bl1IsNotCaptured", {"1", "secret", "bl1"}, {"BL1\r\nClear\r\nEnd\r\n"}, true,
                "KD-7300 Connect\r\n", kExitOk, 3502}),
    [](const auto& info) { return info.param.name; });

// ---- what is queued goes out before the port closes ----------------------------------------

// What the port was asked after the last write: looks at its queues (repeated looks count once),
// flushes, and the closing steps.
std::vector<std::string> ClosingCalls(const testing::ScriptedDevice& device) {
  const std::vector<std::string> calls = device.CallsWithoutWaits();
  // The search runs backwards, and base() of the iterator it finds points just past the last
  // write, which is where the closing calls begin. If nothing was written it yields begin(), and
  // the whole call list is looked at.
  auto last_write = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& c) {
    return c.rfind("WriteFile(", 0) == 0;
  });
  std::vector<std::string> closing;
  for (auto it = last_write.base(); it != calls.end(); ++it) {
    const bool kept = it->rfind("ClearCommError(", 0) == 0 ||
                      it->rfind("FlushFileBuffers(", 0) == 0 ||
                      it->rfind("EscapeCommFunction(", 0) == 0 ||
                      it->rfind("PurgeComm(", 0) == 0 || it->rfind("CloseHandle(", 0) == 0;
    // How often the queue is polled depends on the timing, so equal neighbours are folded into
    // one. The comparison is with the last call kept: two looks with a call of another kind
    // between them, such as a read, also count as one.
    if (kept && (closing.empty() || closing.back() != *it)) closing.push_back(*it);
  }
  return closing;
}

TEST(DialogueRun, NormalEndWaitsForTheOutputAndKeepsIt) {
  DialogueRun run;
  run.device.Respond(Answers({"ST\r\nOK\r\n"}));
  run.Run({"1", "secret", "ST"});
  EXPECT_EQ(run.status, kExitOk);
  EXPECT_EQ(run.console.err(), "");
  // The order matters: the queue is looked at until it is empty, then flushed, and only then is
  // DTR dropped. The purge value 0xA holds the two receive bits, while the 0xF of the failed runs
  // below adds the two transmit bits that throw away queued output.
  EXPECT_EQ(ClosingCalls(run.device),
            (std::vector<std::string>{"ClearCommError(100)", "FlushFileBuffers(100)",
                                      "EscapeCommFunction(100,CLRDTR)", "PurgeComm(100,0xA)",
                                      "CloseHandle(100)"}))
      << "the output queue is not discarded";
}

TEST(DialogueRun, OutputThatNeverLeavesIsNoSuccess) {
  DialogueRun run;
  run.device.SetOutQueue({}, 100);
  run.device.Respond(Answers({"ST\r\nOK\r\n"}));
  run.Run({"1", "secret", "ST"});
  EXPECT_EQ(run.status, kExitNoAnswer);
  EXPECT_EQ(run.console.out(), "KD-7300 Connect\r\n");
  EXPECT_EQ(run.console.err(),
            "COM1: Not everything was sent: 100 bytes were still queued for the device\r\n");
  EXPECT_EQ(run.ended_at, 60000u) << "waited for the queue until the watchdog was due";
  EXPECT_EQ(ClosingCalls(run.device),
            (std::vector<std::string>{"ClearCommError(100)", "EscapeCommFunction(100,CLRDTR)",
                                      "PurgeComm(100,0xF)", "CloseHandle(100)"}))
      << "a device that stops reading must not hold the close";
}

TEST(DialogueRun, FailedRunDiscardsTheOutputQueue) {
  DialogueRun run;
  run.device.Respond(Answers({"CMD ERROR\r\n"}));
  run.Run({"1", "secret", "XX"});
  EXPECT_EQ(run.status, kExitCommandError);
  const std::vector<std::string> closing = ClosingCalls(run.device);
  // Only the purge value is looked for, not the whole sequence: this test is about the queued
  // output being discarded, and the other closing steps may change without breaking it.
  EXPECT_NE(std::find(closing.begin(), closing.end(), "PurgeComm(100,0xF)"), closing.end());
}

TEST(DialogueRun, PortThatDoesNotOpenSaysWhyOnStandardError) {
  DialogueRun run;
  run.Set("SYSTEM", "errlog", "1");
  // The open fails with system error 2, whose reason is expected on standard error together with
  // the port name. Standard output and the log keep the short fixed text "Com Open Error", so
  // something that reads them sees the same line whatever the cause.
  run.device.FailOpen(true);
  run.Run({"COM3", "secret", "BL"});
  EXPECT_EQ(run.console.out(), "Com Open Error\r\n");
  EXPECT_EQ(run.console.err(), "COM3 could not be opened: " + platform::OpenErrorReason(2) + "\r\n");
  EXPECT_EQ(run.status, kExitComOpenError);
  EXPECT_EQ(run.ended_at, 60000u) << "the watchdog ends it";
  EXPECT_EQ(run.File("error.log"), "#NIVRA log data\r\n" + kStamp + " Com Open Error\r\n");
}

// A password that cannot be written: a refused write is a "Com Open Error"; a write that finds
// the device gone (the system's "device not functioning", as a hang-up or a pulled adapter
// gives) is the line gone, which ends the run with status 5 and says so on standard error only.
struct PasswordWriteCase {
  const char* name;
  std::uint32_t error;
  const char* out;
  int status;
  const char* err_part;
};

class FailedPasswordWrite : public ::testing::TestWithParam<PasswordWriteCase> {};

// The first write of the run is the password, so the failure scripted before Run hits it. The
// whole of standard output is compared, but only a part of standard error, so the wording around
// the error number may change.
TEST_P(FailedPasswordWrite, EndsTheRunAsItsCauseSays) {
  const PasswordWriteCase& c = GetParam();
  DialogueRun run;
  platform::fake::FakeSerialDriver::Transfer write;
  write.outcome = platform::fake::FakeSerialDriver::Outcome::kFails;
  write.error = c.error;
  run.device.ScriptWrite(write);
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.console.out(), c.out);
  EXPECT_EQ(run.status, c.status);
  EXPECT_NE(run.console.err().find(c.err_part), std::string::npos) << run.console.err();
}

// Both rows fail the same write and differ only in the system error. A refused write keeps the
// port-error line and its status, with the error number 5 on standard error. With the device gone,
// standard output stays empty and the status is the one for no answer.
INSTANTIATE_TEST_SUITE_P(
    Causes, FailedPasswordWrite,
    ::testing::Values(
        PasswordWriteCase{"Refused", platform::kErrorAccessDenied, "Com Open Error\r\n",
                          kExitComOpenError, "SystemError = 5"},
        PasswordWriteCase{"DeviceGone", platform::kErrorGenFailure, "", kExitNoAnswer,
                          "the line to the device is gone"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DialogueRun, ConnectErrorIsLoggedAfterTheHeaderOnce) {
  DialogueRun run;
  run.Set("SYSTEM", "errlog", "1");
  // The log is created empty before the run, and a file of zero bytes already counts as an
  // existing log. Three passwords go unanswered, yet one entry is expected: the error belongs to
  // the handshake as a whole and not to each try.
  WriteBytes(run.folder.File("error.log"), "");
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.File("error.log"), kStamp + " Connect Error\r\n") << "an existing log: no header";
}

TEST(DialogueRun, CommandErrorIsLoggedWithTheCommand) {
  DialogueRun run;
  run.Set("SYSTEM", "errlog", "1");
  // The reply is split in the middle of the word, so the error is found only if text is carried
  // over from one chunk to the next. The command is typed as "zz" and logged as it was sent, in
  // upper case.
  run.device.Respond(Answers({"CMD ER", "ROR\r\n"}));
  run.Run({"1", "secret", "zz"});
  EXPECT_EQ(run.File("error.log"), "#NIVRA log data\r\n" + kStamp + " command error [ZZ]\r\n");
}

TEST(DialogueRun, ErrorLogOffLeavesNoFile) {
  DialogueRun run;
  // This reply has no line end, and still the run ends as a rejected command: the error text is
  // acted on without waiting for the rest of its line.
  run.device.Respond(Answers({"CMD ERROR"}));
  run.Run({"1", "secret", "zz"});
  EXPECT_EQ(run.status, kExitCommandError);
  EXPECT_FALSE(run.Exists("error.log"));
}

struct LoopCase {
  const char* name;
  const char* loop;
  const char* wait;
  std::string written;
  std::uint32_t ended_at;
};

class Handshake : public ::testing::TestWithParam<LoopCase> {};

// No responder is set, so every password meets silence and the number of passwords written shows
// how the loop setting is counted. Since the passwords carry no line end, they appear in the
// written bytes as one unbroken string.
TEST_P(Handshake, PasswordsWithoutLineEnd) {
  DialogueRun run;
  run.Set("SYSTEM", "loop", GetParam().loop);
  run.Set("SYSTEM", "wait", GetParam().wait);
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.Written(), GetParam().written);
  EXPECT_EQ(run.console.out(), "Connect Error\r\n");
  EXPECT_EQ(run.ended_at, GetParam().ended_at);
}

// The loop setting counts the repeats after the first password: 2 sends three, 0 sends one and -1
// sends none. A wait of n seconds takes n * 1000 + 1 ms, so the last row ends at 501 + 3 * 3001 +
// 1 = 9505, and with wait 0 it is 501 + 3 * 1 + 1 = 505. With no password at all only 501 + 1 =
// 502 remain.
INSTANTIATE_TEST_SUITE_P(
    Settings, Handshake,
    ::testing::Values(LoopCase{"LoopMinusOneSendsNothing", "-1", "3", "", 502},
                      LoopCase{"LoopZeroSendsOnce", "0", "3", "secret", 3503},
                      LoopCase{"WaitZeroWaitsForTheNextTick", "2", "0", "secretsecretsecret", 505},
                      LoopCase{"Defaults", "2", "3", "secretsecretsecret", 9505}),
    [](const auto& info) { return info.param.name; });

TEST(DialogueRun, CommandLeavesOnlyAfterTheFullWait) {
  DialogueRun run;
  run.Set("SYSTEM", "wait", "3");
  run.device.Respond(Answers({kList}));
  run.Run({"1", "secret", "BL"});
  // The time is 501 for the pause, 3001 for the full wait and 1 for Timer1. If the connect reply
  // cut the wait short, the run would end about three seconds earlier.
  EXPECT_EQ(run.ended_at, 3503u) << "answered at once, the command still waits out the period";
}

struct PortCase {
  const char* argument;
  const char* device;
};

class PortArgument : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortArgument, NamesTheDevice) {
  DialogueRun run;
  // With loop -1 no password is sent and the run is over at 502 ms. The port is still opened once,
  // and that open is all this test looks at.
  run.Set("SYSTEM", "loop", "-1");
  run.Run({GetParam().argument, "secret", "BL"});
  EXPECT_EQ(run.device.Count(std::string("CreateFileA(") + GetParam().device + ")"), 1);
}

INSTANTIATE_TEST_SUITE_P(Arguments, PortArgument,
                         ::testing::Values(PortCase{"COM3", "COM3"}, PortCase{"com3", "COM3"},
                                           PortCase{"3", "COM3"}, PortCase{"COM", "COM1"},
                                           PortCase{"COM255", "COM255"}, PortCase{"0", "COM0"}),
                         [](const auto& info) { return testing::CaseName(info.param.argument); });
// Numbers past 255: port_number_test.cpp.

TEST(DialogueRun, PasswordGoesOutAsTyped) {
  DialogueRun run;
  run.Set("SYSTEM", "loop", "0");
  // The mixed case and the byte 0xE9 must both arrive unchanged: unlike the command, the password
  // is neither upper-cased nor converted to another encoding. Loop 0 keeps it to a single
  // password, so the written bytes can be compared whole.
  run.Run({"1", "MiXed\xE9", "BL"});
  EXPECT_EQ(run.Written(), "MiXed\xE9");
}

// ---- timers and the capture ---------------------------------------------------------------

TEST(DialogueRun, SlowListIsWaitedForAsLongAsChunksKeepComing) {
  DialogueRun run;
  run.device.Respond(Answers({"BL\r\nClear\r\n"}));
  // The command leaves at 1501; the list takes 4.5 s, but no gap is as long as 2 s.
  run.device.SendAt(3000, "01\r\n");
  // Each chunk has to start the two-second countdown again. Counted from the first reply alone, it
  // would run out at about 3500 and lose this line and the last one.
  run.device.SendAt(4500, "02\r\n");
  run.device.SendAt(6000, "End\r\n");
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.File("blist.txt"), "Clear\r\n01\r\n02\r\nEnd\r\n");
  EXPECT_EQ(run.status, kExitOk);
  // One millisecond after the chunk with "End": the finished list ends the run through Timer1. Had
  // the countdown ended it, the time would be 8000.
  EXPECT_EQ(run.ended_at, 6001u);
}

TEST(DialogueRun, IncompleteListIsReportedAndTheOldFileStays) {
  DialogueRun run;
  WriteBytes(run.folder.File("blist.txt"), "old list\r\n");
  run.device.Respond(Answers({"BL\r\nClear\r\n01\r\n"}));
  run.device.SendAt(5000, "End\r\n");  // too late: the device fell silent for 2 s before
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.console.out(), "KD-7300 Connect\r\n");
  EXPECT_EQ(run.console.err(), "COM1: The list is incomplete: blist.txt was not written\r\n");
  EXPECT_EQ(run.status, kExitNoAnswer);
  EXPECT_EQ(run.ended_at, 3502u);
  EXPECT_EQ(run.File("blist.txt"), "old list\r\n");
}

TEST(DialogueRun, EndWhoseLineNeverEndsIsCompleteWhenTheRunEnds) {
  DialogueRun run;
  // After "End" the device sends nothing more, so the line is still open when the run ends and has
  // to be accepted as it stands. The file gets the bytes as received, with no line end added.
  run.device.Respond(Answers({"BL\r\nClear\r\nEnd"}));
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.console.out(), "KD-7300 Connect\r\nfile output <blist.txt>\r\n");
  EXPECT_EQ(run.File("blist.txt"), "Clear\r\nEnd");
  EXPECT_EQ(run.status, kExitOk);
}

TEST(DialogueRun, UnwritableListFileIsReportedWithStatus6) {
  DialogueRun run;
  // A directory with the name of the list file makes the write fail without touching any
  // permissions. The reason after the colon comes from the system and differs between platforms,
  // so the test looks only for the text before it.
  std::filesystem::create_directory(run.folder.Path() / "blist.txt");
  run.device.Respond(Answers({kList}));
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.console.out(), "KD-7300 Connect\r\n");
  EXPECT_NE(run.console.err().find("blist.txt could not be written: "), std::string::npos)
      << run.console.err();
  EXPECT_EQ(run.status, kExitListFileError);
  // The list itself arrived whole, but the failed write does not take the 1 ms way out: the run
  // goes on to the end of the silence, 501 + 1001 + 2000 = 3502, instead of the 1503 of a list
  // that was written.
  EXPECT_EQ(run.ended_at, 3502u) << "the countdown ends the run";
}

// Every outcome with its exit status as the number that scripts see, and its log entry.
struct StatusCase {
  const char* name;
  std::vector<std::string> args;
  // Called on the fresh run after the error log is switched on and before Run, so a row can
  // prepare the device and the folder but cannot see any result.
  std::function<void(DialogueRun&)> set_up;
  int status;
  std::string entry;  // after the time stamp; empty: no entry
};

class ExitStatusNumbers : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusNumbers, StatusAndLogEntry) {
  const StatusCase& c = GetParam();
  DialogueRun run;
  run.Set("SYSTEM", "errlog", "1");
  c.set_up(run);
  run.Run(c.args);
  EXPECT_EQ(run.status, c.status);
  // With the error log on, an empty entry means that the file must not exist at all, not even with
  // its header line. This holds for the successful list, the unreadable script and the two
  // interrupts.
  if (c.entry.empty()) {
    EXPECT_FALSE(run.Exists("error.log")) << run.File("error.log");
  } else {
    EXPECT_EQ(run.File("error.log"), "#NIVRA log data\r\n" + kStamp + " " + c.entry + "\r\n");
  }
}

// The interrupt is raised from inside the write of the command, when the connect reply has been
// handled and no answer to the command exists yet. The responder keeps a reference to the run and
// is stored in that run's own device, so the run must stay where it is while the device is in use.
void InterruptAtTheCommand(DialogueRun& run, int status) {
  run.device.Respond([&run, status](const std::string& written) {
    if (written == "secret") return std::vector<std::string>{"Connect"};
    run.interrupt(status);
    return std::vector<std::string>{};
  });
}

// The statuses are written as plain numbers so that renumbering a constant fails here. 130 and 143
// follow the shell convention of 128 plus the signal number, 2 for an interrupt and 15 for a
// termination.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ExitStatusNumbers,
    ::testing::Values(
        StatusCase{"ListWritten", {"1", "secret", "BL"},
                   [](DialogueRun& run) { run.device.Respond(Answers({kList})); }, 0, ""},
        StatusCase{"ComOpenError", {"1", "secret", "BL"},
                   [](DialogueRun& run) { run.device.FailOpen(true); }, 2, "Com Open Error"},
        StatusCase{"ConnectError", {"1", "secret", "BL"}, [](DialogueRun&) {}, 3,
                   "Connect Error"},
        StatusCase{"CommandError", {"1", "secret", "xx"},
                   [](DialogueRun& run) { run.device.Respond(Answers({"CMD ERROR\r\n"})); }, 4,
                   "command error [XX]"},
        StatusCase{"ListIncomplete", {"1", "secret", "bl"},
                   [](DialogueRun& run) { run.device.Respond(Answers({"BL\r\nClear\r\n"})); },
                   5, "list incomplete [BL]"},
        StatusCase{"ListFileError", {"1", "secret", "SL"},
                   [](DialogueRun& run) {
                     std::filesystem::create_directory(run.folder.Path() / "slist.txt");
                     run.device.Respond(Answers({"SL\r\nR01=1\r\nEnd\r\n"}));
                   },
                   6, "list file error [SL]"},
        StatusCase{"ScriptMissing", {"1", "secret", "*missing.txt"}, [](DialogueRun&) {}, 7, ""},
        StatusCase{"Interrupted", {"1", "secret", "BL"},
                   [](DialogueRun& run) { InterruptAtTheCommand(run, 130); }, 130, ""},
        StatusCase{"Terminated", {"1", "secret", "BL"},
                   [](DialogueRun& run) { InterruptAtTheCommand(run, 143); }, 143, ""}),
    [](const auto& info) { return info.param.name; });

TEST(DialogueRun, NoMarkerGivesAnEmptyFile) {
  DialogueRun run;
  // "End" closes the capture even though "Clear" never came. The result counts as a complete list
  // with nothing in it: the file is created with zero bytes and the status is success, unlike a
  // list whose "End" is missing.
  run.device.Respond(Answers({"BL\r\nnothing\r\nEnd\r\n"}));
  run.Run({"1", "secret", "BL"});
  EXPECT_TRUE(run.Exists("blist.txt"));
  EXPECT_EQ(run.File("blist.txt"), "");
  EXPECT_EQ(run.status, kExitOk);
}

TEST(DialogueRun, PrintEchoesRepliesToTheCommandOnly) {
  DialogueRun run;
  run.Set("SYSTEM", "print", "1");
  // The length is passed along with the literal because a string built from the bare pointer would
  // stop at the zero byte; the 10 counts that byte too. It must get through both the console copy
  // and the file. The noise around "Connect" must not be echoed, since it answers the password.
  run.device.Respond(Answers({"BL\r\nClear\r\n", std::string("a\0b\r\nEnd\r\n", 10)},
                             {"noise Connect more"}));
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.console.out(), "KD-7300 Connect\r\nBL\r\nClear\r\n" +
                                   std::string("a\0b\r\nEnd\r\n", 10) +
                                   "file output <blist.txt>\r\n");
  EXPECT_EQ(run.File("blist.txt"), "Clear\r\n" + std::string("a\0b\r\nEnd\r\n", 10));
}

TEST(DialogueRun, FloodEndsTheCaptureAsIncomplete) {
  DialogueRun run;
  const std::string block(60000, 'x');
  std::vector<std::string> flood{"BL\r\nClear\r\n"};
  for (std::size_t sent = 0; sent <= 8388608; sent += block.size()) {  // past 8 MiB
    flood.push_back(block);
  }
  run.device.Respond(Answers(flood));
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.status, kExitNoAnswer);
  EXPECT_EQ(run.console.err(), "COM1: The list is incomplete: blist.txt was not written\r\n");
  EXPECT_FALSE(run.Exists("blist.txt"));
  EXPECT_LE(run.ended_at, 1503u) << "the run ends at once";
}

}  // namespace
}  // namespace nivra
