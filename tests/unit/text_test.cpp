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
