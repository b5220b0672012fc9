// The simulator's reading of a trace and its comparison of what a client sends, without a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay.hpp"

namespace nivra::sim {
namespace {

using Kind = ReplayStep::Kind;

const std::string kTwoRuns =
    "10\t0\ttrace\tformat=1\tnivra=1.0\tstarted=x\tport=COM1\tdevice=d\tline=9600,8,N,1\t"
    "flow=none\n"
    "10\t500\ttx\t2\t** **\t**\n"
    // A second run began meanwhile: it is the one replayed, the first one's records are skipped.
    "20\t0\ttrace\tformat=1\tnivra=1.0\tstarted=x\tport=COM2\tdevice=d\tline=9600,8,N,1\t"
    "flow=none\n"
    "10\t900\trx\t1\t41\tA\n"
    "20\t1000\ttx\t4\t** ** ** **\t****\n"
    "20\t1500\trx\t3\t4F 4B 0D\tOK.\n"
    "20\t1600\trx\t2\t00 FF\t..\r\n"
    "20\t1700\tevent\tline-error\t0x0008 frame\n"
    "20\t2000\ttx\t3\t42 4C 0D\tBL.\n"
    "20\t2500\tevent\twait-failed\tsystem-error=31\n"
    "20\t2501\tevent\twait-failed\tsystem-error=31\n"
    "20\t3000\tevent\tclose\t\n"
    "20\t3001\tend\tstatus=5\n";

TEST(ReplayParse, TakesTheLastRunWithItsSteps) {
  ReplayScript script;
  std::string error;
  ASSERT_TRUE(ParseTrace(kTwoRuns, script, error)) << error;
  EXPECT_EQ(script.run, "20");
  ASSERT_EQ(script.steps.size(), 5u);
  const std::vector<Kind> kinds = {Kind::kExpect, Kind::kSend, Kind::kSend, Kind::kExpect,
                                   Kind::kHangup};
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(script.steps[i].kind, kinds[i]) << i;
  EXPECT_EQ(script.steps[0].masked, std::vector<bool>(4, true));
  EXPECT_EQ(script.steps[1].bytes, "OK\r");
  EXPECT_EQ(script.steps[1].gap_us, 500);
  EXPECT_EQ(script.steps[1].line, 6);
  EXPECT_EQ(script.steps[2].bytes, std::string("\0\xff", 2)) << "a CR LF file reads the same";
  EXPECT_EQ(script.steps[3].bytes, "BL\r");
  EXPECT_EQ(script.steps[3].gap_us, 300) << "gaps count from any record before";
}

struct BadTrace {
  const char* name;
  std::string text;
  std::string error;
  friend void PrintTo(const BadTrace& c, std::ostream* os) { *os << c.name; }
};

class ReplayParseError : public ::testing::TestWithParam<BadTrace> {};

TEST_P(ReplayParseError, SaysWhatIsWrongAndWhere) {
  ReplayScript script;
  std::string error;
  EXPECT_FALSE(ParseTrace(GetParam().text, script, error));
  EXPECT_EQ(error, GetParam().error);
}

const std::string kHead = "7\t0\ttrace\tformat=1\tnivra=1.0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayParseError,
    ::testing::Values(
        BadTrace{"Empty", "", "no trace header in the file"},
        BadTrace{"NoHeader", "7\t5\ttx\t1\t41\tA\n", "no trace header in the file"},
        BadTrace{"LaterFormat", "7\t0\ttrace\tformat=2\n",
                 "line 1: the trace format 'format=2' is not known (format=1 is)"},
        BadTrace{"CountDisagrees", kHead + "7\t5\ttx\t2\t41\tA\n", "line 2: bad tx record"},
        BadTrace{"NotHex", kHead + "7\t5\trx\t1\tG1\t.\n", "line 2: bad rx record"},
        BadTrace{"HalfAMask", kHead + "7\t5\trx\t1\t*\t*\n", "line 2: bad rx record"},
        BadTrace{"BadTime", kHead + "7\t-5\trx\t1\t41\tA\n", "line 2: bad time '-5'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayUnmask, EachMaskedRunIsThePasswordOnce) {
  const std::vector<bool> m = {false, true, true, false, true, true, true};
  EXPECT_EQ(Unmask("a**b***", m, "pw"), "apwbpw");
  EXPECT_EQ(Unmask("abc", {}, "pw"), "abc");
}

// A client's bytes fed in pieces of any size; the device's chunks as they come out.
struct Exchange {
  Replay replay;
  std::vector<std::string> sent;
  explicit Exchange(const std::string& trace, const Options& options)
      : replay(Parse(trace), options) {}
  static ReplayScript Parse(const std::string& trace) {
    ReplayScript script;
    std::string error;
    EXPECT_TRUE(ParseTrace(trace, script, error)) << error;
    return script;
  }
  void Drain() {
    while (replay.HasOutput()) sent.push_back(replay.TakePiece().bytes);
  }
};

TEST(Replay, AnswersOnceTheRecordedBytesHaveComeWithTheirOwnPassword) {
  Options options;
  options.password = "other";
  Exchange x(kTwoRuns, options);
  x.replay.Open();
  x.Drain();
  EXPECT_TRUE(x.sent.empty()) << "nothing before the password";
  x.replay.Receive("oth");
  x.Drain();
  EXPECT_TRUE(x.sent.empty());
  x.replay.Receive("erB");  // the password's end and the command's start in one chunk
  x.Drain();
  EXPECT_EQ(x.sent, (std::vector<std::string>{"OK\r", std::string("\0\xff", 2)}));
  EXPECT_FALSE(x.replay.HangupDue());
  x.replay.Receive("L\r");
  EXPECT_TRUE(x.replay.HangupDue());
  EXPECT_FALSE(x.replay.WentApart());
}

struct ApartCase {
  const char* name;
  std::vector<std::string> client;  // what the client sends, piece by piece
  bool closes;
  std::string apart;
  friend void PrintTo(const ApartCase& c, std::ostream* os) { *os << c.name; }
};

class ReplayApart : public ::testing::TestWithParam<ApartCase> {};

TEST_P(ReplayApart, SaysWhereTheDialogueWentApart) {
  Options options;
  options.password = "0000";
  Exchange x(kTwoRuns, options);
  x.replay.Open();
  for (const std::string& piece : GetParam().client) x.replay.Receive(piece);
  if (GetParam().closes) x.replay.Closed();
  EXPECT_TRUE(x.replay.WentApart());
  EXPECT_EQ(x.replay.Apart(), GetParam().apart);
  EXPECT_FALSE(x.replay.HangupDue());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayApart,
    ::testing::Values(
        ApartCase{"WrongPassword",
                  {"1234"},
                  false,
                  "the dialogue went apart at line 5 of the trace: expected \"0000\", got "
                  "\"1234\""},
        ApartCase{"OtherCommandMidway",
                  {"0000", "B", "X\r"},
                  false,
                  "the dialogue went apart at line 9 of the trace: expected \"L\\r\", got "
                  "\"X\\r\""},
        ApartCase{"ClosedTooSoon",
                  {"0000B"},
                  true,
                  "the client closed the port at line 9 of the trace, which expected "
                  "\"L\\r\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Replay, BytesAfterTheLastRecordGoApart) {
  Options options;
  options.password = "0000";
  Exchange x("1\t0\ttrace\tformat=1\n1\t10\ttx\t1\t41\tA\n", options);
  x.replay.Open();
  x.replay.Receive("AB");
  EXPECT_EQ(x.replay.Apart(), "the client sent \"B\" after the last record of the trace");
}

TEST(Replay, TimingTakesTheRecordedGapsElseTheFixedOne) {
  Options options;
  options.password = "0000";
  options.gap_ms = 10;
  const std::string trace = "1\t0\ttrace\tformat=1\n1\t100\trx\t1\t41\tA\n1\t2600\trx\t1\t42\tB\n";
  for (const bool timing : {false, true}) {
    options.replay_timing = timing;
    Replay replay(Exchange::Parse(trace), options);
    replay.Open();
    ASSERT_TRUE(replay.HasOutput());
    EXPECT_EQ(replay.TakePiece().pause_ms, timing ? 0 : 10);
    EXPECT_EQ(replay.TakePiece().pause_ms, timing ? 3 : 10) << "2.5 ms, rounded";
  }
}

}  // namespace
}  // namespace nivra::sim
