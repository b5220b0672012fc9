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
    // The command goes out once the client's wait after the password is over.
    "20\t3002000\ttx\t3\t42 4C 0D\tBL.\n"
    "20\t3002500\tevent\twait-failed\tsystem-error=31\n"
    "20\t3002501\tevent\twait-failed\tsystem-error=31\n"
    "20\t3003000\tevent\tclose\t\n"
    "20\t3003001\tend\tstatus=5\n";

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
  EXPECT_EQ(script.steps[3].gap_us, 3'000'300) << "gaps count from any record before";
  EXPECT_TRUE(script.warnings.empty());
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
    ::testing::Values(BadTrace{"Empty", "", "no trace header in the file"},
                      BadTrace{"NoHeader", "7\t5\ttx\t1\t41\tA\n", "no trace header in the file"},
                      BadTrace{"LaterFormat", "7\t0\ttrace\tformat=2\n",
                               "line 1: the trace format 'format=2' is not known (format=1 is)"},
                      BadTrace{"LaterFormatGlued", "7\t5\trx\t1\t48\t9\t0\ttrace\tformat=2\n",
                               "line 1: the trace format 'format=2' is not known (format=1 is)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A damaged line is skipped with a warning that names it; the records around it are replayed.
struct DamagedTrace {
  const char* name;
  std::string text;
  std::string run;
  std::vector<std::string> steps;  // each step's bytes
  std::vector<std::string> warnings;
  friend void PrintTo(const DamagedTrace& c, std::ostream* os) { *os << c.name; }
};

class ReplayParseDamaged : public ::testing::TestWithParam<DamagedTrace> {};

TEST_P(ReplayParseDamaged, SkipsTheLineWithAWarning) {
  ReplayScript script;
  std::string error;
  ASSERT_TRUE(ParseTrace(GetParam().text, script, error)) << error;
  EXPECT_EQ(script.run, GetParam().run);
  std::vector<std::string> steps;
  for (const ReplayStep& step : script.steps) steps.push_back(step.bytes);
  EXPECT_EQ(steps, GetParam().steps);
  EXPECT_EQ(script.warnings, GetParam().warnings);
}

const std::string kFirst = kHead + "7\t5\ttx\t1\t41\tA\n";
const std::string kLast = "7\t9\trx\t1\t42\tB\n";
// The header of run 8, written after a full disk cut run 7's last record.
const std::string kNextHead = "8\t0\ttrace\tformat=1\tnivra=1.0\n";
const std::string kNextRecords = "8\t5\ttx\t1\t43\tC\n8\t9\trx\t1\t44\tD\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayParseDamaged,
    ::testing::Values(
        DamagedTrace{"CountDisagrees",
                     kFirst + "7\t6\ttx\t2\t41\tA\n" + kLast,
                     "7",
                     {"A", "B"},
                     {"line 3: bad tx record, skipped"}},
        DamagedTrace{"NotHex",
                     kFirst + "7\t6\trx\t1\tG1\t.\n" + kLast,
                     "7",
                     {"A", "B"},
                     {"line 3: bad rx record, skipped"}},
        DamagedTrace{"HalfAMask",
                     kFirst + "7\t6\trx\t1\t*\t*\n" + kLast,
                     "7",
                     {"A", "B"},
                     {"line 3: bad rx record, skipped"}},
        DamagedTrace{"BadTime",
                     kFirst + "7\t-5\trx\t1\t41\tA\n" + kLast,
                     "7",
                     {"A", "B"},
                     {"line 3: bad time '-5', skipped"}},
        DamagedTrace{"LastRecordCutAtTheEndOfTheFile",
                     kFirst + "7\t9\trx\t3\t42 4",
                     "7",
                     {"A"},
                     {"line 3: bad rx record, skipped"}},
        // The cut record and the next run's header share a line: the newest run is replayed.
        DamagedTrace{"NextHeaderGluedInTheBytes",
                     kFirst + "7\t9\trx\t3\t42 4" + kNextHead + kNextRecords,
                     "8",
                     {"C", "D"},
                     {"line 3: a damaged record before the header of run 8, skipped"}},
        DamagedTrace{"NextHeaderGluedInTheText",
                     kFirst + "7\t9\trx\t2\t42 43\tB" + kNextHead + kNextRecords,
                     "8",
                     {"C", "D"},
                     {"line 3: a damaged record before the header of run 8, skipped"}},
        // Cut inside its first field: the digits before the header's are the cut record's.
        DamagedTrace{"NextHeaderGluedToDigits",
                     kFirst + "7" + kNextHead + kNextRecords,
                     "8",
                     {"C", "D"},
                     {"line 3: a damaged record before the header of run 8, skipped"}},
        DamagedTrace{"NextHeaderGluedWithoutRecords",
                     kFirst + "7\t9\trx\t2\t42 43\tB" + kNextHead,
                     "8",
                     {},
                     {"line 3: a damaged record before the header of run 8, skipped"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The device speaks when spoken to: an answer recorded before the bytes that caused it (the
// sent record written only once the write had returned) is played after them.
struct OrderCase {
  const char* name;
  std::string records;             // behind a header of run 1
  std::vector<std::string> steps;  // "tx X" or "rx X" or "hangup", in the order played
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

class ReplayOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ReplayOrder, PlaysTheAnswersAfterTheirQuestions) {
  ReplayScript script;
  std::string error;
  ASSERT_TRUE(ParseTrace("1\t0\ttrace\tformat=1\n" + GetParam().records, script, error)) << error;
  std::vector<std::string> steps;
  for (const ReplayStep& step : script.steps) {
    steps.push_back(step.kind == Kind::kHangup ? "hangup"
                    : step.kind == Kind::kSend ? "rx " + step.bytes
                                               : "tx " + step.bytes);
  }
  EXPECT_EQ(steps, GetParam().steps);
}

// A password of two bytes, masked; "Connect" as the device answers it.
const std::string kPw = "1\t500000\ttx\t2\t** **\t**\n";
const std::string kConnect = "\trx\t7\t43 6F 6E 6E 65 63 74\tConnect\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayOrder,
    ::testing::Values(
        OrderCase{"InOrderAsRecorded",
                  kPw + "1\t500300" + kConnect + "1\t3500000\ttx\t1\t42\tB\n" +
                      "1\t3500400\trx\t1\t4C\tL\n",
                  {"tx **", "rx Connect", "tx B", "rx L"}},
        // The list's start read 10 ms before the command's record: it answers the command.
        OrderCase{"AnswerRecordedBeforeTheCommand",
                  kPw + "1\t500300" + kConnect + "1\t3490000\trx\t1\t4C\tL\n" +
                      "1\t3500000\ttx\t1\t42\tB\n" + "1\t3500400\trx\t1\t4D\tM\n",
                  {"tx **", "rx Connect", "tx B", "rx L", "rx M"}},
        OrderCase{"AnswerRecordedBeforeThePassword",
                  "1\t500200" + kConnect + "1\t500300\ttx\t2\t** **\t**\n",
                  {"tx **", "rx Connect"}},
        // The client sent the command because it had seen the connect reply, however late.
        OrderCase{"LateConnectReplyStaysBeforeTheCommand",
                  kPw + "1\t3490000\trx\t3\t43 6F 6E\tCon\n" +
                      "1\t3495000\trx\t4\t6E 65 63 74\tnect\n" + "1\t3496000\trx\t1\t4C\tL\n" +
                      "1\t3500000\ttx\t1\t42\tB\n",
                  {"tx **", "rx Con", "rx nect", "tx B", "rx L"}},
        // A reply not answered yet when the client's wait ended: the client repeated the
        // password and then saw it.
        OrderCase{"LateConnectReplyAfterTheRepeatedPassword",
                  kPw + "1\t1490000" + kConnect + "1\t1500000\ttx\t2\t** **\t**\n",
                  {"tx **", "tx **", "rx Connect"}},
        OrderCase{"NearerToTheTurnBefore",
                  kPw + "1\t500300" + kConnect + "1\t500400\trx\t1\t4C\tL\n" +
                      "1\t501000\ttx\t1\t42\tB\n",
                  {"tx **", "rx Connect", "rx L", "tx B"}},
        OrderCase{"InTheFirstHalfOfTheWait",
                  kPw + "1\t500300" + kConnect + "1\t1900000\trx\t1\t4C\tL\n" +
                      "1\t3500000\ttx\t1\t42\tB\n",
                  {"tx **", "rx Connect", "rx L", "tx B"}},
        OrderCase{
            "EarlyReplyBeforeThePassword", "1\t150000\trx\t1\t48\tH\n" + kPw, {"rx H", "tx **"}},
        OrderCase{"NothingMovesPastAHangup",
                  kPw + "1\t500300" + kConnect + "1\t3490000\trx\t1\t4C\tL\n" +
                      "1\t3495000\tevent\twait-failed\tsystem-error=5\n" +
                      "1\t3496000\trx\t1\t4D\tM\n" + "1\t3500000\ttx\t1\t42\tB\n",
                  {"tx **", "rx Connect", "rx L", "hangup", "rx M", "tx B"}}),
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

// A client that has not seen the connect reply when its wait ends sends the password again;
// a device answers it as it did the first, and the recorded answer stands for both.
struct RepeatCase {
  const char* name;
  std::string records;              // behind a header of run 1
  std::vector<std::string> client;  // what the client sends, piece by piece
  std::vector<std::string> sent;    // what the device sends meanwhile
  std::string apart;                // empty: the replay follows the client
  friend void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }
};

class ReplayRepeatedPassword : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(ReplayRepeatedPassword, IsAnsweredAsRecorded) {
  Options options;
  options.password = "pw";
  Exchange x("1\t0\ttrace\tformat=1\n" + GetParam().records, options);
  x.replay.Open();
  for (const std::string& piece : GetParam().client) {
    x.replay.Receive(piece);
    x.Drain();
  }
  EXPECT_EQ(x.sent, GetParam().sent);
  EXPECT_EQ(x.replay.Apart(), GetParam().apart);
}

const std::string kDialogue = kPw + "1\t500300" + kConnect + "1\t3500000\ttx\t3\t42 4C 0D\tBL.\n" +
                              "1\t3500400\trx\t1\t4C\tL\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayRepeatedPassword,
    ::testing::Values(
        RepeatCase{"Once", kDialogue, {"pw", "pw", "BL\r"}, {"Connect", "L"}, ""},
        RepeatCase{"TwiceInOneChunk", kDialogue, {"pw", "pwpwB", "L\r"}, {"Connect", "L"}, ""},
        RepeatCase{"InPieces", kDialogue, {"pwp", "w", "BL\r"}, {"Connect", "L"}, ""},
        // Recorded twice: the second is expected, not taken as a repetition.
        RepeatCase{"RecordedTwice",
                   kPw + "1\t1500000\ttx\t2\t** **\t**\n1\t1500300" + kConnect,
                   {"pw", "pw", "pw"},
                   {"Connect"},
                   ""},
        RepeatCase{
            "AfterTheLastRecord", kPw + "1\t500300" + kConnect, {"pw", "pwpw"}, {"Connect"}, ""},
        RepeatCase{"AfterTheCommand",
                   kDialogue,
                   {"pw", "BL\r", "pw"},
                   {"Connect", "L"},
                   "the client sent \"pw\" after the last record of the trace"},
        RepeatCase{"InsideTheCommand",
                   kDialogue,
                   {"pw", "B", "pw"},
                   {"Connect"},
                   "the dialogue went apart at line 4 of the trace: expected \"L\\r\", got \"pw\""},
        RepeatCase{"NotThePassword",
                   kDialogue,
                   {"pw", "px"},
                   {"Connect"},
                   "the dialogue went apart at line 4 of the trace: expected \"BL\\r\", got "
                   "\"px\""}),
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
