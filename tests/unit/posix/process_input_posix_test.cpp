// The trace file and the password's sources on POSIX systems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/append_file.hpp"
#include "platform/interrupts.hpp"
#include "platform/process_input.hpp"
#include "support/temp_folder.hpp"

namespace nivra::platform {
namespace {

TEST(PosixAppendFile, NewFileIsTheOwnersAloneWhateverTheUmask) {
  testing::TempFolder dir;
  const std::string path = dir.File("run.trace");
  const mode_t old_mask = ::umask(0);
  std::string reason;
  auto file = OpenAppendFile(path, reason);
  ::umask(old_mask);
  ASSERT_TRUE(file) << reason;
  EXPECT_TRUE(file->Append("one\n", reason)) << reason;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A second writer appends behind the first, never over it.
  auto second = OpenAppendFile(path, reason);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Append("two\n", reason)) << reason;
  EXPECT_TRUE(file->Append("three\n", reason)) << reason;
  EXPECT_EQ(testing::ReadBytes(path), "one\ntwo\nthree\n");
}

TEST(PosixAppendFile, FolderOrMissingFolderIsRefusedWithAReason) {
  testing::TempFolder dir;
  std::string reason;
  EXPECT_FALSE(OpenAppendFile(dir.File("missing/run.trace"), reason));
  EXPECT_EQ(reason, "No such file or directory");
  EXPECT_FALSE(OpenAppendFile(dir.Path().string(), reason));
  EXPECT_FALSE(reason.empty());
}

// Standard input replaced by a pipe holding `bytes` for the length of a test; its writing end
// stays open when `writer_stays` (a FIFO nobody writes to).
class PipedInput {
 public:
  explicit PipedInput(const std::string& bytes, bool writer_stays = false)
      : saved_(::dup(STDIN_FILENO)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (writer_stays) {
      writer_ = fds[1];
    } else {
      ::close(fds[1]);
    }
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~PipedInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    if (writer_ >= 0) ::close(writer_);
  }

 private:
  int saved_;
  int writer_ = -1;
};

// Standard input opened on a file for the length of a test.
class FileInput {
 public:
  explicit FileInput(const char* path) : saved_(::dup(STDIN_FILENO)) {
    const int fd = ::open(path, O_RDONLY);
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  ~FileInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// What a read gave: the line, "too long", or nothing.
std::optional<std::string> Read(std::size_t limit) {
  const InputLine line = StandardInputLine(limit, 60000, InterruptRequestCount());
  if (line.end == InputLineEnd::kTooLong) return "too long";
  if (line.end == InputLineEnd::kLine) return line.text;
  EXPECT_EQ(line.end, InputLineEnd::kNothing);
  return std::nullopt;
}

struct LineCase {
  const char* name;
  std::string input;
  std::optional<std::string> first;
  std::optional<std::string> second;
};

class PosixStandardInputLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(PosixStandardInputLine, ReadsOneLineAndNoFurther) {
  const LineCase& c = GetParam();
  PipedInput input(c.input);
  EXPECT_EQ(Read(8), c.first);
  EXPECT_EQ(Read(8), c.second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixStandardInputLine,
    ::testing::Values(LineCase{"LfEnded", "secret\nnext\n", "secret", "next"},
                      LineCase{"CrLfEnded", "secret\r\nnext", "secret", "next"},
                      LineCase{"NoLineEnd", "secret", "secret", std::nullopt},
                      LineCase{"EmptyLine", "\nx\n", "", "x"},
                      LineCase{"Nothing", "", std::nullopt, std::nullopt},
                      LineCase{"BlankAtTheEnd", "0000 \r\nx", "0000", "x"},
                      LineCase{"Utf16WithMark", std::string("\xFF\xFEp\0w\0\n\0x\0", 10), "pw",
                               "x"},
                      LineCase{"TooLong", "0123456789\nz\n", "too long", "z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PosixStandardInputLine, ZerosEndAtTheLimit) {
  FileInput input("/dev/zero");
  EXPECT_EQ(Read(256), "too long");
}

TEST(PosixStandardInputLine, NobodyWritingEndsAtTheDeadline) {
  // Never written to: whatever the machine's speed, the read ends by its deadline.
  PipedInput input("pass", true);
  const InputLine line = StandardInputLine(256, 50, InterruptRequestCount());
  EXPECT_EQ(line.end, InputLineEnd::kTimedOut);
}

TEST(PosixStandardInputLine, AnInterruptRequestEndsTheWait) {
  PipedInput input("", true);
  const std::uint64_t seen = InterruptRequestCount();
  // Before the read listens or while it waits: either way the read ends for it.
  std::thread request([] { NoteInterruptRequest(); });
  const InputLine line = StandardInputLine(256, 600000, seen);
  request.join();
  EXPECT_EQ(line.end, InputLineEnd::kInterrupted);
}

TEST(PosixEnvironment, SetOrNot) {
  ::setenv("NIVRA_TEST_VARIABLE", "v a l", 1);
  EXPECT_EQ(EnvironmentVariable("NIVRA_TEST_VARIABLE"), "v a l");
  ::unsetenv("NIVRA_TEST_VARIABLE");
  EXPECT_EQ(EnvironmentVariable("NIVRA_TEST_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace nivra::platform
