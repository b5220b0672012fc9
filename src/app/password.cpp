#include "app/password.hpp"

namespace nivra {

PasswordMissing::PasswordMissing(bool variable_empty)
    : std::runtime_error(std::string("No password: the password argument is \"-\", but ") +
                         kPasswordVariable + (variable_empty ? " is empty" : " is not set") +
                         " and standard input holds no line") {}

std::string DialoguePassword(const std::string& argument, const PasswordSources& sources) {
  if (argument != kPasswordFromOutside) return argument;
  std::optional<std::string> password;
  if (sources.environment) password = sources.environment(kPasswordVariable);
  // Set but empty is told apart from not set: the two are fixed in different places.
  const bool variable_empty = password && password->empty();
  if ((!password || password->empty()) && sources.input_line) {
    password = sources.input_line(kPasswordLimit);
  }
  if (!password || password->empty()) throw PasswordMissing(variable_empty);
  if (password->size() > kPasswordLimit) password->resize(kPasswordLimit);
  return *password;
}

}  // namespace nivra
