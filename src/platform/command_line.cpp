// The Windows way of splitting a command line, portable: the Win32 backend reads its arguments
// with it, and the tests run it on every system.
#include "platform/command_line.hpp"

#include <algorithm>

namespace nivra::platform {

namespace {

// Characters 1..32 separate arguments; code 0 ends the command line.
bool IsSeparator(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code >= 1 && code <= 32;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view raw) {
  // The command line ends at its first NUL, as the system hands it over.
  raw = raw.substr(0, std::min(raw.size(), raw.find('\0')));
  std::vector<std::string> args;
  std::size_t pos = 0;
  const auto at = [&](std::size_t i) { return i < raw.size() ? raw[i] : '\0'; };
  for (;;) {
    // Skip separators and any "" pairs standing where an argument would begin.
    for (;;) {
      while (pos < raw.size() && IsSeparator(raw[pos])) ++pos;
      if (at(pos) == '"' && at(pos + 1) == '"') {
        pos += 2;
      } else {
        break;
      }
    }
    if (pos >= raw.size()) break;

    std::string arg;
    while (pos < raw.size() && !IsSeparator(raw[pos])) {
      if (raw[pos] == '"') {
        ++pos;
        while (pos < raw.size() && raw[pos] != '"') arg.push_back(raw[pos++]);
        if (pos < raw.size()) ++pos;  // the closing quote
      } else {
        arg.push_back(raw[pos++]);
      }
    }
    // A lone quote at the very end opens an empty stretch: it names nothing.
    if (arg.empty()) continue;
    if (arg.size() > kMaxArgumentLength) arg.resize(kMaxArgumentLength);
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace nivra::platform
