#include "framework/console.hpp"

#include <cstdio>
#include <utility>

namespace nivra {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

void WriteToStandardStream(const OutputQueue::Piece& piece) {
  if (piece.console_text) {
    platform::WriteConsoleText(piece.stream, piece.text);
  } else {
    platform::WriteStandard(piece.stream, piece.text);
  }
}

}  // namespace

Console::Console()
    : clock_(platform::SystemClock()),
      sink_(&WriteToStandardStream),
      limit_bytes_(OutputQueue::kDefaultLimit),
      console_windows_(true) {}

Console::Console(Clock& clock, OutputQueue::Sink sink, std::size_t limit_bytes)
    : clock_(clock), sink_(std::move(sink)), limit_bytes_(limit_bytes), console_windows_(false) {}

Console::~Console() {
  // Lines printed after the run's end without a Release (an error that ended start-up) still
  // get their chance to go out, within the same bound.
  if (queue_) queue_->Drain(clock_, kReleaseStallMs);
}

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
  OutputQueue* queue = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    queue = queue_.get();
  }
  // Nothing is queued from here on, and the writer lives until this object goes: the wait needs
  // no lock, so a thread that prints meanwhile finds the console released at once.
  if (queue != nullptr) {
    if (const std::uint64_t dropped = queue->DroppedBytes(); dropped > 0) {
      queue->Push(
          {platform::StandardStream::kError, false,
           platform::ToConsoleEncoding("Console output was lost: " + std::to_string(dropped) +
                                       " bytes were dropped because the reader did not keep up") +
               std::string(kLineEnd)},
          /*beyond_limit=*/true);
    }
    queue->Drain(clock_, kReleaseStallMs);
  }
  Detach();
}

bool Console::Released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

OutputQueue& Console::Queue() {
  if (!queue_) queue_ = std::make_unique<OutputQueue>(sink_, limit_bytes_);
  return *queue_;
}

void Console::Queue(platform::StandardStream stream, bool console_text, std::string_view text) {
  Queue().Push({stream, console_text, std::string(text)});
}

void Console::WriteOut(std::string_view bytes) {
  Queue(platform::StandardStream::kOutput, false, bytes);
}
void Console::WriteErr(std::string_view bytes) {
  Queue(platform::StandardStream::kError, false, bytes);
}
bool Console::ShowOnConsole(platform::StandardStream stream, std::string_view utf8_line) {
  if (!console_windows_ || !platform::IsConsoleWindow(stream)) return false;
  Queue(stream, true, utf8_line);
  return true;
}
void Console::Detach() {
  std::fflush(stdout);
  std::fflush(stderr);
  platform::ReleaseConsole();
}

}  // namespace nivra
