// Win32 backends of the regional settings: date and time separators, local time, upper-casing.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/locale.hpp"

#include <windows.h>

#include <ctime>
#include <string>

#include "platform/win32/code_page.hpp"
#include "platform/win32/locale_picture.hpp"

namespace nivra::platform {

namespace {

// One of the user's regional settings as UTF-8; empty when it cannot be read.
std::string LocaleSetting(LCTYPE type) {
  wchar_t value[128] = {};
  const int length = ::GetLocaleInfoW(LOCALE_USER_DEFAULT, type, value, 128);
  // The length counts the terminating zero.
  if (length <= 1) return {};
  return win32::Utf8OfUtf16(std::wstring_view(value, static_cast<std::size_t>(length - 1)));
}

bool IsPictureField(char c) {
  return c == 'd' || c == 'M' || c == 'y' || c == 'h' || c == 'H' || c == 'm' || c == 's';
}

}  // namespace

std::string win32::StrftimeOfPicture(std::string_view picture) {
  std::string pattern;
  for (std::size_t i = 0; i < picture.size();) {
    const char c = picture[i];
    if (c == '\'' && i + 1 < picture.size() && picture[i + 1] == '\'') {
      pattern += '\'';  // two quotes outside a literal are a quote too
      i += 2;
      continue;
    }
    if (c == '\'') {
      // Literal text up to the closing quote; two quotes in a row are one quote.
      ++i;
      while (i < picture.size()) {
        if (picture[i] == '\'') {
          if (i + 1 < picture.size() && picture[i + 1] == '\'') {
            pattern += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        pattern += picture[i++];
      }
      continue;
    }
    std::size_t run = i;
    while (run < picture.size() && picture[run] == c) ++run;
    if (IsPictureField(c)) {
      pattern += '%';
      pattern += c;
    } else if (c != 't' && c != 'g') {
      pattern.append(picture.substr(i, run - i));
    }
    i = run;
  }
  return pattern;
}

void DateTimeSeparators(char& date, char& time) {
  // The short date and the time format are what the user sets; the single-separator settings
  // of older systems are deprecated and need not follow them.
  date = SeparatorOfPattern(win32::StrftimeOfPicture(LocaleSetting(LOCALE_SSHORTDATE)), '/');
  time = SeparatorOfPattern(win32::StrftimeOfPicture(LocaleSetting(LOCALE_STIMEFORMAT)), ':');
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_s(&local, &now);
  return local;
}

LocalTime LocalTimeAt(std::time_t time) {
  LocalTime at;
  std::tm utc{};
  ::localtime_s(&at.local, &time);
  ::gmtime_s(&utc, &time);
  at.utc_offset_minutes = UtcOffsetMinutes(at.local, utc);
  return at;
}

std::string UpperCase(std::string_view text) {
  std::string upper(text);
  if (!upper.empty()) CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
  return upper;
}

}  // namespace nivra::platform
