#include "dialogue/time_stamp.hpp"

#include <cstdio>

namespace nivra::dialogue {

std::string FormatTimeStamp(const std::tm& local, Separators s) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d%c%02d%c%02d %02d%c%02d%c%02d", local.tm_year + 1900,
                s.date, local.tm_mon + 1, s.date, local.tm_mday, local.tm_hour, s.time,
                local.tm_min, s.time, local.tm_sec);
  return text;
}

char SeparatorOfPattern(std::string_view pattern, char fallback) {
  // Skip to the end of the first conversion (a "%" with its optional modifier and letter).
  std::size_t i = pattern.find('%');
  if (i == std::string_view::npos) return fallback;
  i += 1;
  while (i < pattern.size() && (pattern[i] == 'E' || pattern[i] == 'O' || pattern[i] == '-' ||
                                pattern[i] == '_' || pattern[i] == '0' || pattern[i] == '^' ||
                                pattern[i] == '#')) {
    ++i;
  }
  if (i >= pattern.size()) return fallback;
  const std::size_t start = i + 1;
  const std::size_t next = pattern.find('%', start);
  if (next == std::string_view::npos || next - start != 1) return fallback;
  return pattern[start];
}

}  // namespace nivra::dialogue
