#include "framework/text.hpp"

#include <algorithm>

namespace nivra {

namespace {

constexpr std::size_t kDigitScanLimit = 80;

}  // namespace

std::string ExtractDigits(std::string_view text) {
  std::string digits;
  const std::size_t end = std::min(text.size(), kDigitScanLimit);
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (c == '\0' || c == '\r') break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

std::string Argument(const std::vector<std::string>& args, std::size_t n) {
  if (n == 0 || n > args.size()) return {};
  return args[n - 1];
}

}  // namespace nivra
