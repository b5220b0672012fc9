#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/files.hpp"
#include "platform/process_input.hpp"

namespace nivra {

// A password argument of "-" keeps the password off the command line, where every user of the
// machine can read it: it comes from this environment variable, or from standard input.
inline constexpr char kPasswordVariable[] = "NIVRA_PASSWORD";
inline constexpr char kPasswordFromOutside[] = "-";
// A service manager hands the password to a service as a credential: a file of this name in the
// folder that CREDENTIALS_DIRECTORY names (systemd's LoadCredential=), which only the service can
// read. The password never has to pass through the service's environment.
inline constexpr char kCredentialsVariable[] = "CREDENTIALS_DIRECTORY";
inline constexpr char kPasswordCredential[] = "nivra.password";
// As long as an argument may be.
inline constexpr std::size_t kPasswordLimit = 256;

// Where a "-" password comes from.
struct PasswordSources {
  std::function<std::optional<std::string>(const char* name)> environment;
  // Reads the first line of standard input, at most `limit` bytes of text.
  std::function<platform::InputLine(std::size_t limit)> input_line;
  // Reads the credential file (platform::ReadRegularFile); without it no credential is looked for.
  std::function<platform::FileRead(const std::string& path, std::size_t limit, std::string& bytes)>
      read_file = nullptr;
};

// Neither the variable, the credential nor standard input gave a password. The message says
// whether the variable was not set or set but empty, whether standard input held no line or a
// first line that is empty, and, when CREDENTIALS_DIRECTORY is set, that it holds no credential
// of the password's name.
class PasswordMissing : public std::runtime_error {
 public:
  explicit PasswordMissing(bool variable_empty, bool empty_line = false,
                           bool credential_folder = false);
};

// Standard input or the credential gave no password that can be used: a line too long, a line
// that holds a NUL byte (which would go out as it stands, and no typed password holds), none
// before the watchdog, an empty credential, or a read that failed. The message says which.
class PasswordUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An interrupt request came while standard input was read: the run ends as the request says.
class PasswordInterrupted : public std::runtime_error {
 public:
  PasswordInterrupted() : std::runtime_error("Interrupted while the password was read") {}
};

// The password of a dialogue run: the argument as it stands, or for "-" the variable
// NIVRA_PASSWORD when it is set and not empty (cut to 256 bytes, as an argument would be), else
// the credential $CREDENTIALS_DIRECTORY/nivra.password when that file exists, else the first
// line of standard input. Of the credential and of standard input the first line counts,
// without its line end and the blanks and tabs at its end. Raises PasswordMissing when none
// holds a password (an empty line is none), and PasswordUnreadable for a line longer than 256
// bytes or holding a NUL byte, none before `wait_seconds` (the watchdog's time), an empty
// credential or a read that failed. Standard input is read only when the variable and the
// credential give nothing.
std::string DialoguePassword(const std::string& argument, const PasswordSources& sources,
                             std::int32_t wait_seconds = 0);

}  // namespace nivra
