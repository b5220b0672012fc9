// Where the password of a dialogue run comes from.
#include "app/password.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nivra {
namespace {

struct PasswordCase {
  const char* name;
  std::string argument;
  std::optional<std::string> variable;
  std::optional<std::string> input;  // the line read; nothing: the read ended with `input_end`
  std::optional<std::string> password;  // nothing: PasswordMissing or PasswordUnreadable,
                                        // whose message is `says`
  bool reads_input;
  const char* says = "";
  platform::InputLineEnd input_end = platform::InputLineEnd::kNothing;
  friend void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }
};

class PasswordSource : public ::testing::TestWithParam<PasswordCase> {};

TEST(PasswordSource, AnInterruptWhileReadingIsNoMissingPassword) {
  const PasswordSources sources{[](const char*) { return std::nullopt; }, [](std::size_t) {
                                  return platform::InputLine{platform::InputLineEnd::kInterrupted,
                                                             "", ""};
                                }};
  EXPECT_THROW(DialoguePassword("-", sources, 60), PasswordInterrupted);
}

TEST_P(PasswordSource, ArgumentVariableOrStandardInput) {
  const PasswordCase& c = GetParam();
  bool read_input = false;
  std::string asked_for;
  const PasswordSources sources{[&](const char* name) {
                                  asked_for = name;
                                  return c.variable;
                                },
                                [&](std::size_t limit) {
                                  EXPECT_EQ(limit, 256u);
                                  read_input = true;
                                  if (c.input) return platform::InputLine{platform::InputLineEnd::kLine, *c.input, ""};
                                  return platform::InputLine{c.input_end, "", "Input/output error"};
                                }};
  if (c.password) {
    EXPECT_EQ(DialoguePassword(c.argument, sources, 60), *c.password);
  } else {
    try {
      DialoguePassword(c.argument, sources, 60);
      ADD_FAILURE() << "no password error";
    } catch (const PasswordMissing& missing) {
      EXPECT_STREQ(missing.what(), c.says);
      EXPECT_EQ(c.input_end, platform::InputLineEnd::kNothing);
    } catch (const PasswordUnreadable& unreadable) {
      EXPECT_STREQ(unreadable.what(), c.says);
      EXPECT_NE(c.input_end, platform::InputLineEnd::kNothing);
    }
  }
  EXPECT_EQ(read_input, c.reads_input);
  EXPECT_EQ(asked_for, c.argument == "-" ? "NIVRA_PASSWORD" : "");
}

const std::string k300(300, 'p');
constexpr char kNotSet[] =
    "No password: the password argument is \"-\", but NIVRA_PASSWORD is not set and standard "
    "input holds no line";
constexpr char kEmptyFirstLine[] =
    "No password: the password argument is \"-\", but NIVRA_PASSWORD is not set and the first "
    "line of standard input is empty";
constexpr char kEmpty[] =
    "No password: the password argument is \"-\", but NIVRA_PASSWORD is empty and standard "
    "input holds no line";

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordSource,
    ::testing::Values(
        PasswordCase{"ArgumentAsItStands", "Secret", "env", "line", "Secret", false},
        PasswordCase{"DashesInsideAreNoRequest", "--", "env", "line", "--", false},
        PasswordCase{"VariableFirst", "-", "env", "line", "env", false},
        PasswordCase{"VariableMayBeADash", "-", "-", std::nullopt, "-", false},
        PasswordCase{"StandardInputWithoutVariable", "-", std::nullopt, "line", "line", true},
        PasswordCase{"EmptyVariableCountsAsUnset", "-", "", "line", "line", true},
        PasswordCase{"NeitherGivesOne", "-", std::nullopt, std::nullopt, std::nullopt, true,
                     kNotSet},
        PasswordCase{"AnEmptyLineIsNoPassword", "-", std::nullopt, "", std::nullopt, true,
                     kEmptyFirstLine},
        PasswordCase{"EmptyVariableIsToldFromUnset", "-", "", std::nullopt, std::nullopt, true,
                     kEmpty},
        PasswordCase{"EmptyVariableAndEmptyLine", "-", "", "", std::nullopt, true,
                     "No password: the password argument is \"-\", but NIVRA_PASSWORD is empty "
                     "and the first line of standard input is empty"},
        PasswordCase{"NulByteIsNeverSent", "-", std::nullopt,
                     std::string("12\0"
                                 "34",
                                 5),
                     std::nullopt, true, "No password: the line on standard input holds a NUL byte",
                     platform::InputLineEnd::kLine},
        PasswordCase{"CutToAnArgumentsLength", "-", k300, std::nullopt, k300.substr(0, 256), false},
        PasswordCase{"LineTooLong", "-", std::nullopt, std::nullopt, std::nullopt, true,
                     "No password: the line on standard input is longer than 256 bytes",
                     platform::InputLineEnd::kTooLong},
        PasswordCase{"NoLineBeforeTheWatchdog", "-", "", std::nullopt, std::nullopt, true,
                     "No password: standard input gave no line within the watchdog's 60 s",
                     platform::InputLineEnd::kTimedOut},
        PasswordCase{"ReadFailed", "-", std::nullopt, std::nullopt, std::nullopt, true,
                     "No password: standard input could not be read: Input/output error",
                     platform::InputLineEnd::kFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// The credential a service manager hands over: $CREDENTIALS_DIRECTORY/nivra.password, read after
// the variable and before standard input.
struct CredentialCase {
  const char* name;
  std::optional<std::string> variable;
  std::optional<std::string> folder;  // CREDENTIALS_DIRECTORY
  platform::FileRead read;            // what reading the credential gives
  std::string bytes;                  // the credential's bytes when read
  std::optional<std::string> password;  // nothing: the error `says`
  bool reads_credential;
  bool reads_input;
  const char* says = "";
  friend void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }
};

class PasswordCredential : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(PasswordCredential, AfterTheVariableBeforeStandardInput) {
  const CredentialCase& c = GetParam();
  bool read_input = false;
  std::string read_path;
  PasswordSources sources{[&](const char* name) -> std::optional<std::string> {
                            if (std::string(name) == "NIVRA_PASSWORD") return c.variable;
                            if (std::string(name) == "CREDENTIALS_DIRECTORY") return c.folder;
                            ADD_FAILURE() << "asked for " << name;
                            return std::nullopt;
                          },
                          [&](std::size_t) {
                            read_input = true;
                            return platform::InputLine{platform::InputLineEnd::kLine, "line", ""};
                          },
                          [&](const std::string& path, std::size_t limit, std::string& bytes) {
                            EXPECT_GE(limit, 258u);
                            read_path = path;
                            bytes = c.bytes;
                            return c.read;
                          }};
  if (c.password) {
    EXPECT_EQ(DialoguePassword("-", sources, 60), *c.password);
  } else {
    try {
      DialoguePassword("-", sources, 60);
      ADD_FAILURE() << "no password error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.says);
    }
  }
  EXPECT_EQ(read_path, c.reads_credential ? *c.folder + "/nivra.password" : "");
  EXPECT_EQ(read_input, c.reads_input);
}

constexpr char kCreds[] = "/run/credentials/nivra-bl@press7.service";
using platform::FileRead;

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordCredential,
    ::testing::Values(
        CredentialCase{"VariableFirst", "env", kCreds, FileRead::kRead, "cred\n", "env", false,
                       false},
        CredentialCase{"CredentialBeforeStandardInput", std::nullopt, kCreds, FileRead::kRead,
                       "cred", "cred", true, false},
        CredentialCase{"FirstLineWithoutItsEnd", "", kCreds, FileRead::kRead, "cred \t\r\nmore\n",
                       "cred", true, false},
        CredentialCase{"BlanksInsideStay", std::nullopt, kCreds, FileRead::kRead, " a b\n",
                       " a b", true, false},
        CredentialCase{"NoFolderNoCredential", std::nullopt, std::nullopt, FileRead::kRead, "cred",
                       "line", false, true},
        CredentialCase{"EmptyFolderVariableCountsAsUnset", std::nullopt, "", FileRead::kRead,
                       "cred", "line", false, true},
        CredentialCase{"FolderWithoutTheCredential", std::nullopt, kCreds, FileRead::kMissing, "",
                       "line", true, true},
        CredentialCase{"EmptyCredential", std::nullopt, kCreds, FileRead::kRead, "\n",
                       std::nullopt, true, false,
                       "No password: the credential CREDENTIALS_DIRECTORY/nivra.password is empty"},
        CredentialCase{"NulByte", std::nullopt, kCreds, FileRead::kRead, std::string("a\0b", 3),
                       std::nullopt, true, false,
                       "No password: the credential CREDENTIALS_DIRECTORY/nivra.password holds a "
                       "NUL byte"},
        CredentialCase{"LongerThanAnArgument", std::nullopt, kCreds, FileRead::kRead,
                       std::string(257, 'p') + "\n", std::nullopt, true, false,
                       "No password: the credential CREDENTIALS_DIRECTORY/nivra.password is longer "
                       "than 256 bytes"},
        CredentialCase{"Longest", std::nullopt, kCreds, FileRead::kRead,
                       std::string(256, 'p') + "\n", std::string(256, 'p'), true, false},
        CredentialCase{"AFolderInItsPlace", std::nullopt, kCreds, FileRead::kNotRegular, "",
                       std::nullopt, true, false,
                       "No password: the credential CREDENTIALS_DIRECTORY/nivra.password is not a "
                       "file"},
        CredentialCase{"Unreadable", std::nullopt, kCreds, FileRead::kFailed, "", std::nullopt,
                       true, false,
                       "No password: the credential CREDENTIALS_DIRECTORY/nivra.password could not "
                       "be read"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PasswordCredential, MissingNamesTheFolderThatHoldsNone) {
  const PasswordSources sources{
      [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "CREDENTIALS_DIRECTORY") return kCreds;
        return std::nullopt;
      },
      [](std::size_t) { return platform::InputLine{}; },
      [](const std::string&, std::size_t, std::string&) { return FileRead::kMissing; }};
  try {
    DialoguePassword("-", sources, 60);
    ADD_FAILURE() << "no password error";
  } catch (const PasswordMissing& missing) {
    EXPECT_STREQ(missing.what(),
                 "No password: the password argument is \"-\", but NIVRA_PASSWORD is not set, "
                 "CREDENTIALS_DIRECTORY holds no nivra.password, and standard input holds no line");
  }
}

}  // namespace
}  // namespace nivra
