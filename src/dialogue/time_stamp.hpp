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

}  // namespace nivra::dialogue
