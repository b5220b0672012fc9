#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nivra {

// The decimal digits among the first 80 characters of `text`, stopping early at a carriage
// return or a character with code 0.
std::string ExtractDigits(std::string_view text);

// Argument n (from 1) of a list, or empty text when it is not there.
std::string Argument(const std::vector<std::string>& args, std::size_t n);

}  // namespace nivra
