#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nivra {

// Longest argument that the command line keeps; longer ones are cut to this many bytes.
inline constexpr std::size_t kMaxArgumentLength = 256;

// The decimal digits among the first 80 characters of `text`, stopping early at a carriage
// return or a character with code 0.
std::string ExtractDigits(std::string_view text);

// Splits the raw text after the program name into arguments, the Windows way: runs of
// characters 1..32 separate arguments, a double quote opens a quoted stretch up to the next
// one (quotes dropped), two double quotes where an argument would begin are skipped, and each
// argument is cut to kMaxArgumentLength bytes. Never yields an empty argument.
std::vector<std::string> SplitCommandLine(std::string_view raw);

// Argument n (from 1) of a list, or empty text when it is not there.
std::string Argument(const std::vector<std::string>& args, std::size_t n);

}  // namespace nivra
