// Files that are not what their names promise: a FIFO or a device where the program expects a
// script or its error log (nothing may wait for another program to open the other end), and list
// files that the user has set up as links or with permissions of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>

#include "dialogue/script.hpp"
#include "platform/files.hpp"
#include "support/single_file_mount_posix.hpp"
#include "support/temp_folder.hpp"
#include "support/unprivileged_posix.hpp"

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
  ReturnsWithoutWaiting(fifo, [&] { EXPECT_FALSE(AppendLine(fifo, "entry\r\n", "#header\r\n")); });
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST_F(FifoInPlace, LogEntryIsLostWithAReaderToo) {
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ReturnsWithoutWaiting(fifo, [&] { EXPECT_FALSE(AppendLine(fifo, "entry\r\n", "#header\r\n")); });
  char buffer[16];
  EXPECT_LT(::read(reader, buffer, sizeof buffer), 1) << "the entry went into the FIFO";
  ::close(reader);
}

TEST(DeviceInPlace, IsNotReadAsAFile) {
  std::string bytes;
  EXPECT_EQ(ReadRegularFile("/dev/null", 100, bytes), FileRead::kNotRegular);
  EXPECT_EQ(ReadRegularFile("/dev/zero", 100, bytes), FileRead::kNotRegular);
}

// ---- the list file's replacement keeps what the user set up ----------------------------------

namespace fs = std::filesystem;
using testing::ReadBytes;
using testing::WriteBytes;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

class ListFile : public ::testing::Test {
 protected:
  TempFolder folder;
  const std::string list = folder.File("blist.txt");
};

// blist.txt -> lists/bl.txt: the list lands where the link leads, and the link stays a link.
TEST_F(ListFile, SymbolicLinkStaysAndItsTargetGetsTheList) {
  fs::create_directory(folder.Path() / "lists");
  const std::string target = folder.File("lists/bl.txt");
  WriteBytes(target, "the earlier list\r\n");
  fs::create_symlink("lists/bl.txt", list);
  EXPECT_EQ(ReplaceFile(list, "B01\r\n"), "");
  EXPECT_TRUE(fs::is_symlink(list));
  EXPECT_EQ(ReadBytes(target), "B01\r\n");
  EXPECT_EQ(folder.Entries(), (std::set<std::string>{"blist.txt", "lists"}));
  EXPECT_EQ(fs::directory_iterator(folder.Path() / "lists")->path().filename(), "bl.txt");
}

TEST_F(ListFile, KeepsItsPermissions) {
  for (const mode_t mode : {0600, 0640, 0664}) {
    WriteBytes(list, "the earlier list\r\n");
    ASSERT_EQ(::chmod(list.c_str(), mode), 0);
    EXPECT_EQ(ReplaceFile(list, "B01\r\n"), "");
    EXPECT_EQ(ModeOf(list), mode) << std::oct << mode;
    EXPECT_EQ(ReadBytes(list), "B01\r\n");
  }
}

// As the settings file: a file without any write bit is write-protected, for root too.
TEST_F(ListFile, WithoutAWriteBitIsLeftAsItIs) {
  WriteBytes(list, "the earlier list\r\n");
  ASSERT_EQ(::chmod(list.c_str(), 0444), 0);
  EXPECT_EQ(ReplaceFile(list, "B01\r\n"), "Permission denied");
  EXPECT_EQ(ReadBytes(list), "the earlier list\r\n");
  EXPECT_EQ(ModeOf(list), 0444u);
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"blist.txt"});
}

TEST_F(ListFile, KeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file owned by another user needs root to set up";
  const testing::User other = testing::UnprivilegedUser();
  WriteBytes(list, "the earlier list\r\n");
  ASSERT_EQ(::chown(list.c_str(), other.uid, other.gid), 0);
  ASSERT_EQ(::chmod(list.c_str(), 0640), 0);
  EXPECT_EQ(ReplaceFile(list, "B01\r\n"), "");
  struct stat info {};
  ASSERT_EQ(::stat(list.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, other.uid);
  EXPECT_EQ(info.st_gid, other.gid);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadBytes(list), "B01\r\n");
}

// A file the writer may write but could not give a new file's owner to: written in place.
TEST_F(ListFile, SharedFileOfAnotherOwnerIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file owned by another user needs root to set up";
  WriteBytes(list, "the earlier list, longer than the new one\r\n");
  ASSERT_EQ(::chmod(list.c_str(), 0666), 0);  // root's, writable by everyone
  struct stat info {};
  ASSERT_EQ(::stat(list.c_str(), &info), 0);
  const ino_t before = info.st_ino;
  testing::GiveToUnprivilegedUser(folder.Path());
  EXPECT_TRUE(testing::RunUnprivileged([&] { EXPECT_EQ(ReplaceFile(list, "B01\r\n"), ""); }));
  ASSERT_EQ(::stat(list.c_str(), &info), 0);
  EXPECT_EQ(info.st_ino, before) << "replaced by a file of the writer's own";
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(ReadBytes(list), "B01\r\n");
}

TEST_F(ListFile, DanglingLinkAndFifoAreRefusedAndStay) {
  fs::create_symlink("gone.txt", list);
  EXPECT_NE(ReplaceFile(list, "B01\r\n"), "");
  EXPECT_TRUE(fs::is_symlink(list));
  fs::remove(list);
  ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
  ReturnsWithoutWaiting(list,
                        [&] { EXPECT_EQ(ReplaceFile(list, "B01\r\n"), "not a regular file"); });
  EXPECT_TRUE(fs::is_fifo(list));
}

// ---- a list written as it arrives ---------------------------------------------------------------

// Until it is committed the old list stays whole and no other name shows in the folder; an
// uncommitted one leaves nothing behind.
TEST_F(ListFile, WrittenInPiecesReplacesTheOldOneOnlyWhenCommitted) {
  WriteBytes(list, "the earlier list\r\n");
  {
    FileReplacement next(list);
    next.Write("Clear\r\n");
    next.Write("B01\r\n");
    EXPECT_EQ(ReadBytes(list), "the earlier list\r\n");
    EXPECT_EQ(folder.Entries(), std::set<std::string>{"blist.txt"});
  }
  EXPECT_EQ(ReadBytes(list), "the earlier list\r\n");
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"blist.txt"});

  FileReplacement next(list);
  next.Write("Clear\r\n");
  next.Write("");
  next.Write("End\r\n");
  EXPECT_EQ(next.Commit(), "");
  EXPECT_EQ(ReadBytes(list), "Clear\r\nEnd\r\n");
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"blist.txt"});
}

// The rules of a whole replacement hold for one written in pieces: a link stays and its target
// gets the list, permissions stay, a write-protected file and a dangling link are refused.
TEST_F(ListFile, WrittenInPiecesFollowsTheReplacementRules) {
  fs::create_directory(folder.Path() / "lists");
  const std::string target = folder.File("lists/bl.txt");
  WriteBytes(target, "the earlier list\r\n");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fs::create_symlink("lists/bl.txt", list);
  {
    FileReplacement next(list);
    next.Write("B01\r\n");
    EXPECT_EQ(next.Commit(), "");
  }
  EXPECT_TRUE(fs::is_symlink(list));
  EXPECT_EQ(ReadBytes(target), "B01\r\n");
  EXPECT_EQ(ModeOf(target), 0640u);

  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  {
    FileReplacement next(list);
    next.Write("B02\r\n");
    EXPECT_EQ(next.Commit(), "Permission denied");
  }
  EXPECT_EQ(ReadBytes(target), "B01\r\n");

  fs::remove(list);
  fs::create_symlink("gone.txt", list);
  FileReplacement next(list);
  next.Write("B03\r\n");
  EXPECT_EQ(next.Commit(), "the symbolic link leads to no file");
  EXPECT_TRUE(fs::is_symlink(list));
}

// A list file mounted on its own (containers do this) cannot be renamed over: a list written as
// it arrives goes into that file in place, whole, and the mount stays.
TEST_F(ListFile, WrittenInPiecesOnASingleFileMountIsWrittenInPlace) {
  const std::string source = folder.File("source.txt");
  WriteBytes(source, "the earlier list, longer than the new one is in its first line\r\n");
  WriteBytes(list, "");
  std::string expected = "Clear\r\n";
  const std::string piece(64 * 1024, 'b');
  for (int i = 0; i < 5; ++i) expected += piece + "\r\n";
  expected += "End\r\n";
  enum : int { kWritten = 0, kCommitFailed = 1, kMountLost = 2 };
  const int status = testing::RunWithFileMounted(source, list, [&] {
    FileReplacement next(list);
    for (std::size_t at = 0; at < expected.size(); at += 1000) {
      next.Write(std::string_view(expected).substr(at, 1000));
    }
    if (!next.Commit().empty()) return int{kCommitFailed};
    return ReadBytes(list) == ReadBytes(source) ? int{kWritten} : int{kMountLost};
  });
  if (status == testing::kNoMountNamespace) GTEST_SKIP() << "no mount namespace allowed here";
  EXPECT_EQ(status, kWritten) << "1: the commit failed, 2: the mount was replaced";
  EXPECT_EQ(ReadBytes(source), expected);
  EXPECT_EQ(folder.Entries(), (std::set<std::string>{"blist.txt", "source.txt"}));
}

TEST(FileReplacementErrors, AFolderThatIsNotThereIsReportedAtTheCommit) {
  TempFolder folder;
  FileReplacement next(folder.File("missing/blist.txt"));
  next.Write("x");
  EXPECT_EQ(next.Commit(), "No such file or directory");
  EXPECT_TRUE(folder.Entries().empty());
}

}  // namespace
}  // namespace nivra::platform
