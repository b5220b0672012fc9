// The trace file and the password's sources on POSIX systems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/append_file.hpp"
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

// Standard input replaced by a pipe holding `bytes` for the length of a test.
class PipedInput {
 public:
  explicit PipedInput(const std::string& bytes) : saved_(::dup(STDIN_FILENO)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~PipedInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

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
  EXPECT_EQ(StandardInputLine(8), c.first);
  EXPECT_EQ(StandardInputLine(8), c.second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixStandardInputLine,
    ::testing::Values(LineCase{"LfEnded", "secret\nnext\n", "secret", "next"},
                      LineCase{"CrLfEnded", "secret\r\nnext", "secret", "next"},
                      LineCase{"NoLineEnd", "secret", "secret", std::nullopt},
                      LineCase{"EmptyLine", "\nx\n", "", "x"},
                      LineCase{"Nothing", "", std::nullopt, std::nullopt},
                      LineCase{"CutToTheLimit", "0123456789\nz\n", "01234567", "z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PosixEnvironment, SetOrNot) {
  ::setenv("NIVRA_TEST_VARIABLE", "v a l", 1);
  EXPECT_EQ(EnvironmentVariable("NIVRA_TEST_VARIABLE"), "v a l");
  ::unsetenv("NIVRA_TEST_VARIABLE");
  EXPECT_EQ(EnvironmentVariable("NIVRA_TEST_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace nivra::platform
