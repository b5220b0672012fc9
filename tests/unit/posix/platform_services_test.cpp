/*
 * Checks three platform calls: a file lookup that ignores letter case, the wording for failed port
 * opens, and the interrupt watch. The interrupt tests send real signals to their own process and
 * wait on a condition variable until the callback has stored a status. Since a second request ends
 * the process, that case runs in a death-test child whose exit code carries the verdict.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/files.hpp"
#include "platform/interrupts.hpp"
#include "platform/serial_errors.hpp"
#include "support/temp_folder.hpp"

namespace nivra::platform {
namespace {

using testing::TempFolder;
using testing::WriteBytes;

TEST(FindFileIgnoringCase, ExactNameFirstThenAnyCase) {
  TempFolder folder;
  std::filesystem::create_directory(folder.Path() / "Scripts");
  WriteBytes(folder.File("Scripts/Run.txt"), "x");
  WriteBytes(folder.File("exact.TXT"), "x");
  const std::string base = folder.Path().string() + "/";
  EXPECT_EQ(FindFileIgnoringCase(base + "exact.TXT"), base + "exact.TXT");
  EXPECT_EQ(FindFileIgnoringCase(base + "EXACT.TXT"), base + "exact.TXT");
  // Folder names are matched without regard to case as well, and the result carries the spelling
  // found on disk.
  EXPECT_EQ(FindFileIgnoringCase(base + "SCRIPTS/RUN.TXT"), base + "Scripts/Run.txt");
  EXPECT_EQ(FindFileIgnoringCase(base + "NONE.TXT"), base + "NONE.TXT") << "left as given";
}

TEST(OpenErrorReason, NamesWhatTheUserCanDo) {
  EXPECT_EQ(OpenErrorReason(2), "no such device");
  EXPECT_EQ(OpenErrorReason(32), "busy - held by another program");
  EXPECT_NE(OpenErrorReason(5).find("dialout"), std::string::npos);
  EXPECT_EQ(OpenErrorReason(1), "not a serial port");
}

TEST(WatchInterrupts, TerminationReachesTheCallbackWithItsStatus) {
  std::mutex mutex;
  std::condition_variable changed;
  // Zero means that the callback has not run yet, so the wait below can tell by it.
  int status = 0;
  {
    auto watch = WatchInterrupts([&](int s) {
      {
        std::lock_guard lock(mutex);
        status = s;
      }
      changed.notify_all();
    });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    std::unique_lock lock(mutex);
    // The predicate also covers a callback that ran before the wait began, so an early
    // notification is not lost.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return status != 0; }));
  }
  // 128 plus the signal number: SIGTERM is 15, which gives 143.
  EXPECT_EQ(status, 143);
}

// In a child process: the first request reaches the callback with its status, the second ends
// the process at once with that status (exit 1 or 2 tell which of the two did not happen).
void TwoRequests(int signal_number, int status) {
  std::mutex mutex;
  std::condition_variable changed;
  int reported = 0;
  auto watch = WatchInterrupts([&](int s) {
    {
      std::lock_guard lock(mutex);
      reported = s;
    }
    changed.notify_all();
  });
  ::kill(::getpid(), signal_number);
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return reported != 0; });
    // A wait that times out leaves reported at 0 and so ends here too.
    if (reported != status) std::_Exit(1);
  }
  ::kill(::getpid(), signal_number);
  std::unique_lock lock(mutex);
  changed.wait_for(lock, std::chrono::seconds(10), [] { return false; });
  std::_Exit(2);
}

struct RequestCase {
  const char* name;
  int signal_number;
  int status;
};

class SecondRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(SecondRequest, EndsTheProcessAtOnceWithTheStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const RequestCase& c = GetParam();
  // ExitedWithCode wants a normal exit: a child killed by the signal itself would fail, even
  // though a shell shows the same number for it.
  EXPECT_EXIT(TwoRequests(c.signal_number, c.status), ::testing::ExitedWithCode(c.status), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondRequest,
                         ::testing::Values(RequestCase{"Interrupt", SIGINT, 130},
                                           RequestCase{"Termination", SIGTERM, 143},
                                           RequestCase{"HangUp", SIGHUP, 129}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nivra::platform
