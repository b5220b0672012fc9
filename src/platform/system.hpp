#pragma once

#include <string>
#include <string_view>

// The running program and its console. One definition per platform (platform/posix,
// platform/win32).
namespace nivra::platform {

// Full path of the running executable.
std::string ExecutablePath();

// True when `byte` is the first byte of a double-byte character in the system's code page
// (always false on POSIX, where no second byte can look like '\\', '/', ':' or '.').
bool IsLeadByte(unsigned char byte);

// Converts a UTF-8 message to the console's encoding.
std::string ToConsoleEncoding(std::string_view utf8);

// Text in the system's own 8-bit encoding (a path, a file name: the ANSI code page on Windows)
// as UTF-8, so that it can go into a message. Every message stays UTF-8 until the console
// converts it; a path put in unconverted would be taken apart on the way.
std::string SystemTextToUtf8(std::string_view text);

// Makes standard output and error carry bytes unchanged (no CR LF translation). POSIX: a closed
// standard descriptor (0, 1 or 2) is opened on /dev/null first, so that no file or port the
// program opens later can take its number. Windows: a missing standard handle stays missing;
// what would go to it is lost.
void PrepareConsole();
// Detaches from the console (Windows: FreeConsole).
void ReleaseConsole();

}  // namespace nivra::platform
