#include "framework/console.hpp"

#include <cstdio>

namespace nivra {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

void Console::PrintLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + kLineEnd.size());
  line.append(text).append(kLineEnd);
  std::lock_guard lock(mutex_);
  if (!released_ && !ShowOnConsole(platform::StandardStream::kOutput, line)) WriteOut(line);
}

void Console::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!released_) WriteOut(bytes);
}

void Console::ErrorLine(std::string_view utf8_message) {
  // A console window shows the UTF-16 of the message; a file or a pipe gets its bytes in the
  // console's encoding.
  std::string utf8_line(utf8_message);
  utf8_line.append(kLineEnd);
  std::string line = platform::ToConsoleEncoding(utf8_message);
  line.append(kLineEnd);
  std::lock_guard lock(mutex_);
  if (!released_ && !ShowOnConsole(platform::StandardStream::kError, utf8_line)) WriteErr(line);
}

void Console::Release() {
  std::lock_guard lock(mutex_);
  if (released_) return;
  released_ = true;
  Detach();
}

bool Console::Released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

void Console::WriteOut(std::string_view bytes) {
  platform::WriteStandard(platform::StandardStream::kOutput, bytes);
}
void Console::WriteErr(std::string_view bytes) {
  platform::WriteStandard(platform::StandardStream::kError, bytes);
}
bool Console::ShowOnConsole(platform::StandardStream stream, std::string_view utf8_line) {
  return platform::WriteConsoleText(stream, utf8_line);
}
void Console::Detach() {
  std::fflush(stdout);
  std::fflush(stderr);
  platform::ReleaseConsole();
}

}  // namespace nivra
