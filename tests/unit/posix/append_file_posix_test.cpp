// The trace file on POSIX systems: what it refuses to open in the trace's place (without
// waiting for anyone, and without touching what a link names), and a record that does not fit
// whole, which leaves no part of itself behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "platform/append_file.hpp"
#include "support/temp_folder.hpp"

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

struct InPlaceCase {
  const char* name;
  // Puts something at `path` in `folder`; may leave a descriptor to close in `keep`.
  std::function<void(TempFolder& folder, const std::string& path, int& keep)> make;
  std::string reason;
  friend void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }
};

class AppendFileInPlace : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(AppendFileInPlace, IsRefusedAtOnceAndLeftAsItIs) {
  const InPlaceCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder.File("run.trace");
  const std::string target = folder.File("passwd");
  testing::WriteBytes(target, "root:x:0:0::/root:/bin/sh\n");
  int keep = -1;
  c.make(folder, path, keep);

  std::string reason;
  auto opening = std::async(std::launch::async, [&] { return OpenAppendFile(path, reason); });
  if (opening.wait_for(10s) != std::future_status::ready) {
    // Blocked in a FIFO: its other end is opened so that the call comes back.
    const int release = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    opening.wait();
    if (release >= 0) ::close(release);
    if (keep >= 0) ::close(keep);
    FAIL() << "opening waited for the other end";
  }
  EXPECT_FALSE(opening.get()) << "opened";
  EXPECT_EQ(reason, c.reason);
  EXPECT_EQ(testing::ReadBytes(target), "root:x:0:0::/root:/bin/sh\n") << "the link's target";
  EXPECT_FALSE(std::filesystem::exists(folder.File("new"))) << "a link to nothing made a file";
  if (keep >= 0) {
    char byte = 0;
    EXPECT_LE(::read(keep, &byte, 1), 0) << "nothing went to the reader";
    ::close(keep);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendFileInPlace,
    ::testing::Values(
        InPlaceCase{"LinkToAFile",
                    [](TempFolder& folder, const std::string& path, int&) {
                      ASSERT_EQ(::symlink(folder.File("passwd").c_str(), path.c_str()), 0);
                    },
                    kAppendFileIsLink},
        InPlaceCase{"LinkToNothing",
                    [](TempFolder& folder, const std::string& path, int&) {
                      ASSERT_EQ(::symlink(folder.File("new").c_str(), path.c_str()), 0);
                    },
                    kAppendFileIsLink},
        InPlaceCase{"FifoWithoutAReader",
                    [](TempFolder&, const std::string& path, int&) {
                      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                    },
                    kAppendFileNotRegular},
        InPlaceCase{"FifoWithAReader",
                    [](TempFolder&, const std::string& path, int& keep) {
                      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                      keep = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
                      ASSERT_GE(keep, 0);
                    },
                    kAppendFileNotRegular}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppendFileInPlace, LinkedFolderOnTheWayIsTheUsersChoice) {
  // Only the file itself is never a link: a folder on its path may be one.
  TempFolder folder;
  ASSERT_TRUE(std::filesystem::create_directory(folder.File("real")));
  ASSERT_EQ(::symlink(folder.File("real").c_str(), folder.File("logs").c_str()), 0);
  std::string reason;
  auto file = OpenAppendFile(folder.File("logs/run.trace"), reason);
  ASSERT_TRUE(file) << reason;
  EXPECT_TRUE(file->Append("one\n", reason)) << reason;
  file.reset();
  EXPECT_EQ(testing::ReadBytes(folder.File("real/run.trace")), "one\n");
}

// A file size limit for this process, as a full disk would set one; given back at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Past the limit the system sends SIGXFSZ, whose default ends the process: ignored, the
    // write fails with EFBIG instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    armed_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool armed() const { return armed_; }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool armed_ = false;
};

TEST(AppendFileFull, RecordThatDoesNotFitLeavesNothingAndSaysWhy) {
  TempFolder folder;
  const std::string path = folder.File("run.trace");
  std::string reason;
  auto file = OpenAppendFile(path, reason);
  ASSERT_TRUE(file) << reason;
  {
    FileSizeLimit limit(20);
    ASSERT_TRUE(limit.armed());
    EXPECT_TRUE(file->Append("first record\n", reason)) << reason;   // 13 bytes
    EXPECT_FALSE(file->Append("second record\n", reason));           // 7 of 14 would fit
    EXPECT_EQ(reason, std::strerror(EFBIG));
    EXPECT_EQ(testing::ReadBytes(path), "first record\n") << "the cut part is taken back";
    reason.clear();
    EXPECT_TRUE(file->Append("third\n", reason)) << reason;  // fits whole
  }
  EXPECT_EQ(testing::ReadBytes(path), "first record\nthird\n");
}

}  // namespace
}  // namespace nivra::platform
