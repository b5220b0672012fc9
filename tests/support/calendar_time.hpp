#pragma once

#include <ctime>

namespace nivra::testing {

// A broken-down time as the tests write one: the calendar's own year and month, the rest as is.
inline std::tm CalendarTime(int year, int month, int day, int hour, int minute, int second,
                            int yday = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_yday = yday;
  return t;
}

}  // namespace nivra::testing
