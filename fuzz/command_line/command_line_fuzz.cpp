// The Windows command line: arbitrary bytes through the splitter, and argument lists through the
// quoting rules and back.
//
// Properties:
// - no argument is empty, none is longer than the limit, none holds a double quote or a zero
//   byte (the splitter consumes every quote and the line ends at its first zero byte);
// - arguments joined with the quoting rules (an argument that holds a separator goes between
//   double quotes) and split again come back the same, both for what the splitter made of the
//   input and for the input read as a list of zero-separated arguments;
// - the program name in front, quoted or plain, never changes the arguments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "platform/command_line.hpp"
#include "platform/win32/command_line.hpp"

namespace {

bool IsSeparator(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code >= 1 && code <= 32;
}

std::string Quote(const std::string& argument) {
  for (const char c : argument) {
    if (IsSeparator(c)) return "\"" + argument + "\"";
  }
  return argument;
}

std::string Join(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line.push_back(' ');
    line.append(Quote(argument));
  }
  return line;
}

// The input read as arguments separated by zero bytes; quotes cannot be written inside an
// argument, so they are left out, and so are arguments that end up empty.
std::vector<std::string> ArgumentList(std::string_view input) {
  std::vector<std::string> arguments;
  std::string current;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      if (!current.empty()) arguments.push_back(std::move(current));
      current.clear();
    } else if (input[i] != '"') {
      current.push_back(input[i]);
    }
  }
  return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> split = nivra::platform::SplitCommandLine(input);
  for (const std::string& argument : split) {
    NIVRA_FUZZ_CHECK(!argument.empty(), "no empty argument");
    NIVRA_FUZZ_CHECK(argument.size() <= nivra::platform::kMaxArgumentLength, "arguments are cut");
    NIVRA_FUZZ_CHECK(argument.find('"') == std::string::npos, "quotes are consumed");
    NIVRA_FUZZ_CHECK(argument.find('\0') == std::string::npos, "the line ends at a zero byte");
  }
  NIVRA_FUZZ_CHECK(nivra::platform::SplitCommandLine(Join(split)) == split, "split, join, split");

  // The program name never takes an argument's text, whether quoted or plain.
  const std::string quoted_name = "\"C:\\Program Files\\nivra\\nivra.exe\"";
  const std::string line_with_name = quoted_name + std::string(input);
  NIVRA_FUZZ_CHECK(nivra::platform::SplitCommandLine(nivra::platform::win32::SkipProgramName(
                       line_with_name)) == split,
                   "quoted program name");
  const std::string plain_line = "nivra.exe " + std::string(input);
  NIVRA_FUZZ_CHECK(
      nivra::platform::SplitCommandLine(nivra::platform::win32::SkipProgramName(plain_line)) == split,
      "plain program name");

  std::vector<std::string> expected = ArgumentList(input);
  for (std::string& argument : expected) {
    if (argument.size() > nivra::platform::kMaxArgumentLength) argument.resize(nivra::platform::kMaxArgumentLength);
  }
  NIVRA_FUZZ_CHECK(nivra::platform::SplitCommandLine(Join(ArgumentList(input))) == expected,
                   "join, split");
  return 0;
}
