#include "framework/console.hpp"

#include <cstdio>

#include "platform/system.hpp"

namespace nivra {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

void WriteStream(std::FILE* stream, std::string_view bytes) {
  // A console that has gone away loses the text; nothing to report it to.
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

}  // namespace

void Console::PrintLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + kLineEnd.size());
  line.append(text).append(kLineEnd);
  std::lock_guard lock(mutex_);
  if (!released_) WriteOut(line);
}

void Console::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!released_) WriteOut(bytes);
}

void Console::ErrorLine(std::string_view utf8_message) {
  std::string line = platform::ToConsoleEncoding(utf8_message);
  line.append(kLineEnd);
  std::lock_guard lock(mutex_);
  if (!released_) WriteErr(line);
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

void Console::WriteOut(std::string_view bytes) { WriteStream(stdout, bytes); }
void Console::WriteErr(std::string_view bytes) { WriteStream(stderr, bytes); }
void Console::Detach() {
  std::fflush(stdout);
  std::fflush(stderr);
  platform::ReleaseConsole();
}

}  // namespace nivra
