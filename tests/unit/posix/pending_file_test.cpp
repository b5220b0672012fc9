// The next version of a file, written beside it: no name until it is complete, never wider
// permissions than asked, and no temporary file that outlives its writer.

#include "platform/posix/pending_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_folder.hpp"

namespace nivra {
namespace {

using platform::posix::PendingFile;
using platform::posix::PendingFileOptions;
using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

// A short write counts as failure too, so true means that a single call took the whole text.
bool WriteText(int fd, const std::string& text) {
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Tokens handed out in order; the last one repeats.
std::function<std::uint64_t()> Tokens(std::vector<std::uint64_t> tokens) {
  // The position lives in the closure, hence `mutable`. Tokens({7, 8}) yields 7, 8, 8 and so on.
  // The list must not be empty, since `tokens.size() - 1` would then wrap around and index past
  // the end.
  return [tokens, next = std::size_t{0}]() mutable {
    const std::uint64_t token = tokens[std::min(next, tokens.size() - 1)];
    ++next;
    return token;
  };
}

struct NamingCase {
  const char* name;
  bool unnamed;
  std::size_t names_while_writing;  // entries of the folder besides the old file
};

std::ostream& operator<<(std::ostream& out, const NamingCase& c) { return out << c.name; }

class PendingFileNaming : public ::testing::TestWithParam<NamingCase> {
 protected:
  PendingFileOptions Options(std::function<std::uint64_t()> token = {}) const {
    return PendingFileOptions{GetParam().unnamed, std::move(token)};
  }
  // Declared before `target`, whose initializer asks it for the path.
  TempFolder folder;
  std::string target = folder.File("blist.txt");
};

TEST_P(PendingFileNaming, ReplacesTheFileAndLeavesNothingElse) {
  WriteBytes(target, "old");
  PendingFile next;
  ASSERT_EQ(next.Open(target, 0666, Options()), 0);
  ASSERT_TRUE(WriteText(next.fd(), "new list"));
  // The old file plus the temporary, if that has a name: 1 entry for Unnamed, 2 for Named.
  EXPECT_EQ(folder.Entries().size(), 1 + GetParam().names_while_writing);
  EXPECT_EQ(ReadBytes(target), "old");
  ASSERT_EQ(next.Commit(), 0);
  EXPECT_EQ(ReadBytes(target), "new list");
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"blist.txt"});
}

TEST_P(PendingFileNaming, StartsWithNoMorePermissionsThanAsked) {
  // With no mask, the bits seen below come from Open alone. The mask belongs to the whole process,
  // so it is put back before an assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  PendingFile next;
  const int error = next.Open(target, 0600, Options());
  ::umask(old_mask);
  ASSERT_EQ(error, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(next.fd(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A name that another writer holds, or a dead run left, is passed over; the same name over and
// over ends in an error rather than a hang.
TEST_P(PendingFileNaming, ATakenNameIsPassedOver) {
  PendingFile other;
  // Named in both cases, so that the name made from token 7 is taken while `next` looks for one.
  ASSERT_EQ(other.Open(target, 0666, {false, Tokens({7})}), 0);
  ASSERT_TRUE(WriteText(other.fd(), "other"));

  PendingFile next;
  ASSERT_EQ(next.Open(target, 0666, Options(Tokens({7, 8}))), 0);
  ASSERT_TRUE(WriteText(next.fd(), "next"));
  ASSERT_EQ(next.Commit(), 0);
  EXPECT_EQ(ReadBytes(target), "next");
  // The later commit wins. That it still delivers "other" shows that `next` did not touch the
  // temporary it passed over.
  ASSERT_EQ(other.Commit(), 0);
  EXPECT_EQ(ReadBytes(target), "other");

  PendingFile holder;
  ASSERT_EQ(holder.Open(target, 0666, {false, Tokens({9})}), 0);
  PendingFile stuck;
  const int open_error = stuck.Open(target, 0666, Options(Tokens({9})));
  // The clash may surface in Open or, for a file that has no name until it is complete, in Commit;
  // either way it must be EEXIST.
  const int error = open_error != 0 ? open_error : stuck.Commit();
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(ReadBytes(target), "other");
}

TEST_P(PendingFileNaming, AFileNeverCommittedLeavesNothing) {
  {
    PendingFile next;
    ASSERT_EQ(next.Open(target, 0666, Options()), 0);
    ASSERT_TRUE(WriteText(next.fd(), "half"));
  }
  EXPECT_TRUE(folder.Entries().empty());
}

TEST_P(PendingFileNaming, AFailedRenameLeavesNothing) {
  // A plain file cannot be renamed over a directory, so Commit fails after Open has succeeded. The
  // folder is checked while `next` still exists, so its destructor cannot be what cleans up.
  ASSERT_TRUE(std::filesystem::create_directory(target));
  WriteBytes(folder.File("blist.txt/inside"), "x");
  PendingFile next;
  ASSERT_EQ(next.Open(target, 0666, Options()), 0);
  EXPECT_NE(next.Commit(), 0);
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"blist.txt"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, PendingFileNaming,
                         ::testing::Values(NamingCase{"Unnamed", true, 0},
                                           NamingCase{"Named", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- writers that die -------------------------------------------------------------------------

// A child process that starts writing the next version of `target` under a temporary name and
// then waits, as a run does that is killed or still busy at that moment.
class Writer {
 public:
  // Returns once the child has reported its half-written file through the pipe, or has died.
  explicit Writer(const std::string& target) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    // The child gets a copy of any buffered output; emptying the buffer first keeps that text from
    // being printed twice.
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      PendingFile next;
      if (next.Open(target, 0666, {false, {}}) != 0 || !WriteText(next.fd(), "half a li")) {
        ::_exit(1);
      }
      [[maybe_unused]] const ssize_t n = ::write(ready[1], "r", 1);
      // pause returns after a handled signal, hence the loop. The child never leaves this scope,
      // so `next` is not destroyed and only SIGKILL ends the writer.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // If the child exits early, the read returns 0 instead of blocking, because the parent has
    // already closed its own copy of the write end.
    started_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { Kill(); }

  bool Started() const { return started_; }
  // May be called again: the reset to -1 makes the destructor's call do nothing, and the check
  // keeps kill from getting -1, which would signal every process it may. Waiting for the child
  // ensures that it is gone, with its descriptors closed, before the test goes on.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

TEST(PendingFileWriters, WhatAKilledWriterLeftIsRemovedByTheNextWrite) {
  TempFolder folder;
  const std::string target = folder.File("slist.txt");
  Writer killed(target);
  ASSERT_TRUE(killed.Started());
  killed.Kill();
  ASSERT_EQ(folder.Entries().size(), 1u) << "the killed writer left its temporary";

  EXPECT_EQ(platform::ReplaceFile(target, "S01\r\n"), "");
  EXPECT_EQ(ReadBytes(target), "S01\r\n");
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"slist.txt"});
}

TEST(PendingFileWriters, ATemporaryStillBeingWrittenIsKept) {
  TempFolder folder;
  const std::string target = folder.File("slist.txt");
  Writer busy(target);
  ASSERT_TRUE(busy.Started());
  // The temporary's name is not known here, so the whole listing is kept for comparison.
  const std::set<std::string> theirs = folder.Entries();
  ASSERT_EQ(theirs.size(), 1u);

  EXPECT_EQ(platform::ReplaceFile(target, "S01\r\n"), "");
  EXPECT_EQ(platform::posix::RemoveStaleTemporaries(target), 0);
  std::set<std::string> expected = theirs;
  expected.insert("slist.txt");
  EXPECT_EQ(folder.Entries(), expected);

  busy.Kill();
  // The same file that was kept a moment ago is now removed; only the death of its writer has
  // changed.
  EXPECT_EQ(platform::posix::RemoveStaleTemporaries(target), 1);
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"slist.txt"});
}

TEST(ReplaceFile, ReportsWhyTheFileCouldNotBeWritten) {
  TempFolder folder;
  EXPECT_EQ(platform::ReplaceFile(folder.File("missing/blist.txt"), "x"),
            "No such file or directory");
  EXPECT_TRUE(folder.Entries().empty());
}

}  // namespace
}  // namespace nivra
