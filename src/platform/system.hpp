#pragma once

#include <string>
#include <string_view>

// The running program and its console. One definition per platform (platform/posix,
// platform/win32).
namespace nivra::platform {

// Full path of the running executable. Paths inside the program are UTF-8 on Windows (the
// platform converts them to UTF-16 for the system's wide-character functions) and bytes on
// POSIX.
std::string ExecutablePath();

// True when `byte` is the first byte of a double-byte character in the system's code page
// (always false on POSIX, where no second byte can look like '\\', '/', ':' or '.').
bool IsLeadByte(unsigned char byte);

// Converts a UTF-8 message to the encoding that a file or pipe on standard output or error gets
// (POSIX: the locale's character set; Windows: the console's code page, or the ANSI code page
// when the process has no console).
std::string ToConsoleEncoding(std::string_view utf8);

enum class StandardStream { kOutput, kError };

// Writes bytes unchanged to standard output or error, whole and at once (POSIX: write() on the
// descriptor, never through the C library's stream, whose lock a write blocked on a full pipe
// would hold; Windows: one WriteFile on the standard handle, whatever it is). Blocks while the
// reader takes nothing. What cannot be written is lost.
void WriteStandard(StandardStream stream, std::string_view bytes);

// True when a write to standard output or error finishes without waiting for anyone to read it:
// the stream is a file on a disk or a device that takes everything (POSIX: a regular file, a
// block device, /dev/null; Windows: a disk file), or it is missing. False for a pipe, a socket, a
// terminal or a console window, whose reader can stop taking bytes. Asks without writing.
bool WritesNeverWait(StandardStream stream);

// True when standard output or error is a console window that takes text (Windows); always
// false on POSIX. Asks without writing, so it never blocks.
bool IsConsoleWindow(StandardStream stream);

// True when standard output or error is shown to a person as it is written (POSIX: a terminal;
// Windows: a console window), so that a line may be redrawn in place; false for a file, a pipe
// or a missing stream. Asks without writing, so it never blocks.
bool IsTerminal(StandardStream stream);

// Shows UTF-8 text on standard output or error when that is a console window (Windows:
// WriteConsoleW from UTF-16, so that the text shows right whatever the console's code page).
// False when the stream is no console (a file, a pipe; always on POSIX, where a terminal reads
// the bytes): the caller then writes bytes.
bool WriteConsoleText(StandardStream stream, std::string_view utf8);

// Text in the system's own 8-bit encoding (a command-line argument, a C runtime message: the
// ANSI code page on Windows) as UTF-8, so that it can be a path or go into a message. Every message
// stays UTF-8 until the console converts it; a path put in unconverted would be taken apart on the
// way.
std::string SystemTextToUtf8(std::string_view text);

// The other way: UTF-8 text as the system's own 8-bit text, as an argument would arrive (the ANSI
// code page on Windows, "?" for a character it lacks; on POSIX the bytes as they are).
std::string Utf8ToSystemText(std::string_view utf8);

// Makes standard output and error carry bytes unchanged (no CR LF translation). POSIX: a closed
// standard descriptor (0, 1 or 2) is opened on /dev/null first, so that no file or port the
// program opens later can take its number. Windows: a missing standard handle stays missing;
// what would go to it is lost.
void PrepareConsole();
// Detaches from the console (Windows: FreeConsole).
void ReleaseConsole();

}  // namespace nivra::platform
