// Whole dialogue runs on the fake driver: a scripted device answers what the program writes,
// the tick counter moves by hand, and every chunk is handled before the run goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/form1.hpp"
#include "dialogue/reply.hpp"
#include "dialogue/script.hpp"
#include "support/case_name.hpp"
#include "support/whole_run.hpp"

namespace nivra {
namespace {

using testing::DeviceClock;
using testing::kExe;
using testing::kIni;
using testing::MemoryProfileStore;
using testing::ReadBytes;
using testing::RecordingConsole;
using testing::RecordingPower;
using testing::ScriptedDevice;
using testing::TempFolder;
using testing::WholeRun;
using testing::WriteBytes;

const std::string& kStamp = testing::kWholeRunStamp;

// The device answers the password with the connect reply and the command with `reply`.
ScriptedDevice::Responder Answers(std::vector<std::string> reply,
                                  std::vector<std::string> connect = {"KD-7300 Connect\r\n"}) {
  return [reply, connect](const std::string& written) {
    if (written == "secret") return connect;
    if (!written.empty() && written.back() == '\r') return reply;
    return std::vector<std::string>{};
  };
}

// One run of the program: settings have wait 1 unless a test says otherwise.
struct DialogueRun : WholeRun {
  DialogueRun() { Set("SYSTEM", "wait", "1"); }
};

const std::string kList = "BL\r\nKD-7300 list\r\nClear 1\r\n01 AAAA\r\n02 BBBB\r\nEnd\r\n";
const std::string kListFile = "Clear 1\r\n01 AAAA\r\n02 BBBB\r\nEnd\r\n";

// ---- how each run ends ----------------------------------------------------------------------

TEST(DialogueRun, ListIsWrittenAndTheRunEndsAtOnce) {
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
  run.device.Respond(Answers({"SL\r\nhead\r\nR01=5\r\nR02=6\r\nEnd\r\n"}));
  run.Run({"1", "secret", "SL"});
  EXPECT_EQ(run.console.out(), "KD-7300 Connect\r\nfile output <slist.txt>\r\n");
  EXPECT_EQ(run.File("slist.txt"), "R01=5\r\nR02=6\r\nEnd\r\n");
  EXPECT_EQ(run.status, kExitOk);
}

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
  run.device.Respond(Answers(c.reply, c.connects ? std::vector<std::string>{"Connect"}
                                                 : std::vector<std::string>{}));
  run.Run(c.args);
  EXPECT_EQ(run.console.out(), c.out);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.ended_at, c.ended_at);
}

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
  auto last_write = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& c) {
    return c.rfind("WriteFile(", 0) == 0;
  });
  std::vector<std::string> closing;
  for (auto it = last_write.base(); it != calls.end(); ++it) {
    const bool kept = it->rfind("ClearCommError(", 0) == 0 ||
                      it->rfind("FlushFileBuffers(", 0) == 0 ||
                      it->rfind("EscapeCommFunction(", 0) == 0 ||
                      it->rfind("PurgeComm(", 0) == 0 || it->rfind("CloseHandle(", 0) == 0;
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
  EXPECT_NE(std::find(closing.begin(), closing.end(), "PurgeComm(100,0xF)"), closing.end());
}

TEST(DialogueRun, PortThatDoesNotOpenSaysWhyOnStandardError) {
  DialogueRun run;
  run.Set("SYSTEM", "errlog", "1");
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
  WriteBytes(run.folder.File("error.log"), "");
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.File("error.log"), kStamp + " Connect Error\r\n") << "an existing log: no header";
}

TEST(DialogueRun, CommandErrorIsLoggedWithTheCommand) {
  DialogueRun run;
  run.Set("SYSTEM", "errlog", "1");
  run.device.Respond(Answers({"CMD ER", "ROR\r\n"}));
  run.Run({"1", "secret", "zz"});
  EXPECT_EQ(run.File("error.log"), "#NIVRA log data\r\n" + kStamp + " command error [ZZ]\r\n");
}

TEST(DialogueRun, ErrorLogOffLeavesNoFile) {
  DialogueRun run;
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

TEST_P(Handshake, PasswordsWithoutLineEnd) {
  DialogueRun run;
  run.Set("SYSTEM", "loop", GetParam().loop);
  run.Set("SYSTEM", "wait", GetParam().wait);
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.Written(), GetParam().written);
  EXPECT_EQ(run.console.out(), "Connect Error\r\n");
  EXPECT_EQ(run.ended_at, GetParam().ended_at);
}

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
  EXPECT_EQ(run.ended_at, 3503u) << "answered at once, the command still waits out the period";
}

struct PortCase {
  const char* argument;
  const char* device;
};

class PortArgument : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortArgument, NamesTheDevice) {
  DialogueRun run;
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
  run.Run({"1", "MiXed\xE9", "BL"});
  EXPECT_EQ(run.Written(), "MiXed\xE9");
}

// ---- timers and the capture ---------------------------------------------------------------

TEST(DialogueRun, SlowListIsWaitedForAsLongAsChunksKeepComing) {
  DialogueRun run;
  run.device.Respond(Answers({"BL\r\nClear\r\n"}));
  // The command leaves at 1501; the list takes 4.5 s, but no gap is as long as 2 s.
  run.device.SendAt(3000, "01\r\n");
  run.device.SendAt(4500, "02\r\n");
  run.device.SendAt(6000, "End\r\n");
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.File("blist.txt"), "Clear\r\n01\r\n02\r\nEnd\r\n");
  EXPECT_EQ(run.status, kExitOk);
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
  run.device.Respond(Answers({"BL\r\nClear\r\nEnd"}));
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.console.out(), "KD-7300 Connect\r\nfile output <blist.txt>\r\n");
  EXPECT_EQ(run.File("blist.txt"), "Clear\r\nEnd");
  EXPECT_EQ(run.status, kExitOk);
}

TEST(DialogueRun, UnwritableListFileIsReportedWithStatus6) {
  DialogueRun run;
  std::filesystem::create_directory(run.folder.Path() / "blist.txt");
  run.device.Respond(Answers({kList}));
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.console.out(), "KD-7300 Connect\r\n");
  EXPECT_NE(run.console.err().find("blist.txt could not be written: "), std::string::npos)
      << run.console.err();
  EXPECT_EQ(run.status, kExitListFileError);
  EXPECT_EQ(run.ended_at, 3502u) << "the countdown ends the run";
}

// Every outcome with its exit status as the number that scripts see, and its log entry.
struct StatusCase {
  const char* name;
  std::vector<std::string> args;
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
  if (c.entry.empty()) {
    EXPECT_FALSE(run.Exists("error.log")) << run.File("error.log");
  } else {
    EXPECT_EQ(run.File("error.log"), "#NIVRA log data\r\n" + kStamp + " " + c.entry + "\r\n");
  }
}

void InterruptAtTheCommand(DialogueRun& run, int status) {
  run.device.Respond([&run, status](const std::string& written) {
    if (written == "secret") return std::vector<std::string>{"Connect"};
    run.interrupt(status);
    return std::vector<std::string>{};
  });
}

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
  run.device.Respond(Answers({"BL\r\nnothing\r\nEnd\r\n"}));
  run.Run({"1", "secret", "BL"});
  EXPECT_TRUE(run.Exists("blist.txt"));
  EXPECT_EQ(run.File("blist.txt"), "");
  EXPECT_EQ(run.status, kExitOk);
}

TEST(DialogueRun, PrintEchoesRepliesToTheCommandOnly) {
  DialogueRun run;
  run.Set("SYSTEM", "print", "1");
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

// ---- what a received chunk costs the driver ------------------------------------------------

struct ChunkCostCase {
  const char* name;
  std::size_t chunk_bytes;
};

class ReceivedChunkCost : public ::testing::TestWithParam<ChunkCostCase> {};

// A list of `chunks` chunks of `chunk_bytes` bytes; the list file it gives, and the driver's
// calls of the run by kind.
struct ChunkedListRun : DialogueRun {
  ChunkedListRun(int chunks, std::size_t chunk_bytes) {
    list = "Clear\r\n";
    const std::size_t body = static_cast<std::size_t>(chunks) * chunk_bytes;
    while (list.size() + 5 < body) list += "01 AAAAAAAAAAAAAA\r\n";
    list.resize(body - 5, 'A');
    list += "End\r\n";
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < list.size(); at += chunk_bytes) {
      pieces.push_back(list.substr(at, chunk_bytes));
    }
    device.Respond(Answers(pieces));
    Run({"COM1", "secret", "bl"});
  }
  int Calls(std::string_view kind) const { return device.Count(kind); }
  std::string list;
};

// Each chunk of a reply, through the form's receive handler and the session, costs the driver
// one wait, one look before the handler, the handler's read and one look after it; the list
// arrives whole whatever the chunks.
TEST_P(ReceivedChunkCost, FourDriverCallsPerChunk) {
  constexpr int kFew = 16;
  ChunkedListRun few(kFew, GetParam().chunk_bytes);
  ChunkedListRun many(2 * kFew, GetParam().chunk_bytes);
  for (const ChunkedListRun* run : {&few, &many}) {
    EXPECT_EQ(run->status, kExitOk);
    EXPECT_EQ(run->File("blist.txt"), run->list);
  }
  EXPECT_EQ(many.Calls("WaitCommEvent") - few.Calls("WaitCommEvent"), kFew);
  EXPECT_EQ(many.Calls("ClearCommError") - few.Calls("ClearCommError"), 2 * kFew);
  EXPECT_EQ(many.Calls("ReadFile") - few.Calls("ReadFile"), kFew);
  EXPECT_EQ(many.device.Calls().size() - few.device.Calls().size(), 4u * kFew);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReceivedChunkCost,
                         ::testing::Values(ChunkCostCase{"OneByte", 1},
                                           ChunkCostCase{"Line", 19},
                                           ChunkCostCase{"InQueueSize", 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// ---- interrupts -----------------------------------------------------------------------------

TEST(DialogueRun, InterruptDuringTheHandshakeReleasesThePort) {
  DialogueRun run;
  int passwords = 0;
  run.device.Respond([&](const std::string& written) {
    if (written == "secret" && ++passwords == 2) run.interrupt(kExitInterrupted);
    return std::vector<std::string>{};
  });
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.status, kExitInterrupted);
  EXPECT_EQ(run.console.out(), "") << "neither Connect Error nor Com Open Error";
  EXPECT_EQ(run.Written(), "secretsecret");
  const std::vector<std::string> calls = run.device.CallsWithoutWaits();
  const std::vector<std::string> tail(calls.end() - 5, calls.end() - 2);
  EXPECT_EQ(tail, (std::vector<std::string>{"EscapeCommFunction(100,CLRDTR)", "PurgeComm(100,0xF)",
                                            "CloseHandle(100)"}));
  EXPECT_EQ(run.open_handles_when_loop_ended, 0) << "released before the form goes";
  EXPECT_EQ(run.device.OpenHandles(), 0);
  EXPECT_LT(run.ended_at, 3000u) << "ended right after the interrupt, not by a timer";
}

TEST(DialogueRun, InterruptEndsTheWaitAfterThePassword) {
  DialogueRun run;
  run.Set("SYSTEM", "wait", "10");
  run.Set("SYSTEM", "loop", "1");
  run.device.Respond([&](const std::string& written) {
    if (written == "secret") run.interrupt(kExitTerminated);
    return std::vector<std::string>{};
  });
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.status, kExitTerminated);
  EXPECT_EQ(run.Written(), "secret");
  EXPECT_LT(run.ended_at, 1000u) << "ended in the wait's first pass, not when the wait ran out";
  EXPECT_EQ(run.device.OpenHandles(), 0);
}

TEST(DialogueRun, InterruptStopsTheScriptBetweenLines) {
  DialogueRun run;
  std::string script;
  for (int i = 0; i < 50; ++i) script.append("L").append(std::to_string(i)).append("\r\n");
  WriteBytes(run.folder.File("night.txt"), script);
  run.device.Respond([&](const std::string& written) {
    if (written == "secret") return std::vector<std::string>{"Connect"};
    if (written == "L2\r") run.interrupt(kExitTerminated);
    return std::vector<std::string>{};
  });
  run.Run({"1", "secret", "*night.txt"});
  EXPECT_EQ(run.status, kExitTerminated);
  EXPECT_EQ(run.device.Writes(), (std::vector<std::string>{"secret", "L0\r", "L1\r", "L2\r"}))
      << "the first request ends the sending";
  EXPECT_EQ(run.device.OpenHandles(), 0);
}

TEST(DialogueRun, InterruptDuringTheLastWaitIsNoConnectError) {
  DialogueRun run;
  run.Set("SYSTEM", "errlog", "1");
  run.Set("SYSTEM", "loop", "0");
  run.device.Respond([&](const std::string&) {
    run.interrupt(kExitInterrupted);
    return std::vector<std::string>{};
  });
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.status, kExitInterrupted);
  EXPECT_EQ(run.console.out(), "");
  EXPECT_FALSE(run.Exists("error.log")) << "an interrupted handshake did not fail";
}

TEST(DialogueRun, TerminationWhileWaitingForTheListEndsWith143) {
  DialogueRun run;
  run.device.Respond([&](const std::string& written) {
    if (written == "secret") return std::vector<std::string>{"Connect"};
    run.interrupt(kExitTerminated);
    return std::vector<std::string>{"BL\r\nClear\r\n"};
  });
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.status, kExitTerminated);
  EXPECT_EQ(run.console.err(), "") << "an interrupted list is not reported as incomplete";
  EXPECT_EQ(run.open_handles_when_loop_ended, 0) << "released before the form goes";
  EXPECT_EQ(run.device.OpenHandles(), 0);
  EXPECT_FALSE(run.Exists("blist.txt"));
}

// ---- lists whatever their line ends -----------------------------------------------------------

struct LineEndCase {
  const char* name;
  const char* command;
  std::string reply;
  const char* file;
  std::string list;
};

class ListLineEnds : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(ListLineEnds, EchoAndHeaderAreCutOff) {
  const LineEndCase& c = GetParam();
  DialogueRun run;
  run.device.Respond(Answers({c.reply}));
  run.Run({"1", "secret", c.command});
  EXPECT_EQ(run.status, kExitOk);
  EXPECT_EQ(run.File(c.file), c.list);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListLineEnds,
    ::testing::Values(
        LineEndCase{"BlCrLf", "BL", kList, "blist.txt", kListFile},
        LineEndCase{"BlLf", "BL", "BL\nKD-7300 list\nClear 1\n01 AAAA\nEnd\n", "blist.txt",
                    "Clear 1\n01 AAAA\nEnd\n"},
        LineEndCase{"BlCr", "BL", "BL\rKD-7300 list\rClear 1\r01 AAAA\rEnd\r", "blist.txt",
                    "Clear 1\r01 AAAA\rEnd\r"},
        LineEndCase{"SlLf", "SL", "SL\nhead\nR01=5\nEnd\n", "slist.txt", "R01=5\nEnd\n"},
        LineEndCase{"SlCr", "SL", "SL\rhead\rR01=5\rEnd\r", "slist.txt", "R01=5\rEnd\r"}),
    [](const auto& info) { return info.param.name; });

// ---- every cut of the same stream gives the same result ------------------------------------

struct Result {
  std::string out, err, list;
  bool list_written = false;
  int status = -1;
  bool operator==(const Result&) const = default;
  friend void PrintTo(const Result& r, std::ostream* os) {
    *os << "out " << ::testing::PrintToString(r.out) << ", err " << ::testing::PrintToString(r.err)
        << ", list " << (r.list_written ? ::testing::PrintToString(r.list) : "(none)")
        << ", status " << r.status;
  }
};

Result RunWithChunks(const std::string& command, const std::vector<std::string>& chunks,
                     bool print) {
  DialogueRun run;
  if (print) run.Set("SYSTEM", "print", "1");
  run.device.Respond(Answers(chunks));
  run.Run({"1", "secret", command});
  const std::string file = command == "SL" ? "slist.txt" : "blist.txt";
  return Result{run.console.out(), run.console.err(), run.File(file), run.Exists(file),
                run.status};
}

std::vector<std::string> Cut(const std::string& stream, const std::vector<std::size_t>& at) {
  std::vector<std::string> chunks;
  std::size_t start = 0;
  for (std::size_t p : at) {
    if (p <= start || p >= stream.size()) continue;
    chunks.push_back(stream.substr(start, p - start));
    start = p;
  }
  chunks.push_back(stream.substr(start));
  return chunks;
}

struct StreamCase {
  const char* name;
  const char* command;
  std::string stream;
};

class EveryCut : public ::testing::TestWithParam<StreamCase> {};

TEST_P(EveryCut, GivesWhatOneChunkGives) {
  const StreamCase& c = GetParam();
  const std::string& s = c.stream;
  // The raw copy of the `print` setting follows the chunks as they came, so it is left out.
  {
    const bool print = false;
    const Result whole = RunWithChunks(c.command, {s}, print);

    std::vector<std::string> bytes;
    for (char ch : s) bytes.emplace_back(1, ch);
    EXPECT_EQ(RunWithChunks(c.command, bytes, print), whole) << "single bytes, print " << print;

    // Every split point near a reply, marker or zero byte (all of them in a short stream).
    for (std::size_t p = 1; p < s.size(); ++p) {
      bool near = false;
      for (std::string_view word : {"Connect", "CMD ERROR", "End", "Clear", "R01=", "\r\n"}) {
        for (std::size_t at = s.find(word); !near && at != std::string::npos;
             at = s.find(word, at + 1)) {
          near = p + 2 >= at && p <= at + word.size() + 2;
        }
      }
      near = near || s.find('\0') == p;
      if (!near) continue;
      ASSERT_EQ(RunWithChunks(c.command, Cut(s, {p}), print), whole) << "split at " << p;
    }

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int round = 0; round < 5; ++round) {
      std::vector<std::size_t> at;
      for (std::size_t p = 1; p < s.size(); ++p) {
        if (random() % 7 == 0) at.push_back(p);
      }
      ASSERT_EQ(RunWithChunks(c.command, Cut(s, at), print), whole)
          << "random cuts, seed " << seed << ", round " << round;
    }
  }
}

std::string LongLine(char fill) { return std::string(300, fill) + "\r\n"; }

INSTANTIATE_TEST_SUITE_P(
    Streams, EveryCut,
    ::testing::Values(
        StreamCase{"List", "BL", kList},
        StreamCase{"ListWithoutMarker", "BL", "BL\r\nno marker\r\n01\r\nEnd\r\n"},
        StreamCase{"CommandErrorInsideList", "BL", "BL\r\nClear\r\n01\r\nCMD ERROR\r\n02\r\n"},
        StreamCase{"ZeroBytes", "BL", std::string("BL\r\n\0Clear\0\r\n0\0001\r\nEnd\r\n", 22)},
        StreamCase{"LoneCrLines", "SL", "SL\rhead\rR01=1\rR02=2\rEnd\r"},
        StreamCase{"LoneLfLines", "BL", "BL\nhead\nClear 1\n01\nEnd\n"},
        StreamCase{"LongLinesAroundTheReplies", "BL",
                   "BL\r\n" + LongLine('h') + "Clear\r\n" + LongLine('d') + "End of list\r\n"},
        StreamCase{"TextAfterTheEndLine", "BL", "BL\r\nClear\r\n1\r\nEnd\r\ntrailing text"},
        StreamCase{"OtherCommand", "ST", "ST\r\nstatus CMD\r\nOK\r\n"}),
    [](const auto& info) { return info.param.name; });

// ---- the form goes down only after a reply in progress -------------------------------------

// A device whose reads wait at a gate, so that a test can hold a receive handler mid-way.
class GatedDevice : public ScriptedDevice {
 public:
  bool ReadFile(platform::CommHandle handle, void* buffer, std::uint32_t count,
                std::uint32_t& read, platform::OVERLAPPED& overlapped) override {
    {
      std::unique_lock lock(gate_mutex_);
      reading_ = true;
      gate_changed_.notify_all();
      gate_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }
    return ScriptedDevice::ReadFile(handle, buffer, count, read, overlapped);
  }
  bool WaitUntilReading() {
    std::unique_lock lock(gate_mutex_);
    return gate_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reading_; });
  }
  void Release() {
    {
      std::lock_guard lock(gate_mutex_);
      open_ = true;
    }
    gate_changed_.notify_all();
  }
  // Closes the gate again for the reads from now on.
  void Hold() {
    std::lock_guard lock(gate_mutex_);
    open_ = false;
    reading_ = false;
  }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  bool reading_ = false;
  bool open_ = false;
};

TEST(DialogueTeardown, ReplyInProgressFinishesBeforeAnythingItUsesGoes) {
  GatedDevice device;
  DeviceClock clock(device);
  RecordingConsole console;
  MemoryProfileStore profile;
  RecordingPower power;
  TempFolder folder;
  profile.values[{kIni, "SYSTEM", "wait"}] = "0";
  profile.values[{kIni, "SYSTEM", "loop"}] = "0";

  Application app(clock, console);
  FormServices services{profile, power, device, kExe, {"1", "secret", "BL"}};
  services.working_folder = folder.Path().string();
  device.Respond(Answers({}));
  device.Release();
  app.CreateForm<TForm1>(std::move(services));  // connected, the list is waited for
  device.Hold();

  // A reply arrives and its handler is held inside its read while the form is destroyed.
  std::thread reply([&] { device.Deliver("CMD ERROR\r\n"); });
  ASSERT_TRUE(device.WaitUntilReading());
  int detaches_when_port_closed = -1;
  std::thread release([&] {
    // The port is being closed: only then may the handler go on.
    device.WaitForCalls("SetCommMask(100,0x0)", 1, std::chrono::seconds(10));
    detaches_when_port_closed = console.detaches();
    device.Release();
  });
  app.DestroyMainForm();
  release.join();
  reply.join();
  EXPECT_EQ(detaches_when_port_closed, 0) << "the port closes before the console is released";
  EXPECT_EQ(console.out(), "KD-7300 Connect\r\nCMD ERROR\r\n")
      << "the held reply was handled in full";
  EXPECT_EQ(console.detaches(), 1);
  EXPECT_EQ(device.OpenHandles(), 0);
}

}  // namespace
}  // namespace nivra
