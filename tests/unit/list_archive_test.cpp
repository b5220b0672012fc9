// The list archive: the copies' names, which copies go beyond keep=, and placing a copy in a
// folder (two runs of one second, links and folders that match the pattern).
#include "dialogue/list_archive.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/calendar_time.hpp"
#include "support/temp_folder.hpp"

namespace nivra::dialogue {
namespace {

template <typename... Fields>
std::tm At(Fields... fields) {
  return testing::CalendarTime(fields...);
}

struct NameCase {
  const char* name;
  const char* list;
  std::tm when;
  int copy;
  const char* expected;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class ArchiveNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ArchiveNames, StampThenCopy) {
  const NameCase& c = GetParam();
  EXPECT_EQ(ArchiveName(c.list, c.when, c.copy), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveNames,
    ::testing::Values(
        NameCase{"Blist", "blist.txt", At(2027, 1, 3, 2, 30, 5), 1, "blist-20270103-023005.txt"},
        NameCase{"Slist", "slist.txt", At(2024, 12, 31, 23, 59, 59), 1,
                 "slist-20241231-235959.txt"},
        NameCase{"SecondCopy", "blist.txt", At(2027, 1, 3, 2, 30, 5), 2,
                 "blist-20270103-023005-2.txt"},
        NameCase{"TwelfthCopy", "blist.txt", At(2027, 1, 3, 2, 30, 5), 12,
                 "blist-20270103-023005-12.txt"},
        NameCase{"Midnight", "blist.txt", At(2000, 2, 29, 0, 0, 0), 1,
                 "blist-20000229-000000.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BeyondCase {
  const char* name;
  std::vector<std::string> files;
  std::int32_t keep;
  std::vector<std::string> removed;
  friend void PrintTo(const BeyondCase& c, std::ostream* os) { *os << c.name; }
};

class ArchiveKeep : public ::testing::TestWithParam<BeyondCase> {};

TEST_P(ArchiveKeep, OldestBeyondKeep) {
  const BeyondCase& c = GetParam();
  EXPECT_EQ(ArchivesBeyond("blist.txt", c.files, c.keep), c.removed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveKeep,
    ::testing::Values(
        BeyondCase{"KeepZeroKeepsAll",
                   {"blist-20270101-023000.txt", "blist-20270102-023000.txt"}, 0, {}},
        BeyondCase{"OldestFirst",
                   {"blist-20270103-023000.txt", "blist-20270101-023000.txt",
                    "blist-20270102-023000.txt", "blist-20261231-023000.txt"},
                   2,
                   {"blist-20261231-023000.txt", "blist-20270101-023000.txt"}},
        BeyondCase{"FewerThanKeep", {"blist-20270101-023000.txt"}, 3, {}},
        // Within one second the copies count up: -2 is newer than the copy without a suffix,
        // -10 newer than -9 (names alone would sort them the other way).
        BeyondCase{"CopiesOfOneSecond",
                   {"blist-20270101-023000-10.txt", "blist-20270101-023000.txt",
                    "blist-20270101-023000-9.txt", "blist-20270101-023000-2.txt"},
                   2,
                   {"blist-20270101-023000.txt", "blist-20270101-023000-2.txt"}},
        // Only names of the pattern count: the list itself, the other list's copies, notes,
        // near misses and temporaries all stay.
        BeyondCase{"OtherFilesStay",
                   {"blist.txt", "slist-20200101-000000.txt", "blist-20200101-000000.txt.bak",
                    "blist-2020010-000000.txt", "blist-20200101-00000x.txt",
                    "blist-20200101-000000-1.txt", "blist-20200101-000000-02.txt",
                    "xblist-20200101-000000.txt", "blist-20200101-000000-.txt", "README",
                    ".blist-20200101-000000.txt.~0123456789abcdef.tmp",
                    "blist-20270101-023000.txt"},
                   1, {}},
        BeyondCase{"KeepOne",
                   {"blist-20270101-023000.txt", "blist-20270101-023001.txt"}, 1,
                   {"blist-20270101-023000.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

std::string Read(const std::filesystem::path& path) {
  return testing::ReadBytes(path.string());
}

TEST(ArchiveList, RunsOfOneSecondEachGetACopy) {
  testing::TempFolder dir;
  const ListArchive archive{dir.File("archive"), 0, At(2027, 1, 3, 2, 30, 5)};
  const Archived first = ArchiveList(archive, {}, "blist.txt", "one");
  const Archived second = ArchiveList(archive, {}, "blist.txt", "two");
  const Archived third = ArchiveList(archive, {}, "blist.txt", "three");
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.path, dir.File("archive") + "/blist-20270103-023005.txt");
  EXPECT_EQ(second.path, dir.File("archive") + "/blist-20270103-023005-2.txt");
  EXPECT_EQ(third.path, dir.File("archive") + "/blist-20270103-023005-3.txt");
  EXPECT_EQ(Read(first.path), "one");
  EXPECT_EQ(Read(second.path), "two");
  EXPECT_EQ(Read(third.path), "three");
}

TEST(ArchiveList, RelativeToTheListsFolder) {
  testing::TempFolder dir;
  const ListArchive archive{"kept", 0, At(2027, 1, 3, 2, 30, 5)};
  const Archived done = ArchiveList(archive, dir.Path().string(), "slist.txt", "R01=1\r\n");
  EXPECT_EQ(done.path, dir.Path().string() + "/kept/slist-20270103-023005.txt");
  EXPECT_EQ(Read(dir.Path() / "kept" / "slist-20270103-023005.txt"), "R01=1\r\n");
}

TEST(ArchiveList, KeepRemovesTheOldestCopiesOnly) {
  testing::TempFolder dir;
  const auto folder = dir.Path() / "archive";
  std::filesystem::create_directory(folder);
  for (const char* old : {"blist-20260101-023000.txt", "blist-20260102-023000.txt",
                          "blist-20260103-023000.txt", "slist-20200101-000000.txt"}) {
    testing::WriteBytes((folder / old).string(), old);
  }
  // Older, but a folder: it stays.
  std::filesystem::create_directory(folder / "blist-20250102-000000.txt");
  testing::WriteBytes((folder / "notes.txt").string(), "notes");
  const ListArchive archive{folder.string(), 2, At(2027, 1, 3, 2, 30, 5)};
  const Archived done = ArchiveList(archive, {}, "blist.txt", "new");
  EXPECT_EQ(done.error, "");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"blist-20250102-000000.txt", "blist-20260103-023000.txt",
                                          "blist-20270103-023005.txt", "notes.txt",
                                          "slist-20200101-000000.txt"}));
}

TEST(ArchiveList, AFolderThatCannotBeMadeIsAnError) {
  testing::TempFolder dir;
  testing::WriteBytes(dir.File("file"), "x");
  const ListArchive archive{dir.File("file"), 0, At(2027, 1, 3, 2, 30, 5)};
  const Archived done = ArchiveList(archive, {}, "blist.txt", "list");
  EXPECT_EQ(done.path, "");
  EXPECT_NE(done.error.find("cannot be made"), std::string::npos) << done.error;
}

}  // namespace
}  // namespace nivra::dialogue
