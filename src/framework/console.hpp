#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/output_queue.hpp"
#include "platform/clock.hpp"
#include "platform/system.hpp"

namespace nivra {

// The streams a console writes at once on the caller's thread while nothing is queued ahead.
struct ConsoleDirectStreams {
  bool output = false;
  bool error = false;
};

// Console output. A printed line is its text followed by CR LF and goes to the console in one
// piece, in the order printed. Writing never fails towards the caller and never waits for the
// reader: a stream whose reader can stop taking bytes (a pipe, a terminal, a console window) has
// its lines queued for a writer thread of their own (OutputQueue), started with the first such
// line, so a reader who stops reading cannot hold the event loop, the watchdog or the port. A
// stream whose writes never wait for a reader (a file, /dev/null: `platform::WritesNeverWait`)
// is written at once on the caller's thread, unless queued pieces are still ahead of it. A line
// that cannot be written is lost. Safe to use from any thread; a line is never torn by another
// thread's line.
class Console {
 public:
  // How long the end of the run waits for queued output while the reader takes none of it.
  static constexpr std::uint32_t kReleaseStallMs = 5000;

  // Writes to the process's standard output and error.
  Console();
  using DirectStreams = ConsoleDirectStreams;
  // Writes through `sink` instead, on the writer thread except for the `direct` streams, timing
  // the wait at Release on `clock`; nothing is shown on a console window. For tests.
  Console(Clock& clock, OutputQueue::Sink sink,
          std::size_t limit_bytes = OutputQueue::kDefaultLimit, DirectStreams direct = {});
  virtual ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Text plus CR LF on standard output (the lines are ASCII).
  void PrintLine(std::string_view text);
  // Bytes exactly as given on standard output, no line end.
  void Write(std::string_view bytes);
  // An error message (UTF-8 in the source) as one line on standard error, converted to the
  // console's encoding.
  void ErrorLine(std::string_view utf8_message);
  // Detaches from the console: nothing printed afterwards reaches it. What was printed before
  // goes out first: Release waits until the reader has taken it, giving up once the reader has
  // taken nothing for kReleaseStallMs (the rest is lost then). When lines were dropped because
  // the reader did not keep up, one line on standard error says how many bytes.
  void Release();
  bool Released() const;

  // The status line: one line of ASCII on standard error, redrawn in place, for a person who
  // watches a long step. Only when standard error is a terminal (a console window on Windows);
  // elsewhere it writes nothing at all, so a file or pipe gets exactly the lines above. The line
  // is cleared (carriage return, blanks, carriage return) before any other text goes to
  // standard output or error, and at Release. ShowStatus writes only when the text differs from
  // the line shown; true when it wrote.
  bool ErrorIsTerminal() const;
  bool ShowStatus(std::string_view ascii);
  void ClearStatus();

 protected:
  // Raw byte sinks; the default ones queue the bytes for the process's standard output and
  // error. Tests replace them to record, synchronously. Called with the console's lock held.
  virtual void WriteOut(std::string_view bytes);
  virtual void WriteErr(std::string_view bytes);
  // Shows a line (UTF-8) when the stream is a console window that takes text rather than bytes
  // (Windows); false when the line must go to WriteOut or WriteErr as bytes. Tests that record
  // replace it. Called with the console's lock held.
  virtual bool ShowOnConsole(platform::StandardStream stream, std::string_view utf8_line);
  // Detaches the process from its console; tests replace it so that the test process keeps
  // its output.
  virtual void Detach();
  // Whether standard error takes the status line; tests set it to stand for a terminal.
  void SetErrorTerminal(bool terminal);

 private:
  // Writes a piece of the status line; caller holds mutex_.
  void StatusLocked(const std::string& piece);
  void ClearStatusLocked();

  // The writer, started with the first piece queued; caller holds mutex_.
  OutputQueue& Queue();
  // Writes a piece at once when its stream is direct and nothing is queued ahead of it, else
  // queues it; caller holds mutex_.
  void Queue(platform::StandardStream stream, bool console_text, std::string_view text);

  Clock& clock_;
  const OutputQueue::Sink sink_;
  const std::size_t limit_bytes_;
  const bool console_windows_;  // lines may go to a console window as text
  const DirectStreams direct_;
  mutable std::mutex mutex_;
  bool released_ = false;
  bool error_terminal_ = false;
  std::string status_;  // the status line as shown; empty when none is
  std::unique_ptr<OutputQueue> queue_;
};

}  // namespace nivra
