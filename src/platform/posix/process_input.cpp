// What a run takes from its process on POSIX systems.

#include "platform/process_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace nivra::platform {

std::optional<std::string> EnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> StandardInputLine(std::size_t limit) {
  // One byte at a time: whatever follows the line stays in the pipe for whoever reads next.
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > limit) line.resize(limit);
  return line;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> EnvironmentPath(const char* name) { return EnvironmentVariable(name); }

}  // namespace nivra::platform
