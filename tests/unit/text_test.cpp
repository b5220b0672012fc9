#include "framework/text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace nivra {
namespace {

struct DigitsCase {
  const char* name;
  std::string text;
  std::string digits;
  friend void PrintTo(const DigitsCase& c, std::ostream* os) { *os << c.name; }
};

class ExtractDigitsTest : public ::testing::TestWithParam<DigitsCase> {};

TEST_P(ExtractDigitsTest, KeepsTheDigitsOfTheScannedStretch) {
  EXPECT_EQ(ExtractDigits(GetParam().text), GetParam().digits);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractDigitsTest,
    ::testing::Values(DigitsCase{"PortName", "COM12", "12"},
                      DigitsCase{"Interleaved", "1a2b3", "123"}, DigitsCase{"NoDigit", "COM", ""},
                      DigitsCase{"Empty", "", ""},
                      DigitsCase{"DigitAfter80Letters", std::string(80, 'a') + "5", ""},
                      DigitsCase{"DigitAt80thPlace", std::string(79, 'a') + "5", "5"},
                      DigitsCase{"StopsAtCarriageReturn", "12\r34", "12"},
                      DigitsCase{"StopsAtNul",
                                 std::string("12\0"
                                             "34",
                                             5),
                                 "12"},
                      DigitsCase{"LineFeedDoesNotStop", "12\n34", "1234"},
                      DigitsCase{"EightyDigitsKept", std::string(90, '7'), std::string(80, '7')},
                      DigitsCase{"HighBytesSkipped",
                                 "\xb1"
                                 "1\xff"
                                 "2",
                                 "12"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
  const char* name;
  std::string raw;
  std::vector<std::string> args;
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, SplitsTheWindowsWay) {
  EXPECT_EQ(SplitCommandLine(GetParam().raw), GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLineTest,
    ::testing::Values(
        SplitCase{"Empty", "", {}}, SplitCase{"OnlyBlanks", "  \t ", {}},
        SplitCase{"ThreeArguments", "2 pass BL", {"2", "pass", "BL"}},
        SplitCase{"RunsOfSeparators", "  2 \t\t pass   BL  ", {"2", "pass", "BL"}},
        SplitCase{"ControlCharsSeparate",
                  "a\x01"
                  "b\x1f"
                  "c\rd\ne",
                  {"a", "b", "c", "d", "e"}},
        SplitCase{"QuotedBlankKept", "\"COM 2\" pw BL", {"COM 2", "pw", "BL"}},
        SplitCase{"QuotesInsideArgument", "CO\"M 2\"x", {"COM 2x"}},
        SplitCase{"UnclosedQuoteRunsToEnd", "\"COM 2 pw", {"COM 2 pw"}},
        SplitCase{"DoubleQuotesSkipped", "\"\" 2 pw BL", {"2", "pw", "BL"}},
        SplitCase{"DoubleQuotesBeforeArgument", "\"\"2 pw", {"2", "pw"}},
        SplitCase{"OnlyDoubleQuotes", "\"\" \"\"\"\"", {}},
        SplitCase{"EmptyStretchInsideArgument", "a\"\"b", {"ab"}},
        SplitCase{"LoneQuoteAtEnd", "a \"", {"a"}},
        SplitCase{"HighBytesBelong", "\x83\x65\xa0 \xff", {"\x83\x65\xa0", "\xff"}},
        SplitCase{"EndsAtNul", std::string("a b\0c", 5), {"a", "b"}},
        SplitCase{"CutTo256Bytes", std::string(300, 'x') + " y", {std::string(256, 'x'), "y"}},
        // Built by appending: a literal put in front of a temporary string makes GCC 12 at -O3
        // report a false -Wrestrict inside the library's insert.
        SplitCase{"QuotedCutTo256Bytes",
                  std::string(1, '"').append(200, 'a').append(" ").append(100, 'b').append("\""),
                  {std::string(200, 'a') + " " + std::string(55, 'b')}},
        SplitCase{"Exactly256Kept", std::string(256, 'z'), {std::string(256, 'z')}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArgumentTest, NumbersFromOneAndMissingOnesAreEmpty) {
  const std::vector<std::string> args{"2", "pw"};
  EXPECT_EQ(Argument(args, 1), "2");
  EXPECT_EQ(Argument(args, 2), "pw");
  EXPECT_EQ(Argument(args, 3), "");
  EXPECT_EQ(Argument(args, 0), "");
  EXPECT_EQ(Argument({}, 1), "");
}

}  // namespace
}  // namespace nivra
