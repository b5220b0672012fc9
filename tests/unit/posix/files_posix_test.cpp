// Files that are not what their names promise: a FIFO or a device where the program expects a
// script or its error log. Nothing may wait for another program to open the other end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include "dialogue/script.hpp"
#include "platform/files.hpp"
#include "support/temp_folder.hpp"

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// Runs `call` on a thread of its own. When it has not returned within the deadline it is
// blocked in the FIFO: the other end is opened (both ways) so that it comes back, then closed so
// that a reader sees the end of the data, and the test fails.
void ReturnsWithoutWaiting(const std::string& fifo, const std::function<void()>& call) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(5s) == std::future_status::ready) return done.get();
  const int release = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  done.wait_for(1s);
  if (release >= 0) ::close(release);
  done.wait();
  FAIL() << "the call waited for the other end of the FIFO";
}

class FifoInPlace : public ::testing::Test {
 protected:
  FifoInPlace() { EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }
  TempFolder folder;
  const std::string fifo = folder.File("NIGHT.TXT");
};

TEST_F(FifoInPlace, ScriptIsRefusedAsAFileThatCannotBeOpened) {
  ReturnsWithoutWaiting(fifo, [&] {
    try {
      dialogue::ReadScriptFile(fifo, "NIGHT.TXT");
      ADD_FAILURE() << "a FIFO was loaded as a script";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "ﾌｧｲﾙ NIGHT.TXT は開けません");
    }
  });
}

TEST_F(FifoInPlace, ReadingIsRefusedWithAWriterToo) {
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "A\r\n", 3), 3);
  ReturnsWithoutWaiting(fifo, [&] {
    std::string bytes;
    EXPECT_EQ(ReadRegularFile(fifo, 100, bytes), FileRead::kNotRegular);
    EXPECT_EQ(bytes, "");
  });
  ::close(writer);
}

// The log's rule: an entry that cannot be written is lost, and the run goes on.
TEST_F(FifoInPlace, LogEntryIsLostWithoutAReader) {
  ReturnsWithoutWaiting(fifo, [&] {
    EXPECT_FALSE(AppendLine(fifo, "entry\r\n", "#header\r\n"));
  });
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST_F(FifoInPlace, LogEntryIsLostWithAReaderToo) {
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ReturnsWithoutWaiting(fifo, [&] {
    EXPECT_FALSE(AppendLine(fifo, "entry\r\n", "#header\r\n"));
  });
  char buffer[16];
  EXPECT_LT(::read(reader, buffer, sizeof buffer), 1) << "the entry went into the FIFO";
  ::close(reader);
}

TEST(DeviceInPlace, IsNotReadAsAFile) {
  std::string bytes;
  EXPECT_EQ(ReadRegularFile("/dev/null", 100, bytes), FileRead::kNotRegular);
  EXPECT_EQ(ReadRegularFile("/dev/zero", 100, bytes), FileRead::kNotRegular);
}

}  // namespace
}  // namespace nivra::platform
