#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// What a run takes from its process besides the command line. One definition per platform
// (platform/posix, platform/win32).
namespace nivra::platform {

// The value of an environment variable; nothing when it is not set.
std::optional<std::string> EnvironmentVariable(const char* name);

// How a read of the password line from standard input ended.
enum class InputLineEnd {
  kLine,         // a line came (maybe empty), or the input ended after some bytes
  kNothing,      // standard input ended or is missing before its first byte
  kTooLong,      // more than `limit` bytes of text before the line end
  kTimedOut,     // no line end before the deadline
  kInterrupted,  // an interrupt request came while waiting
  kFailed,       // standard input could not be read (`problem` says why)
};
struct InputLine {
  InputLineEnd end = InputLineEnd::kNothing;
  std::string text;  // the system's text (see LineText in platform/input_line.hpp)
  std::string problem;
};

// The first line of standard input (see LineAssembler and LineText in platform/input_line.hpp),
// at most `limit` bytes of text; reads no further than the line end. Waits at most `wait_ms`
// for it, whatever standard input is (a terminal nobody types in, a pipe nobody writes), and no
// longer than until an interrupt request beyond the first `requests_seen` (see
// InterruptRequestCount). At a terminal (POSIX: standard input a terminal; Windows: a console)
// it shows "Password: " there and reads without echo, the terminal's modes restored on every
// way out, a line end written after the line.
InputLine StandardInputLine(std::size_t limit, std::uint32_t wait_ms, std::uint64_t requests_seen);

// The value of an environment variable that names a file, as a path the file functions take
// (UTF-8 on Windows, whatever the ANSI code page; the bytes as they are on POSIX); nothing when
// it is not set.
std::optional<std::string> EnvironmentPath(const char* name);

// The process's id, which tells runs apart in a shared file.
std::uint32_t CurrentProcessId();

}  // namespace nivra::platform
