// What a run takes from its process on Windows.

#include "platform/process_input.hpp"

#include <windows.h>

#include <vector>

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

}  // namespace nivra::platform
