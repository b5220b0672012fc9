/*
 * Feeds raw command lines to SplitCommandLine and compares the complete argument vector with the
 * one in a table. The byte cases run twice, once as they stand and once with each byte widened, so
 * a row added there binds both overloads. A second table holds wide text whose code units do not
 * fit in a byte, and pins how the length limit treats surrogate pairs.
 */
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace nivra::platform {
namespace {

struct SplitCase {
  const char* name;
  std::string raw;
  std::vector<std::string> args;
  // googletest finds this by argument-dependent lookup and prints the case name; a type without a
  // printer is shown as the raw bytes of the object.
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, SplitsTheWindowsWay) {
  EXPECT_EQ(SplitCommandLine(GetParam().raw), GetParam().args);
}

// The limit is 256 bytes an argument, counted without the quotes: QuotedCutTo256Bytes keeps 200 +
// 1 + 55 and loses 45 of the b's. What is cut off does not become an argument of its own, so y
// comes right after the cut x's. EndsAtNul passes the length 5, since a plain literal would
// already end before the c.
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

// The wide command line splits by the same rules: every case above, each byte widened.
TEST_P(SplitCommandLineTest, TheWideLineSplitsAlike) {
  const auto widen = [](const std::string& text) {
    std::wstring wide;
    // The step through unsigned char keeps 0x83 at 0x0083; where char is signed, a direct cast
    // would extend the sign and give 0xFF83 in a 16-bit wchar_t.
    for (const char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return wide;
  };
  std::vector<std::wstring> expected;
  for (const std::string& arg : GetParam().args) expected.push_back(widen(arg));
  EXPECT_EQ(SplitCommandLine(std::wstring_view(widen(GetParam().raw))), expected);
}

struct WideSplitCase {
  const char* name;
  std::wstring raw;
  std::vector<std::wstring> args;
  friend void PrintTo(const WideSplitCase& c, std::ostream* os) { *os << c.name; }
};

class WideSplitCommandLineTest : public ::testing::TestWithParam<WideSplitCase> {};

TEST_P(WideSplitCommandLineTest, KeepsWhatTheCodePageLacks) {
  EXPECT_EQ(SplitCommandLine(std::wstring_view(GetParam().raw)), GetParam().args);
}

// 255 x's and a pair make 257 units, so a cut at 256 would leave half a pair and the argument ends
// at 255. With 254 x's the pair fills the last two places and just the y goes.
INSTANTIATE_TEST_SUITE_P(
    Cases, WideSplitCommandLineTest,
    ::testing::Values(
        WideSplitCase{"JapaneseScriptName", L"61 0000 *\x8A08\x6E2C.txt",
                      {L"61", L"0000", L"*\x8A08\x6E2C.txt"}},
        WideSplitCase{"QuotedWithIdeographicSpace", L"\"*a\x3000" L"b.txt\" x",
                      {L"*a\x3000" L"b.txt", L"x"}},
        // U+1F600 as a surrogate pair standing across the cut: neither half is kept.
        WideSplitCase{"CutNeverSplitsAPair",
                      std::wstring(255, L'x') + L"\xD83D\xDE00",
                      {std::wstring(255, L'x')}},
        WideSplitCase{"PairBeforeTheCutKept", std::wstring(254, L'x') + L"\xD83D\xDE00y",
                      {std::wstring(254, L'x') + L"\xD83D\xDE00"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra::platform
