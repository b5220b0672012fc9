#pragma once

#include <cstddef>
#include <string_view>

namespace nivra::platform::win32 {

// The raw command line without the program name, read the way Windows itself reads the name:
// a name that begins with a double quote runs to the next double quote (which is dropped too),
// any other name runs up to the first blank (codes 1 to 32). The rest, blanks included, is left
// to the argument splitter. For the code page's line and for the wide one alike.
template <typename Char>
constexpr std::basic_string_view<Char> SkipProgramNameOf(std::basic_string_view<Char> raw) {
  constexpr Char kQuote = '"';
  std::size_t end = 0;
  if (!raw.empty() && raw.front() == kQuote) {
    end = raw.find(kQuote, 1);
    end = end == std::basic_string_view<Char>::npos ? raw.size() : end + 1;
  } else {
    while (end < raw.size() && !(raw[end] >= 1 && raw[end] <= 32)) ++end;
  }
  return raw.substr(end);
}
constexpr std::string_view SkipProgramName(std::string_view raw) { return SkipProgramNameOf(raw); }
constexpr std::wstring_view SkipProgramName(std::wstring_view raw) {
  return SkipProgramNameOf(raw);
}

}  // namespace nivra::platform::win32
