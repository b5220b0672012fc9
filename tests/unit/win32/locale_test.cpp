// The regional settings and system messages on Windows or Wine.
#include "platform/locale.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/win32/code_page.hpp"
#include "platform/win32/locale_picture.hpp"

namespace nivra::platform {
namespace {

struct PictureCase {
  const char* name;
  const char* picture;
  const char* pattern;
  char separator;  // what SeparatorOfPattern reads from it, '?' as the fallback
};

class PictureTest : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PictureTest, BecomesAPatternWithTheSameSeparator) {
  const std::string pattern = win32::StrftimeOfPicture(GetParam().picture);
  EXPECT_EQ(pattern, GetParam().pattern);
  EXPECT_EQ(SeparatorOfPattern(pattern, '?'), GetParam().separator);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, PictureTest,
    ::testing::Values(PictureCase{"Japan", "yyyy/MM/dd", "%y/%M/%d", '/'},
                      PictureCase{"Germany", "dd.MM.yyyy", "%d.%M.%y", '.'},
                      PictureCase{"UnitedStates", "M/d/yyyy", "%M/%d/%y", '/'},
                      PictureCase{"Iso", "yyyy-MM-dd", "%y-%M-%d", '-'},
                      PictureCase{"TwentyFourHours", "HH:mm:ss", "%H:%m:%s", ':'},
                      PictureCase{"MarkerFirst", "tt h:mm:ss", " %h:%m:%s", ':'},
                      PictureCase{"MarkerLast", "h.mm.ss tt", "%h.%m.%s ", '.'},
                      PictureCase{"Era", "gg y/M/d", " %y/%M/%d", '/'},
                      PictureCase{"QuotedWords", "H'h'mm", "%Hh%m", 'h'},
                      PictureCase{"QuotedQuote", "dd''MM", "%d'%M", '\''},
                      PictureCase{"LongSeparator", "yyyy'年'M'月'd'日'", "%y年%M月%d日", '?'},
                      PictureCase{"Empty", "", "", '?'}),
    [](const auto& info) { return std::string(info.param.name); });

// Under the user's regional settings the separators are those of the short date and time
// formats, as the deprecated single-character settings still report them for the same locale.
TEST(DateTimeSeparatorsTest, FollowTheShortDateAndTimeFormats) {
  char date = 0;
  char time = 0;
  DateTimeSeparators(date, time);
  char old_date[8] = {};
  char old_time[8] = {};
  ASSERT_EQ(::GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDATE, old_date, sizeof old_date), 2);
  ASSERT_EQ(::GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, old_time, sizeof old_time), 2);
  EXPECT_EQ(date, old_date[0]);
  EXPECT_EQ(time, old_time[0]);
}

TEST(SystemErrorMessageTest, GivesTheSystemsWordsWithoutTheLineEnd) {
  const std::string message = win32::SystemErrorMessage(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(message.empty());
  EXPECT_NE(message.rfind("system error", 0), 0u) << message;
  EXPECT_NE(message.back(), '\n');
  EXPECT_NE(message.back(), '.');
  EXPECT_EQ(win32::SystemErrorMessage(0x2FFFFFFF), "system error 805306367");
}

}  // namespace
}  // namespace nivra::platform
