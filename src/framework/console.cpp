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
      console_windows_(true),
      direct_{platform::WritesNeverWait(platform::StandardStream::kOutput),
              platform::WritesNeverWait(platform::StandardStream::kError)},
      error_terminal_(platform::IsTerminal(platform::StandardStream::kError)) {}

Console::Console(Clock& clock, OutputQueue::Sink sink, std::size_t limit_bytes,
                 DirectStreams direct)
    : clock_(clock),
      sink_(std::move(sink)),
      limit_bytes_(limit_bytes),
      console_windows_(false),
      direct_(direct) {}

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
  if (released_) return;
  ClearStatusLocked();
  if (!ShowOnConsole(platform::StandardStream::kOutput, line)) WriteOut(line);
}

void Console::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (released_) return;
  ClearStatusLocked();
  WriteOut(bytes);
}

void Console::ErrorLine(std::string_view utf8_message) {
  // A console window shows the UTF-16 of the message; a file or a pipe gets its bytes in the
  // console's encoding.
  std::string utf8_line(utf8_message);
  utf8_line.append(kLineEnd);
  std::string line = platform::ToConsoleEncoding(utf8_message);
  line.append(kLineEnd);
  std::lock_guard lock(mutex_);
  if (released_) return;
  ClearStatusLocked();
  if (!ShowOnConsole(platform::StandardStream::kError, utf8_line)) WriteErr(line);
}

bool Console::ErrorIsTerminal() const {
  std::lock_guard lock(mutex_);
  return error_terminal_;
}

bool Console::ShowStatus(std::string_view ascii) {
  std::lock_guard lock(mutex_);
  if (released_ || !error_terminal_ || ascii.empty() || ascii == status_) return false;
  // Blanks over what a longer line before left behind.
  std::string piece = "\r";
  piece.append(ascii);
  if (status_.size() > ascii.size()) piece.append(status_.size() - ascii.size(), ' ');
  StatusLocked(piece);
  status_.assign(ascii);
  return true;
}

void Console::ClearStatus() {
  std::lock_guard lock(mutex_);
  ClearStatusLocked();
}

void Console::ClearStatusLocked() {
  if (status_.empty()) return;
  std::string piece = "\r";
  piece.append(status_.size(), ' ');
  piece.append("\r");
  status_.clear();
  StatusLocked(piece);
}

void Console::StatusLocked(const std::string& piece) {
  // ASCII: the same bytes for a terminal and, as text, for a console window.
  if (!ShowOnConsole(platform::StandardStream::kError, piece)) WriteErr(piece);
}

void Console::SetErrorTerminal(bool terminal) {
  std::lock_guard lock(mutex_);
  error_terminal_ = terminal;
}

void Console::Release() {
  OutputQueue* queue = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (released_) return;
    ClearStatusLocked();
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
  const bool direct =
      !console_text &&
      (stream == platform::StandardStream::kOutput ? direct_.output : direct_.error);
  // Every piece comes through here under mutex_, so an idle queue stays idle until the piece
  // is written: it cannot overtake one queued before it.
  if (direct && (!queue_ || queue_->Idle())) {
    sink_({stream, false, std::string(text)});
    return;
  }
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
