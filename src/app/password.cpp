#include "app/password.hpp"

#include <utility>

namespace nivra {

PasswordMissing::PasswordMissing(bool variable_empty, bool empty_line, bool credential_folder)
    : std::runtime_error(std::string("No password: the password argument is \"-\", but ") +
                         kPasswordVariable + (variable_empty ? " is empty" : " is not set") +
                         (credential_folder ? std::string(", ") + kCredentialsVariable +
                                                  " holds no " + kPasswordCredential + ","
                                            : std::string()) +
                         (empty_line ? " and the first line of standard input is empty"
                                     : " and standard input holds no line")) {}

namespace {

// The credential's password: its first line, without the line end and the blanks and tabs at
// its end (`echo secret > file` writes a line end). Nothing when the folder holds no credential.
std::optional<std::string> CredentialPassword(const std::string& folder,
                                              const PasswordSources& sources) {
  const std::string name = std::string(kCredentialsVariable) + "/" + kPasswordCredential;
  std::string bytes;
  // Room for a line end and blanks after the longest password.
  constexpr std::size_t kCredentialLimit = 64 * 1024;
  switch (sources.read_file(folder + "/" + kPasswordCredential, kCredentialLimit, bytes)) {
    case platform::FileRead::kRead:
      break;
    case platform::FileRead::kMissing:
      return std::nullopt;
    case platform::FileRead::kNotRegular:
      throw PasswordUnreadable("No password: the credential " + name + " is not a file");
    case platform::FileRead::kTooLarge:
    case platform::FileRead::kFailed:
      throw PasswordUnreadable("No password: the credential " + name + " could not be read");
  }
  std::string line = bytes.substr(0, bytes.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.find('\0') != std::string::npos) {
    throw PasswordUnreadable("No password: the credential " + name + " holds a NUL byte");
  }
  if (line.empty()) throw PasswordUnreadable("No password: the credential " + name + " is empty");
  if (line.size() > kPasswordLimit) {
    throw PasswordUnreadable("No password: the credential " + name + " is longer than " +
                             std::to_string(kPasswordLimit) + " bytes");
  }
  return line;
}

}  // namespace

std::string DialoguePassword(const std::string& argument, const PasswordSources& sources,
                             std::int32_t wait_seconds) {
  if (argument != kPasswordFromOutside) return argument;
  std::optional<std::string> password;
  if (sources.environment) password = sources.environment(kPasswordVariable);
  // Set but empty is told apart from not set: the two are fixed in different places.
  const bool variable_empty = password && password->empty();
  bool empty_line = false;
  bool credential_folder = false;
  if ((!password || password->empty()) && sources.read_file && sources.environment) {
    const std::optional<std::string> folder = sources.environment(kCredentialsVariable);
    if (folder && !folder->empty()) {
      credential_folder = true;
      if (std::optional<std::string> credential = CredentialPassword(*folder, sources)) {
        return *credential;
      }
    }
  }
  if ((!password || password->empty()) && sources.input_line) {
    platform::InputLine line = sources.input_line(kPasswordLimit);
    switch (line.end) {
      case platform::InputLineEnd::kLine:
        if (line.text.find('\0') != std::string::npos) {
          throw PasswordUnreadable("No password: the line on standard input holds a NUL byte");
        }
        // Only the first line counts: a password on a later one is not taken.
        empty_line = line.text.empty();
        password = std::move(line.text);
        break;
      case platform::InputLineEnd::kNothing:
        break;
      case platform::InputLineEnd::kInterrupted:
        throw PasswordInterrupted();
      case platform::InputLineEnd::kTooLong:
        throw PasswordUnreadable("No password: the line on standard input is longer than " +
                                 std::to_string(kPasswordLimit) + " bytes");
      case platform::InputLineEnd::kTimedOut:
        throw PasswordUnreadable("No password: standard input gave no line within the watchdog's " +
                                 std::to_string(wait_seconds) + " s");
      case platform::InputLineEnd::kFailed:
        throw PasswordUnreadable("No password: standard input could not be read: " +
                                 line.problem);
    }
  }
  if (!password || password->empty()) throw PasswordMissing(variable_empty, empty_line, credential_folder);
  if (password->size() > kPasswordLimit) password->resize(kPasswordLimit);
  return *password;
}

}  // namespace nivra
