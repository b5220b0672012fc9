// The tests' modem-line library, loaded here on its own and called directly: what a program that
// preloads it sees on a pseudo-terminal.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/posix/unique_fd.hpp"
#include "pty/pty_device.hpp"

namespace nivra::testing {
namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

class ModemLinesPreload : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("NIVRA_MODEM_LINES");
    // RTLD_LOCAL keeps the library's ioctl out of the program's symbol lookup: `::ioctl` stays the
    // system's, and only calls through `ioctl_` reach the library.
    library_ = ::dlopen(NIVRA_MODEM_LINES_PRELOAD, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    ioctl_ = reinterpret_cast<IoctlFunction>(::dlsym(library_, "ioctl"));
    ASSERT_NE(ioctl_, nullptr);
    slave_.reset(::open(device_.path().c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(slave_.valid());
  }
  void TearDown() override {
    ::unsetenv("NIVRA_MODEM_LINES");
    // TearDown runs even when SetUp stopped at a failed dlopen, hence the null check.
    if (library_ != nullptr) ::dlclose(library_);
  }

  // EXPECT, since ASSERT cannot be used in a function that returns a value; a request that fails
  // without writing `bits` yields -1, which matches no expected set of lines.
  int Lines() {
    int bits = -1;
    EXPECT_EQ(ioctl_(slave_.get(), TIOCMGET, &bits), 0);
    return bits;
  }

  PtyDevice device_;
  platform::posix::UniqueFd slave_;
  void* library_ = nullptr;
  IoctlFunction ioctl_ = nullptr;
};

TEST_F(ModemLinesPreload, APseudoTerminalRefusesTheModemStatusOnItsOwn) {
  // What the library is for: without it the request fails.
  int bits = 0;
  EXPECT_NE(::ioctl(slave_.get(), TIOCMGET, &bits), 0);
}

TEST_F(ModemLinesPreload, ReportsTheInputLinesUpAndTheOutputLinesAsLastSet) {
  EXPECT_EQ(Lines(), TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_DTR | TIOCM_RTS);

  int dtr = TIOCM_DTR;
  EXPECT_EQ(ioctl_(slave_.get(), TIOCMBIC, &dtr), 0);
  EXPECT_EQ(Lines(), TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RTS);

  int set = TIOCM_DTR | TIOCM_CTS;  // an input line cannot be set from this side
  // TIOCMSET replaces all the output lines, where TIOCMBIC and TIOCMBIS touch just the bits given.
  // RTS was up and is not in `set`, so it drops; DTR comes back; CTS is up as an input line, not
  // because it was asked for.
  EXPECT_EQ(ioctl_(slave_.get(), TIOCMSET, &set), 0);
  EXPECT_EQ(Lines(), TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_DTR);

  int rts = TIOCM_RTS;
  EXPECT_EQ(ioctl_(slave_.get(), TIOCMBIS, &rts), 0);
  EXPECT_EQ(Lines(), TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_DTR | TIOCM_RTS);
}

TEST_F(ModemLinesPreload, TheEnvironmentChoosesTheInputLines) {
  ::setenv("NIVRA_MODEM_LINES", "0x20", 1);  // TIOCM_CTS alone
  // The variable is set after SetUp loaded the library, so this passes only if it is read later
  // than at load time. The mask leaves out DTR and RTS, which the variable does not choose; DSR
  // and CAR must be gone.
  EXPECT_EQ(Lines() & ~(TIOCM_DTR | TIOCM_RTS), TIOCM_CTS);
}

TEST_F(ModemLinesPreload, LeavesOtherDescriptorsAndRequestsToTheSystem) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  platform::posix::UniqueFd read_end(pipe_ends[0]);
  platform::posix::UniqueFd write_end(pipe_ends[1]);
  int bits = 0;
  EXPECT_NE(ioctl_(read_end.get(), TIOCMGET, &bits), 0) << "a pipe is no serial port";

  int waiting = -1;
  device_.Send("abc");
  pollfd readable{slave_.get(), POLLIN, 0};
  // Waits for the bytes to cross to the slave side; FIONREAD asked too early could count fewer
  // than the 3 of "abc".
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  ASSERT_EQ(ioctl_(slave_.get(), FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 3);
}

}  // namespace
}  // namespace nivra::testing
