// The program with nobody reading its standard output: a script piped into `head -1`, a log
// reader that went away. The lines are lost; the work and the exit status are not.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_folder.hpp"

namespace nivra {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;
using testing::TempFolder;

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string err;
};

// Runs `exe INI` in `folder` with standard output a pipe whose reading end is already closed.
// The child starts with SIGPIPE at its default action, whatever the test runner has set.
Outcome RunIniIntoClosedPipe(const fs::path& exe, const fs::path& folder) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  ::close(out_pipe[0]);  // nobody will ever read what the program prints
  const std::string program = exe.string();
  const std::string dir = folder.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), "INI", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome outcome;
  // The run ends by itself within the watchdog's minute; a hang is cut off at three.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fd{err_pipe[0], POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[1024];
    const ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.err.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) outcome.status = 128 + WTERMSIG(wstatus);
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
