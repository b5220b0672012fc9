// POSIX backends of the regional settings: date and time separators, local time, upper-casing.
#include "platform/locale.hpp"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/posix/locale_name.hpp"

namespace nivra::platform {

void DateTimeSeparators(char& date, char& time) {
  date = '/';
  time = ':';
  if (posix::NamesTheCLocale(std::getenv("LC_ALL"), std::getenv("LC_TIME"), std::getenv("LANG"))) {
    return;
  }
  const locale_t user = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return;
  date = SeparatorOfPattern(::nl_langinfo_l(D_FMT, user), '/');
  time = SeparatorOfPattern(::nl_langinfo_l(T_FMT, user), ':');
  ::freelocale(user);
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

LocalTime LocalTimeAt(std::time_t time) {
  LocalTime at;
  ::localtime_r(&time, &at.local);
  at.utc_offset_minutes = static_cast<int>(at.local.tm_gmtoff / 60);
  return at;
}

std::string UpperCase(std::string_view text) {
  // Bytes above 127 are letters only in a single-byte locale; in UTF-8 they are parts of
  // characters and stay as they are. Either way the length is kept.
  const bool single_byte = MB_CUR_MAX == 1;
  std::string result(text);
  for (char& c : result) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 128) {
      if (byte >= 'a' && byte <= 'z') c = static_cast<char>(byte - 'a' + 'A');
    } else if (single_byte) {
      c = static_cast<char>(std::toupper(byte));
    }
  }
  return result;
}

}  // namespace nivra::platform
