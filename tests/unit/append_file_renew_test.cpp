// The trace file kept below its size: renamed to "<name>.1" and begun anew when a record would
// take it past the limit, once only when several runs append to it at the same time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/append_file.hpp"
#include "support/temp_folder.hpp"

namespace nivra::platform {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

std::unique_ptr<AppendFile> Open(const std::string& path) {
  std::string reason;
  auto file = OpenAppendFile(path, reason);
  EXPECT_TRUE(file) << reason;
  return file;
}

// Renews `file` for `record` and appends it, as the trace does for each line.
bool RenewAndAppend(AppendFile& file, std::uint64_t limit, const std::string& record) {
  bool renewed = false;
  std::string reason;
  EXPECT_TRUE(file.Renew(limit, record.size(), renewed, reason)) << reason;
  EXPECT_TRUE(file.Append(record, reason)) << reason;
  return renewed;
}

struct RenewCase {
  const char* name;
  std::string before;  // in the file already
  std::string older;   // in "<name>.1" already; empty: none
  std::string record;  // appended with a limit of 10 bytes
  bool renewed;
  std::string after;
  std::string after_older;  // empty: none
  friend void PrintTo(const RenewCase& c, std::ostream* os) { *os << c.name; }
};

class AppendFileRenew : public ::testing::TestWithParam<RenewCase> {};

TEST_P(AppendFileRenew, RenamesOnlyPastTheLimit) {
  const RenewCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder.File("run.trace");
  WriteBytes(path, c.before);
  if (!c.older.empty()) WriteBytes(path + ".1", c.older);
  auto file = Open(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(RenewAndAppend(*file, 10, c.record), c.renewed);
  EXPECT_EQ(ReadBytes(path), c.after);
  if (c.after_older.empty()) {
    EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  } else {
    EXPECT_EQ(ReadBytes(path + ".1"), c.after_older);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendFileRenew,
    ::testing::Values(RenewCase{"BelowTheLimit", "abc\n", "", "de\n", false, "abc\nde\n", ""},
                      RenewCase{"ExactlyAtTheLimit", "abcdef\n", "", "gh\n", false, "abcdef\ngh\n",
                                ""},
                      RenewCase{"OneBytePast", "abcdefg\n", "", "hi\n", true, "hi\n", "abcdefg\n"},
                      RenewCase{"OlderGenerationReplaced", "abcdefg\n", "old\n", "hi\n", true,
                                "hi\n", "abcdefg\n"},
                      RenewCase{"EmptyFileAndARecordLargerThanTheLimit", "", "", "a long record\n",
                                false, "a long record\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppendFileRenewByTwoRuns, OneRenamesTheOtherMovesOnToTheNewFile) {
  TempFolder folder;
  const std::string path = folder.File("run.trace");
  WriteBytes(path, "");
  // Two runs hold the same file, as two processes that opened it would.
  auto first = Open(path);
  auto second = Open(path);
  ASSERT_TRUE(first && second);
  RenewAndAppend(*first, 12, "11111\n");
  RenewAndAppend(*second, 12, "2222\n");
  EXPECT_EQ(ReadBytes(path), "11111\n2222\n");

  EXPECT_TRUE(RenewAndAppend(*first, 12, "333\n"));
  // The second finds the file it holds renamed: it moves on to the new one and renames nothing,
  // so the generation the first kept stays whole.
  EXPECT_TRUE(RenewAndAppend(*second, 12, "44\n"));
  EXPECT_EQ(ReadBytes(path + ".1"), "11111\n2222\n");
  EXPECT_EQ(ReadBytes(path), "333\n44\n");

  // Both write to the same new file from now on.
  RenewAndAppend(*first, 12, "5\n");
  EXPECT_EQ(ReadBytes(path), "333\n44\n5\n");
}

}  // namespace
}  // namespace nivra::platform
