// A password of "-" from a service manager's credential: $CREDENTIALS_DIRECTORY/nivra.password,
// as systemd's LoadCredential= hands it to the template unit, read after NIVRA_PASSWORD and
// before standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/rig.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nivra::testing {
namespace {

struct CredentialRun {
  std::string credential;  // the file's bytes; not made when `make` is false
  bool make = true;
  std::string variable;  // NIVRA_PASSWORD; empty: not set
  std::string input;     // standard input's bytes
};

class Credential : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("LC_ALL", "C", 1); }

  ProcessResult Run(const CredentialRun& c) {
    const std::filesystem::path folder = creds_.Path() / "nivra-bl@press7.service";
    std::filesystem::create_directory(folder);
    if (c.make) WriteBytes((folder / "nivra.password").string(), c.credential);
    WriteBytes(rig_.dir().File("input"), c.input);
    ProcessOptions options;
    options.args = {"1", "-", "BL"};
    options.directory = rig_.dir().Path();
    options.environment = {"CREDENTIALS_DIRECTORY=" + folder.string(),
                           c.variable.empty() ? "NIVRA_PASSWORD"
                                              : "NIVRA_PASSWORD=" + c.variable};
    const int in = ::open(rig_.dir().File("input").c_str(), O_RDONLY | O_CLOEXEC);
    options.in = Stream::Descriptor(in);
    Child nivra(rig_.dir().Path() / "nivra", options);
    ::close(in);
    ProcessResult result;
    const std::optional<int> status = nivra.Wait(Rig::kRunLimit);
    result.status = status.value_or(-1);
    result.out = nivra.Out();
    result.err = nivra.Err();
    return result;
  }

  Rig rig_;
  TempFolder creds_;
};

TEST_F(Credential, TheCredentialComesBeforeStandardInput) {
  rig_.StartSimulator({"--password", "cr3d pw"});
  rig_.WriteSettings({});
  const ProcessResult run = Run({.credential = "cr3d pw\n", .input = "typed\n"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(rig_.Received(), "cr3d pwBL\r");
  EXPECT_EQ(run.err.find("cr3d"), std::string::npos) << run.err;
}

TEST_F(Credential, TheVariableComesFirst) {
  rig_.StartSimulator({"--password", "from-env"});
  rig_.WriteSettings({});
  const ProcessResult run = Run({.credential = "cr3d\n", .variable = "from-env"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(rig_.Received(), "from-envBL\r");
}

TEST_F(Credential, AnEmptyCredentialIsNoPassword) {
  rig_.StartSimulator({});
  // errorwait=0: the start-up failure ends the run at once, not at the watchdog.
  rig_.WriteSettings({.system_extra = "errorwait=0\r\n"});
  // Standard input is not asked: the credential the service manager gave is the one meant.
  const ProcessResult run = Run({.credential = "\n", .input = "0000\n"});
  EXPECT_EQ(run.status, 7) << run.err;
  EXPECT_NE(run.err.find("No password: the credential CREDENTIALS_DIRECTORY/nivra.password is "
                         "empty"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(rig_.Received(false), "") << "the port was opened";
}

TEST_F(Credential, AFolderWithoutItFallsBackToStandardInput) {
  rig_.StartSimulator({});
  rig_.WriteSettings({});
  const ProcessResult run = Run({.make = false, .input = "0000\n"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(rig_.Received(), "0000BL\r");
}

}  // namespace
}  // namespace nivra::testing
