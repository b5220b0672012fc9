// The program with nobody reading its standard output: a script piped into `head -1`, a log
// reader that went away. The lines are lost; the work and the exit status are not.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace nivra {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::ReadBytes;
using testing::Stream;
using testing::TempFolder;

struct Outcome {
  std::optional<int> status;  // exit status, or 128 + signal number; none when it hung
  std::string err;
};

// Runs `exe INI` in `folder` with standard output a pipe whose reading end is already closed.
// The child starts with SIGPIPE at its default action, whatever the test runner has set.
Outcome RunIniIntoClosedPipe(const fs::path& exe, const fs::path& folder) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  ::close(out_pipe[0]);  // nobody will ever read what the program prints
  testing::ProcessOptions options;
  options.args = {"INI"};
  options.directory = folder;
  options.out = Stream::Descriptor(out_pipe[1]);
  Child run(exe, options);
  ::close(out_pipe[1]);
  Outcome outcome;
  // The run ends by itself within the watchdog's minute; a hang is cut off at three.
  outcome.status = run.Wait(std::chrono::minutes(3));
  outcome.err = run.Err();
  return outcome;
}

TEST(ClosedOutput, IniStillWritesTheSettingsFileAndEndsNormally) {
  TempFolder folder;
  const fs::path exe = folder.Path() / "nivra";
  fs::copy_file(NIVRA_EXE, exe);
  const Outcome run = RunIniIntoClosedPipe(exe, folder.Path());
  EXPECT_EQ(run.status, 0) << "128 + 13 is death by SIGPIPE";
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadBytes(folder.File("nivra.Ini")),
            "[SYSTEM]\r\nloop=2\r\nwait=3\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\nbps=9600\r\n");
}

}  // namespace
}  // namespace nivra
