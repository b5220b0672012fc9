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
bool IsSeparator(wchar_t c) { return c >= 1 && c <= 32; }

// The cut to kMaxArgumentLength units; a wide argument never keeps half of a surrogate pair.
void Cut(std::string& arg) {
  if (arg.size() > kMaxArgumentLength) arg.resize(kMaxArgumentLength);
}
void Cut(std::wstring& arg) {
  if (arg.size() <= kMaxArgumentLength) return;
  arg.resize(kMaxArgumentLength);
  if (arg.back() >= 0xD800 && arg.back() <= 0xDBFF) arg.pop_back();
}

template <typename Char>
std::vector<std::basic_string<Char>> Split(std::basic_string_view<Char> raw) {
  using Text = std::basic_string<Char>;
  constexpr Char kQuote = '"';
  // The command line ends at its first NUL, as the system hands it over.
  raw = raw.substr(0, std::min(raw.size(), raw.find(Char{0})));
  std::vector<Text> args;
  std::size_t pos = 0;
  const auto at = [&](std::size_t i) { return i < raw.size() ? raw[i] : Char{0}; };
  for (;;) {
    // Skip separators and any "" pairs standing where an argument would begin.
    for (;;) {
      while (pos < raw.size() && IsSeparator(raw[pos])) ++pos;
      if (at(pos) == kQuote && at(pos + 1) == kQuote) {
        pos += 2;
      } else {
        break;
      }
    }
    if (pos >= raw.size()) break;

    Text arg;
    while (pos < raw.size() && !IsSeparator(raw[pos])) {
      if (raw[pos] == kQuote) {
        ++pos;
        while (pos < raw.size() && raw[pos] != kQuote) arg.push_back(raw[pos++]);
        if (pos < raw.size()) ++pos;  // the closing quote
      } else {
        arg.push_back(raw[pos++]);
      }
    }
    // A lone quote at the very end opens an empty stretch: it names nothing.
    if (arg.empty()) continue;
    Cut(arg);
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view raw) { return Split(raw); }

std::vector<std::wstring> SplitCommandLine(std::wstring_view raw) { return Split(raw); }

}  // namespace nivra::platform
