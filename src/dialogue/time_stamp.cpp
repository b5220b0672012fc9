/*
 * Prints calendar fields in a fixed, zero-padded order.
 */
#include "dialogue/time_stamp.hpp"

#include <cstdio>

namespace nivra::dialogue {

std::string FormatTimeStamp(const std::tm& local, Separators s) {
  char text[64];
  // tm_year counts from 1900, tm_mon from 0: 124 and 0 give 2024/01.
  std::snprintf(text, sizeof text, "%04d%c%02d%c%02d %02d%c%02d%c%02d", local.tm_year + 1900,
                s.date, local.tm_mon + 1, s.date, local.tm_mday, local.tm_hour, s.time,
                local.tm_min, s.time, local.tm_sec);
  return text;
}

}  // namespace nivra::dialogue
