// The portable part of the regional settings.
#include "platform/locale.hpp"

namespace nivra::platform {

char SeparatorOfPattern(std::string_view pattern, char fallback) {
  // Skip to the end of the first conversion (a "%" with its optional modifier and letter).
  std::size_t i = pattern.find('%');
  if (i == std::string_view::npos) return fallback;
  i += 1;
  while (i < pattern.size() &&
         (pattern[i] == 'E' || pattern[i] == 'O' || pattern[i] == '-' || pattern[i] == '_' ||
          pattern[i] == '0' || pattern[i] == '^' || pattern[i] == '#')) {
    ++i;
  }
  if (i >= pattern.size()) return fallback;
  const std::size_t start = i + 1;
  const std::size_t next = pattern.find('%', start);
  if (next == std::string_view::npos || next - start != 1) return fallback;
  return pattern[start];
}

int UtcOffsetMinutes(const std::tm& local, const std::tm& utc) {
  // The two readings are less than a day apart: a different day is the one before or after,
  // also across the end of a year.
  int days = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  return ((days * 24 + local.tm_hour - utc.tm_hour) * 60) + local.tm_min - utc.tm_min;
}

}  // namespace nivra::platform
