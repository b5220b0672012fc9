#pragma once

#include <cstddef>
#include <string_view>

namespace nivra::platform::win32 {

// The raw command line without the program name, read the way Windows itself reads the name:
// a name that begins with a double quote runs to the next double quote (which is dropped too),
// any other name runs up to the first blank (codes 1 to 32). The rest, blanks included, is left
// to the argument splitter.
constexpr std::string_view SkipProgramName(std::string_view raw) {
  std::size_t end = 0;
  if (!raw.empty() && raw.front() == '"') {
    end = raw.find('"', 1);
    end = end == std::string_view::npos ? raw.size() : end + 1;
  } else {
    while (end < raw.size() && !(raw[end] >= 1 && raw[end] <= 32)) ++end;
  }
  return raw.substr(end);
}

}  // namespace nivra::platform::win32
