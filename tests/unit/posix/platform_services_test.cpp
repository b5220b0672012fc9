#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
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
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return status != 0; }));
  }
  EXPECT_EQ(status, 143);
}

}  // namespace
}  // namespace nivra::platform
