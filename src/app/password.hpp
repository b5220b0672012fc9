#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace nivra {

// A password argument of "-" keeps the password off the command line, where every user of the
// machine can read it: it comes from this environment variable, or from standard input.
inline constexpr char kPasswordVariable[] = "NIVRA_PASSWORD";
inline constexpr char kPasswordFromOutside[] = "-";
// As long as an argument may be.
inline constexpr std::size_t kPasswordLimit = 256;

// Where a "-" password comes from.
struct PasswordSources {
  std::function<std::optional<std::string>(const char* name)> environment;
  std::function<std::optional<std::string>(std::size_t limit)> input_line;
};

// Neither the variable nor standard input gave a password. The message says whether the
// variable was not set or set but empty.
class PasswordMissing : public std::runtime_error {
 public:
  explicit PasswordMissing(bool variable_empty);
};

// The password of a dialogue run: the argument as it stands, or for "-" the variable
// NIVRA_PASSWORD when it is set and not empty, else the first line of standard input without
// its line end; either cut to 256 bytes, as an argument would be. Raises PasswordMissing when
// neither holds a password (an empty line is none). Standard input is read only when the
// variable gives nothing.
std::string DialoguePassword(const std::string& argument, const PasswordSources& sources);

}  // namespace nivra
