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

// The first line of standard input without its line end (LF, or CR LF), at most `limit` bytes
// of it; nothing when standard input ends or fails before the first byte. Reads no further
// than the line end.
std::optional<std::string> StandardInputLine(std::size_t limit);

// The value of an environment variable that names a file, as a path the file functions take
// (UTF-8 on Windows, whatever the ANSI code page; the bytes as they are on POSIX); nothing when
// it is not set.
std::optional<std::string> EnvironmentPath(const char* name);

// The process's id, which tells runs apart in a shared file.
std::uint32_t CurrentProcessId();

}  // namespace nivra::platform
