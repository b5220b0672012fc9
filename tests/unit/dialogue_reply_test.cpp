#include "dialogue/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialogue/time_stamp.hpp"
#include "platform/locale.hpp"

namespace nivra::dialogue {
namespace {

// ---- the rolling buffer -----------------------------------------------------------------------

struct BufferCase {
  const char* name;
  std::size_t old_size;
  std::size_t chunk_size;
  std::size_t kept_old;  // how many of the newest old characters stay
};

class RollingBuffer : public ::testing::TestWithParam<BufferCase> {};

TEST_P(RollingBuffer, KeepsTheNewestText) {
  const BufferCase& c = GetParam();
  std::string old;
  for (std::size_t i = 0; i < c.old_size; ++i) old.push_back(static_cast<char>('a' + i % 26));
  const std::string chunk(c.chunk_size, '#');
  std::string buffer = old;
  AppendToRecvBuffer(buffer, chunk);
  EXPECT_EQ(buffer, old.substr(old.size() - c.kept_old) + chunk);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RollingBuffer,
    ::testing::Values(BufferCase{"AppendsWhileItFits", 100, 100, 100},
                      BufferCase{"DropsOnlyWhatItMust", 200, 100, 155},
                      BufferCase{"FullBufferAndOneByte", 255, 1, 254},
                      BufferCase{"LongChunkAlone", 0, 300, 0},
                      BufferCase{"ShortChunkAfterALongOne", 300, 10, 245},
                      BufferCase{"LongChunkKeepsEightOld", 10, 300, 8},
                      BufferCase{"ZeroLengthChunk", 300, 0, 255}),
    [](const auto& info) { return info.param.name; });

TEST(RollingBuffer, ReplySplitAfterALongChunkIsFound) {
  std::string buffer;
  AppendToRecvBuffer(buffer, std::string(300, 'x') + "CMD ERR");
  AppendToRecvBuffer(buffer, std::string("OR") + std::string(400, 'y'));
  EXPECT_NE(buffer.find("CMD ERROR"), std::string::npos);
}

// ---- trimming to the start marker -------------------------------------------------------------

struct TrimCase {
  const char* name;
  std::string text;
  std::string kept;
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, FromTheFirstLineWithTheMarker) {
  TMemo memo(GetParam().text);
  TrimToMarker(memo, "Clear");
  EXPECT_EQ(memo.Text(), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trim,
    ::testing::Values(TrimCase{"MarkerLineAndAfter", "BL\r\nhead\r\nx Clear\r\n1\r\n", "x Clear\r\n1\r\n"},
                      TrimCase{"FirstLine", "Clear\r\n1", "Clear\r\n1"},
                      TrimCase{"NoMarker", "a\r\nb\r\n", ""},
                      TrimCase{"LoneCrIsInsideALine", "a\rClear\r\n1", "a\rClear\r\n1"},
                      TrimCase{"LoneLfIsInsideALine", "x\r\na\nClear", "a\nClear"},
                      TrimCase{"Empty", "", ""}),
    [](const auto& info) { return info.param.name; });

// ---- the handler's states ---------------------------------------------------------------------

struct Recorder : ReplyEffects {
  void PrintLine(std::string_view line) override { events.push_back("line " + std::string(line)); }
  void Echo(std::string_view bytes) override { events.push_back("echo " + std::string(bytes)); }
  void ErrorLine(std::string_view m) override { events.push_back("error " + std::string(m)); }
  void RestartExitTimer(std::uint32_t ms) override {
    events.push_back("restart " + std::to_string(ms));
  }
  void SetExitTimerInterval(std::uint32_t ms) override {
    events.push_back("interval " + std::to_string(ms));
  }
  void Log(const std::string& entry) override { events.push_back("log " + entry); }
  std::string SaveList(const std::string& file, std::string_view bytes) override {
    events.push_back("save " + file + " " + std::string(bytes));
    return save_error;
  }
  std::vector<std::string> events;
  std::string save_error;
};

struct Handler {
  explicit Handler(std::string command, TDialogueState state = dsCommand) : Command(command) {
    State = state;
  }
  void Chunk(std::string_view bytes) {
    ReplyContext c{State, Connected, Capturing, ExitMessage, RecvBuffer, Memo1,
                   Command, TimeStamp, ListEnd, print, errlog};
    HandleChunk(c, fx, bytes, outcome);
  }
  TDialogueState State = dsIdle;
  bool Connected = false;
  bool Capturing = false;
  std::string ExitMessage = "Connect Error";
  std::string RecvBuffer;
  TMemo Memo1;
  std::string Command;
  std::string TimeStamp = "2024/03/05 07:04:09";
  std::size_t ListEnd = std::string::npos;
  bool print = false;
  bool errlog = true;
  ReplyOutcome outcome = ReplyOutcome::kNone;
  Recorder fx;
};

TEST(ReplyHandler, IdleOnlyFeedsTheBuffer) {
  Handler h("BL", dsIdle);
  h.print = true;
  h.Chunk("Connect CMD ERROR End");
  EXPECT_TRUE(h.fx.events.empty());
  EXPECT_EQ(h.RecvBuffer, "Connect CMD ERROR End");
}

TEST(ReplyHandler, ConnectReplySplitOverChunks) {
  Handler h("BL", dsConnecting);
  h.print = true;
  h.Chunk("xxCon");
  EXPECT_FALSE(h.Connected);
  h.Chunk("nect and more");
  EXPECT_TRUE(h.Connected);
  EXPECT_EQ(h.ExitMessage, "");
  EXPECT_EQ(h.RecvBuffer, "") << "what followed the reply goes too";
  EXPECT_EQ(h.fx.events, std::vector<std::string>{"line KD-7300 Connect"}) << "no echo";
  EXPECT_EQ(h.State, dsConnecting);
}

TEST(ReplyHandler, EveryChunkRestartsTheCountdown) {
  Handler h("ST");
  h.Chunk("a");
  h.Chunk("b");
  EXPECT_EQ(h.fx.events, (std::vector<std::string>{"restart 2000", "restart 2000"}));
  EXPECT_EQ(h.outcome, ReplyOutcome::kAnswered);
}

TEST(ReplyHandler, CommandErrorIsLoggedAndEndsTheRun) {
  Handler h("ZZ");
  h.Chunk("CMD ERROR");
  EXPECT_EQ(h.fx.events,
            (std::vector<std::string>{"restart 2000", "line CMD ERROR",
                                      "log 2024/03/05 07:04:09 command error [ZZ]", "interval 1"}));
  EXPECT_EQ(h.State, dsIdle);
  EXPECT_EQ(h.outcome, ReplyOutcome::kCommandError);
}

TEST(ReplyHandler, ScriptRepliesAreNeverACommandError) {
  Handler h("*RUN.TXT");
  h.print = true;
  h.Chunk("CMD ERROR");
  EXPECT_EQ(h.fx.events, (std::vector<std::string>{"echo CMD ERROR", "restart 2000"}));
  EXPECT_EQ(h.State, dsCommand);
}

TEST(ReplyHandler, ZeroBytesReachEchoBufferAndCapture) {
  Handler h("BL");
  h.Capturing = true;
  h.print = true;
  const std::string chunk("Cl\0ear\r\nEnd\r\n", 13);
  h.Chunk(chunk);
  EXPECT_EQ(h.fx.events.front(), "echo " + chunk);
  EXPECT_EQ(h.fx.events.at(2), "save blist.txt ") << "no line holds Clear: an empty file";
}

TEST(ReplyHandler, ListFileThatCannotBeWrittenLeavesTheCaptureOpen) {
  Handler h("SL");
  h.Capturing = true;
  h.fx.save_error = "Permission denied";
  h.Chunk("R01=1\r\nEnd\r\n");
  EXPECT_EQ(h.fx.events,
            (std::vector<std::string>{"restart 2000", "save slist.txt R01=1\r\nEnd\r\n",
                                      "error slist.txt could not be written: Permission denied"}));
  EXPECT_TRUE(h.Capturing);
  EXPECT_EQ(h.State, dsIdle);
  EXPECT_EQ(h.outcome, ReplyOutcome::kListFileError);
}

TEST(ReplyHandler, ListWaitsForTheEndOfTheEndLine) {
  Handler h("BL");
  h.Capturing = true;
  h.Chunk("Clear\r\nEnd");
  h.Chunk(" of list\r");
  EXPECT_TRUE(h.Capturing) << "a CR may still be followed by its LF";
  h.Chunk("\nmore");
  EXPECT_FALSE(h.Capturing);
  EXPECT_EQ(h.fx.events.at(3), "save blist.txt Clear\r\nEnd of list\r\n");
}

TEST(ReplyHandler, CommandErrorBeforeTheEndLineEndsWritesNoList) {
  Handler h("BL");
  h.Capturing = true;
  h.Chunk("Clear\r\nEnd");
  h.Chunk(" CMD ERROR\r\n");
  EXPECT_EQ(h.outcome, ReplyOutcome::kCommandError);
  for (const std::string& event : h.fx.events) EXPECT_EQ(event.rfind("save", 0), std::string::npos);
}

TEST(ReplyHandler, EndLineWithoutLineEndCompletesWhenTheRunEnds) {
  Handler h("BL");
  h.Capturing = true;
  h.Chunk("Clear\r\nEnd");
  EXPECT_TRUE(h.Capturing);
  ReplyContext c{h.State, h.Connected, h.Capturing, h.ExitMessage, h.RecvBuffer, h.Memo1,
                 h.Command, h.TimeStamp, h.ListEnd, h.print, h.errlog};
  FinishPendingList(c, h.fx, h.outcome);
  EXPECT_FALSE(h.Capturing);
  EXPECT_EQ(h.outcome, ReplyOutcome::kAnswered);
  EXPECT_EQ(h.fx.events.at(1), "save blist.txt Clear\r\nEnd");
}

// ---- the time stamp ---------------------------------------------------------------------------

TEST(TimeStamp, DateThenTimeWithTheSeparators) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 4;
  t.tm_sec = 9;
  EXPECT_EQ(FormatTimeStamp(t, {'/', ':'}), "2024/03/05 07:04:09");
  EXPECT_EQ(FormatTimeStamp(t, {'.', '.'}), "2024.03.05 07.04.09");
}

struct PatternCase {
  const char* pattern;
  char fallback;
  char separator;
};

class SeparatorPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(SeparatorPattern, OneCharacterBetweenTheFirstTwoFields) {
  EXPECT_EQ(platform::SeparatorOfPattern(GetParam().pattern, GetParam().fallback), GetParam().separator);
}

INSTANTIATE_TEST_SUITE_P(Patterns, SeparatorPattern,
                         ::testing::Values(PatternCase{"%m/%d/%y", '/', '/'},
                                           PatternCase{"%d.%m.%Y", '/', '.'},
                                           PatternCase{"%Y-%m-%d", '/', '-'},
                                           PatternCase{"%H:%M:%S", ':', ':'},
                                           PatternCase{"%OH.%OM", ':', '.'},
                                           PatternCase{"%D", '/', '/'},
                                           PatternCase{"%T", ':', ':'},
                                           PatternCase{"%Y\xE5\xB9\xB4%m\xE6\x9C\x88", '/', '/'},
                                           PatternCase{"", ':', ':'}));

}  // namespace
}  // namespace nivra::dialogue
