// Win32 backends of the regional settings: date and time separators, local time, upper-casing.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/locale.hpp"

#include <windows.h>

#include <ctime>
#include <string>

namespace nivra::platform {

namespace {

char OneCharacterSetting(LCTYPE type, char fallback) {
  char value[8] = {};
  const int length = ::GetLocaleInfoA(LOCALE_USER_DEFAULT, type, value, sizeof value);
  // The length counts the terminating zero: one character gives 2.
  return length == 2 ? value[0] : fallback;
}

}  // namespace

void DateTimeSeparators(char& date, char& time) {
  date = OneCharacterSetting(LOCALE_SDATE, '/');
  time = OneCharacterSetting(LOCALE_STIME, ':');
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_s(&local, &now);
  return local;
}

std::string UpperCase(std::string_view text) {
  std::string upper(text);
  if (!upper.empty()) CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
  return upper;
}

}  // namespace nivra::platform
