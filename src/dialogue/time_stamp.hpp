#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace nivra::dialogue {

// The date and time separators of the user's regional settings.
struct Separators {
  char date = '/';
  char time = ':';
};

// "yyyy/mm/dd hh:nn:ss" with the given separators.
std::string FormatTimeStamp(const std::tm& local, Separators separators);

// The separator of a date or time pattern in strftime notation ("%d.%m.%Y" gives '.'): the
// text between its first two conversions when that is one character, else `fallback`.
char SeparatorOfPattern(std::string_view pattern, char fallback);

}  // namespace nivra::dialogue
