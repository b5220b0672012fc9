#include "dialogue/reasons.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_driver.hpp"

namespace nivra::dialogue {
namespace {

// ---- why no connect reply came -----------------------------------------------------------------

struct ConnectCase {
  const char* name;
  std::vector<std::string> chunks;  // what the device sent while the passwords went out
  std::string expected;
};

class ConnectReason : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectReason, TellsTheCause) {
  AnswerTally tally;
  for (const std::string& chunk : GetParam().chunks) tally.Take(chunk);
  EXPECT_EQ(ConnectErrorReason(tally, 3, 9, 9600), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ConnectReason,
    ::testing::Values(
        ConnectCase{"NoAnswer", {}, "no answer to 3 passwords in 9 s: is the device on, the "
                                    "cable in, the port right?"},
        ConnectCase{"WrongPassword",
                    {"Password Er", "ror\r\nPassword Error\r\n", "Password Error\r\n"},
                    "the device answered 3 passwords 3 times without \"Connect\"; the last "
                    "answer: \"Password Error\": is the password right?"},
        ConnectCase{"LastAnswerWithoutLineEnd",
                    {"\r\n\r\nNG\r", "\nBusy \"now\"\x01"},
                    "the device answered 3 passwords 2 times without \"Connect\"; the last "
                    "answer: \"Busy \\\"now\\\"\\x01\": is the password right?"},
        ConnectCase{"Noise",
                    {std::string("\xF8\x80\x00\xFE", 4), std::string("\xE0\x1C" "a\xFF", 4)},
                    "the device answered 3 passwords with 8 bytes that are mostly not text: is "
                    "bps=9600 in [RS232C] the device's rate?"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectReason, LongAnswerIsCut) {
  AnswerTally tally;
  tally.Take(std::string(1000, 'x'));
  const std::string reason = ConnectErrorReason(tally, 1, 3, 9600);
  EXPECT_NE(reason.find("1 password 1 time"), std::string::npos) << reason;
  EXPECT_NE(reason.find(std::string(60, 'x') + "...\""), std::string::npos) << reason;
  EXPECT_LT(reason.size(), 200u);
}

// ---- the password never shows in the last answer
// ---------------------------------------------------

struct EchoCase {
  const char* name;
  std::string password;
  std::vector<std::string> chunks;  // what the device sent
  std::string shown;                // the last answer as the reason quotes it
};

class EchoedPassword : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoedPassword, IsMaskedInTheReason) {
  const EchoCase& c = GetParam();
  AnswerTally tally(c.password);
  for (const std::string& chunk : c.chunks) tally.Take(chunk);
  const std::string reason = ConnectErrorReason(tally, 3, 9, 9600);
  EXPECT_NE(reason.find("the last answer: \"" + c.shown + "\""), std::string::npos) << reason;
  EXPECT_EQ(reason.find(c.password), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, EchoedPassword,
    ::testing::Values(
        EchoCase{"WholeEcho", "S3cretPW", {"Password? S3cretPW\r\n"}, "Password? ********"},
        EchoCase{"PlainEchoRepeated", "1234", {"1234", "1234", "1234"}, "************"},
        EchoCase{"SplitAcrossChunks",
                 "S3cretPW",
                 {"Password? S3c", "re", "tPW\r\n"},
                 "Password? ********"},
        EchoCase{"InsideOtherText", "12", {"Error 1234 (12)\r\n"}, "Error **34 (**)"},
        EchoCase{"OverlappingEchoes", "aba", {"xababa\r\n"}, "x*****"},
        // The reason shows 60 characters: masked before the cut, so no beginning shows.
        EchoCase{"CutByTheShownLength",
                 "S3cretPW",
                 {std::string(55, '.') + "S3cretPW"},
                 std::string(55, '.') + "*****..."},
        EchoCase{"PasswordWithALineEnd", "ab\ncd", {"ab\ncd\r\n"}, "**"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EchoedPassword, CutLineEndingInTheBeginningOfThePassword) {
  // 250 bytes, then the password from its sixth byte on: the line keeps "S3cret" and no more.
  AnswerTally tally("S3cretPW");
  tally.Take(std::string(250, 'x') + "S3cretPW");
  EXPECT_EQ(tally.LastAnswer(), std::string(250, 'x') + "******");
  AnswerTally untouched("S3cretPW");
  untouched.Take("S3cret and no more");
  EXPECT_EQ(untouched.LastAnswer(), "S3cret and no more");
}

// ---- lines of a list, however the chunks are cut -------------------------------------------------

TEST(LineCounter, EachLineEndOnceAcrossChunks) {
  const std::string list = "B1=1\r\nB2=2\rB3=3\nB4=4\r\n\r\nEnd";
  for (std::size_t cut = 0; cut <= list.size(); ++cut) {
    LineCounter counter;
    counter.Take(std::string_view(list).substr(0, cut));
    counter.Take(std::string_view(list).substr(cut));
    EXPECT_EQ(counter.Lines(), 5u) << "cut at " << cut;
  }
}

struct LineChunksCase {
  const char* name;
  std::vector<std::string> chunks;
  std::size_t lines;
  friend void PrintTo(const LineChunksCase& c, std::ostream* os) { *os << c.name; }
};

class LineCounterChunks : public ::testing::TestWithParam<LineChunksCase> {};

TEST_P(LineCounterChunks, CountsLineEnds) {
  LineCounter counter;
  for (const std::string& chunk : GetParam().chunks) counter.Take(chunk);
  EXPECT_EQ(counter.Lines(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineCounterChunks,
    ::testing::Values(
        LineChunksCase{"Nothing", {}, 0},
        LineChunksCase{"EmptyChunks", {"", "", ""}, 0},
        LineChunksCase{"LineNotEnded", {"B1=1", "B2"}, 0},
        LineChunksCase{"LineSplitAcrossChunks", {"B1", "=1\r\nB", "2=2\r", "\n"}, 2},
        LineChunksCase{"CrLfSplit", {"a\r", "\nb\r", "\n"}, 2},
        LineChunksCase{"CrLfSplitByEmptyChunks", {"a\r", "", "", "\n"}, 1},
        LineChunksCase{"LoneCrAtChunkEndThenText", {"a\r", "b\n"}, 2},
        LineChunksCase{"CrCrLf", {"\r", "\r\n"}, 2},
        LineChunksCase{"LfCrLf", {"\n\r\n"}, 2},
        LineChunksCase{"LfLfAcrossChunks", {"\n", "\n"}, 2},
        LineChunksCase{"LfThenCrInOneByteChunks", {"\n", "\r", "\r", "\n", "\n"}, 4},
        LineChunksCase{"ZeroBytes", {std::string("\0\r\0\n\0", 5)}, 2},
        // Blocks full of line ends.
        LineChunksCase{"OnlyLfs", {std::string(1000, '\n')}, 1000},
        LineChunksCase{"OnlyCrs", {std::string(1000, '\r')}, 1000},
        LineChunksCase{"OnlyCrLfs", {[] {
                         std::string s;
                         for (int i = 0; i < 600; ++i) s += "\r\n";
                         return s;
                       }()},
                       600},
        // Bytes whose low seven bits are CR or LF are no line ends.
        LineChunksCase{"HighBytes", {"\x8d\x8a\x8d\r\x8a\n", "\xff"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A list of over 1 MiB with every kind of line end, lines of every length so that the ends fall
// at every place of a block, as one chunk, as the port's chunks and byte by byte.
TEST(LineCounter, HugeChunk) {
  std::string list;
  std::size_t lines = 0;
  const char* const ends[] = {"\r\n", "\r", "\n", "\r\n\r\n", "\n\n"};
  const std::size_t ends_lines[] = {1, 1, 1, 2, 2};
  for (std::size_t i = 0; list.size() < (1u << 20) + 77; ++i) {
    list.append(1 + i % 301, static_cast<char>('A' + i % 26));
    list += ends[i % 5];
    lines += ends_lines[i % 5];
  }
  list += "End";
  for (const std::size_t chunk : {list.size(), std::size_t{4095}, std::size_t{255},
                                  std::size_t{256}, std::size_t{1}}) {
    LineCounter counter;
    for (std::size_t at = 0; at < list.size(); at += chunk) {
      counter.Take(std::string_view(list).substr(at, chunk));
    }
    EXPECT_EQ(counter.Lines(), lines) << "chunks of " << chunk;
  }
}

// ---- the watchdog and a line gone -------------------------------------------------------------

TEST(WatchdogReason, NamesTheListTheCountsAndTheKey) {
  EXPECT_EQ(WatchdogReason(60, "blist.txt", 57344, 2867, "/opt/nivra/nivra.Ini"),
            "the watchdog ended the run after 60 s while blist.txt was still arriving (57344 "
            "bytes, 2867 lines so far): raise watchdog= in [SYSTEM] of /opt/nivra/nivra.Ini");
  EXPECT_EQ(WatchdogReason(150, "", 0, 0, "n.Ini"),
            "the watchdog ended the run after 150 s without a complete answer from the device");
}

struct SuggestionCase {
  const char* name;
  std::size_t bytes;
  std::uint32_t list_ms;
  std::int64_t watchdog;
  const char* text;
};

void PrintTo(const SuggestionCase& c, std::ostream* os) { *os << c.name; }

class WatchdogSuggestions : public ::testing::TestWithParam<SuggestionCase> {};

// A value to try, from the list's rate so far: room for it to take one and a half times as long
// again as it had.
TEST_P(WatchdogSuggestions, FromTheListsRateSoFar) {
  const SuggestionCase& c = GetParam();
  EXPECT_EQ(WatchdogSuggestion(c.bytes, c.list_ms, c.watchdog), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, WatchdogSuggestions,
    ::testing::Values(
        SuggestionCase{"At9600", 54720, 57000, 60,
                       "; at 960 bytes/s the list needs more: try --set watchdog=150"},
        SuggestionCase{"ShortWatchdog", 8000, 8000, 10,
                       "; at 1000 bytes/s the list needs more: try --set watchdog=30"},
        SuggestionCase{"SlowDevice", 3000, 100000, 120,
                       "; at 30 bytes/s the list needs more: try --set watchdog=270"},
        // Never past the longest watchdog; at it, only the rate is told.
        SuggestionCase{"NearTheMost", 1000000, 86000000, 86000,
                       "; at 11 bytes/s the list needs more: try --set watchdog=86400"},
        SuggestionCase{"AtTheMost", 1000000, 86399000, 86400,
                       "; at 11 bytes/s the list needs more"},
        SuggestionCase{"UnderAByteASecond", 19, 58000, 60,
                       "; at less than 1 byte/s the list needs more: try --set watchdog=150"},
        SuggestionCase{"OneByteASecond", 60, 58000, 60,
                       "; at 1 byte/s the list needs more: try --set watchdog=150"},
        // No rate to tell: nothing is added.
        SuggestionCase{"NoBytes", 0, 57000, 60, ""}, SuggestionCase{"NoTime", 500, 900, 60, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineGoneReason, CountsTheBytes) {
  EXPECT_EQ(LineGoneReason(0),
            "the line to the device is gone (hung up or unplugged) after 0 bytes received: "
            "nothing more can come");
  EXPECT_NE(LineGoneReason(1).find("after 1 byte received"), std::string::npos);
}

// ---- line errors ---------------------------------------------------------------------------

struct LineErrorCase {
  const char* name;
  LineErrorTally tally;
  std::string counts;
  std::string reason;  // for blist.txt
};

void PrintTo(const LineErrorCase& c, std::ostream* os) { *os << c.name; }

class LineErrorText : public ::testing::TestWithParam<LineErrorCase> {};

TEST_P(LineErrorText, CountsAndCause) {
  const LineErrorCase& c = GetParam();
  EXPECT_EQ(LineErrorCounts(c.tally), c.counts);
  EXPECT_EQ(LineErrorReason(c.tally, "blist.txt"), c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LineErrorText,
    ::testing::Values(
        LineErrorCase{"Breaks", {2, 0, 0, 0}, "2 breaks and 0 framing errors",
                      "2 breaks and 0 framing errors during the list: a noisy line, a cable "
                      "fault or a wrong rate; blist.txt was not written"},
        LineErrorCase{"OneOfEach", {1, 1, 1, 1},
                      "1 break, 1 framing error, 1 parity error and 1 overrun",
                      "1 break, 1 framing error, 1 parity error and 1 overrun during the list: a "
                      "noisy line, a cable fault or a wrong rate; blist.txt was not written"},
        LineErrorCase{"ParityOnly", {0, 0, 3, 0}, "0 breaks, 0 framing errors and 3 parity errors",
                      "0 breaks, 0 framing errors and 3 parity errors during the list: a noisy "
                      "line, a cable fault or a wrong rate; blist.txt was not written"},
        // Bytes lost, none corrupt: the receiving side did not keep up.
        LineErrorCase{"OverrunsOnly", {0, 0, 0, 5}, "0 breaks, 0 framing errors and 5 overruns",
                      "0 breaks, 0 framing errors and 5 overruns during the list: the port lost "
                      "bytes: a rate too high for it or a computer too busy to read in time; "
                      "blist.txt was not written"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineErrorTally, SinceAnEarlierTally) {
  const LineErrorTally before{1, 2, 3, 4};
  const LineErrorTally after{3, 2, 4, 4};
  const LineErrorTally during = after.Since(before);
  EXPECT_EQ(during.breaks, 2u);
  EXPECT_EQ(during.framing, 0u);
  EXPECT_EQ(during.parity, 1u);
  EXPECT_EQ(during.overruns, 0u);
  EXPECT_TRUE(during.Any());
  EXPECT_FALSE(after.Since(after).Any());
  EXPECT_FALSE(before.Since(after).Any()) << "a count below the earlier one gives nothing";
}

TEST(WithLineErrors, NamedOnlyWhenThereWere) {
  EXPECT_EQ(WithLineErrors("no answer", {}, "while the password was offered"), "no answer");
  EXPECT_EQ(WithLineErrors("no answer", {0, 4, 0, 0}, "while the password was offered"),
            "no answer (0 breaks and 4 framing errors while the password was offered: a noisy "
            "line, a cable fault or a wrong rate)");
}

struct CarrierCase {
  const char* name;
  std::uint32_t status;
  std::uint32_t changed;
  const char* list_file;
  std::string reason;
  friend void PrintTo(const CarrierCase& c, std::ostream* os) { *os << c.name; }
};
class CarrierLost : public ::testing::TestWithParam<CarrierCase> {};
TEST_P(CarrierLost, SaidOnlyForADropDuringAList) {
  const CarrierCase& c = GetParam();
  EXPECT_EQ(CarrierLostReason(c.status, c.changed, c.list_file, 1234, 20), c.reason);
}
constexpr std::uint32_t kCts = platform::MS_CTS_ON, kDsr = platform::MS_DSR_ON,
                        kDcd = platform::MS_RLSD_ON;
INSTANTIATE_TEST_SUITE_P(
    Cases, CarrierLost,
    ::testing::Values(
        CarrierCase{"DroppedDuringAList", kCts | kDsr, kDcd, "blist.txt",
                    "the device's carrier (DCD) dropped while blist.txt was arriving (1234 bytes, "
                    "20 lines so far): is the device still on, its cable in?"},
        CarrierCase{"DroppedWithNoListUnderWay", kCts | kDsr, kDcd, "", ""},
        CarrierCase{"CameBack", kCts | kDsr | kDcd, kDcd, "blist.txt", ""},
        CarrierCase{"OtherLineChanged", kDsr, kCts, "slist.txt", ""},
        CarrierCase{"LowButNotChanged", kCts, 0, "blist.txt", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra::dialogue
