#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/system.hpp"

namespace nivra {

// Console output. A printed line is its text followed by CR LF and reaches the console at
// once, in one write. Writing never fails towards the caller: a line that cannot be written is
// lost. Safe to use from any thread; a line is never torn by another thread's line.
class Console {
 public:
  virtual ~Console() = default;

  // Text plus CR LF on standard output (the lines are ASCII).
  void PrintLine(std::string_view text);
  // Bytes exactly as given on standard output, no line end.
  void Write(std::string_view bytes);
  // An error message (UTF-8 in the source) as one line on standard error, converted to the
  // console's encoding.
  void ErrorLine(std::string_view utf8_message);
  // Detaches from the console: nothing printed afterwards reaches it.
  void Release();
  bool Released() const;

 protected:
  // Raw byte sinks; the default ones write to the process's standard output and error, each
  // call in one piece and at once. Tests replace them to record. Called with the console's lock
  // held.
  virtual void WriteOut(std::string_view bytes);
  virtual void WriteErr(std::string_view bytes);
  // Shows a line (UTF-8) when the stream is a console window that takes text rather than bytes
  // (Windows); false when the line must go to WriteOut or WriteErr as bytes. Tests that record
  // replace it. Called with the console's lock held.
  virtual bool ShowOnConsole(platform::StandardStream stream, std::string_view utf8_line);
  // Detaches the process from its console; tests replace it so that the test process keeps
  // its output.
  virtual void Detach();

 private:
  mutable std::mutex mutex_;
  bool released_ = false;
};

}  // namespace nivra
