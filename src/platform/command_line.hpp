#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The program's arguments, read the same way on every system.
namespace nivra::platform {

// Longest argument that the command line keeps; longer ones are cut to this many bytes.
inline constexpr std::size_t kMaxArgumentLength = 256;

// Splits the raw text after the program name into arguments, the Windows way: runs of
// characters 1..32 separate arguments, a double quote opens a quoted stretch up to the next
// one (quotes dropped), two double quotes where an argument would begin are skipped, and each
// argument is cut to kMaxArgumentLength bytes. Never yields an empty argument.
std::vector<std::string> SplitCommandLine(std::string_view raw);
// The same rules over wide text (the system's UTF-16 command line): the cut counts UTF-16 units
// and never keeps half of a surrogate pair.
std::vector<std::wstring> SplitCommandLine(std::wstring_view raw);

// The program's arguments (without the program name), each at most kMaxArgumentLength bytes,
// none empty. POSIX: argv with empty arguments dropped. Windows: the raw command line through
// SplitCommandLine.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// The same arguments as UTF-8 text, one for each of CommandLineArguments, for the arguments
// that name files. POSIX: the arguments as they are (a path is bytes). Windows: the wide command
// line through the same splitter, so that a name outside the system's code page still names
// its file; should the wide line split otherwise than the code page's, each argument's code
// page text, converted.
std::vector<std::string> CommandLineFileNames(int argc, char** argv);

}  // namespace nivra::platform
