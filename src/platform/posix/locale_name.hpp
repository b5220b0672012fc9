#pragma once

#include <cstring>

namespace nivra::platform::posix {

// True when the environment's locale for a category is the C locale or its UTF-8 twin:
// `lc_all` (LC_ALL), `category` (LC_CTYPE, LC_TIME...) and `lang` (LANG) as the environment holds
// them, null when unset; the first one set and not empty names it, and none names "C". Both
// answer every question this program asks of a locale as the built-in "C" does (ASCII
// classes, messages passed through, "/" and ":" in dates and times), so loading them from disk
// (an alias table, the locale's files: most of a short run's start) is skipped.
inline bool NamesTheCLocale(const char* lc_all, const char* category, const char* lang) {
  const char* name = "C";
  for (const char* candidate : {lc_all, category, lang}) {
    if (candidate != nullptr && *candidate != '\0') {
      name = candidate;
      break;
    }
  }
  for (const char* c_name : {"C", "POSIX", "C.UTF-8", "C.utf8"}) {
    if (std::strcmp(name, c_name) == 0) return true;
  }
  return false;
}

}  // namespace nivra::platform::posix
