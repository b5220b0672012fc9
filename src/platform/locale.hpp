#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The user's regional settings and the local time. One definition per platform
// (platform/posix, platform/win32), except where a function says otherwise.
namespace nivra::platform {

// The date and time separators of the user's regional settings, one character each; '/' and
// ':' when a setting is longer or cannot be read. POSIX: the locale's D_FMT and T_FMT.
// Windows: the short date and time formats of the regional settings.
void DateTimeSeparators(char& date, char& time);

// The separator of a date or time pattern in strftime notation ("%d.%m.%Y" gives '.'): the
// text between its first two conversions when that is one character, else `fallback`.
// Portable: the POSIX backend reads its patterns with it.
char SeparatorOfPattern(std::string_view pattern, char fallback);

// The local date and time, read once.
std::tm LocalNow();

// The local date and time of `time` and how far the local time is ahead of UTC then, in
// minutes (negative west of Greenwich), for time stamps with their offset (ISO 8601).
struct LocalTime {
  std::tm local{};
  int utc_offset_minutes = 0;
};
LocalTime LocalTimeAt(std::time_t time);

// The minutes `local` is ahead of `utc`, two readings of one moment (they are at most a day
// apart). Portable: the Windows backend computes the offset with it.
int UtcOffsetMinutes(const std::tm& local, const std::tm& utc);

// Upper-cases for the user's locale, keeping the length.
std::string UpperCase(std::string_view text);

}  // namespace nivra::platform
