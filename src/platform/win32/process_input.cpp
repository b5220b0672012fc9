// What a run takes from its process on Windows.

#include "platform/process_input.hpp"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/code_page.hpp"

namespace nivra::platform {

std::optional<std::string> EnvironmentVariable(const char* name) {
  // In the ANSI code page, like the arguments the value stands in for.
  const DWORD size = ::GetEnvironmentVariableA(name, nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<char> buffer(size);
  const DWORD length = ::GetEnvironmentVariableA(name, buffer.data(), size);
  if (length == 0 || length >= size) return std::string();
  return std::string(buffer.data(), length);
}

std::optional<std::string> StandardInputLine(std::size_t limit) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::nullopt;
  // One byte at a time: whatever follows the line stays for whoever reads next.
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    DWORD read = 0;
    if (!::ReadFile(input, &c, 1, &read, nullptr) || read == 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > limit) line.resize(limit);
  return line;
}

std::uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

std::optional<std::string> EnvironmentPath(const char* name) {
  // Read wide: a path outside the ANSI code page must name the same file.
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buffer(size);
  const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), size);
  if (length == 0 || length >= size) return std::string();
  return win32::Utf8OfUtf16(std::wstring_view(buffer.data(), length));
}

}  // namespace nivra::platform
