// The list archive and symbolic links: a link of the copies' pattern is never removed, nor
// what it leads to, and a name a link holds is passed over, never written through.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "dialogue/list_archive.hpp"
#include "support/calendar_time.hpp"
#include "support/temp_folder.hpp"

namespace nivra::dialogue {
namespace {

template <typename... Fields>
std::tm At(Fields... fields) {
  return testing::CalendarTime(fields...);
}

TEST(ArchiveListLinks, KeepRemovesOnlyRegularCopies) {
  testing::TempFolder dir;
  const auto folder = dir.Path() / "archive";
  std::filesystem::create_directory(folder);
  for (const char* old : {"blist-20260101-023000.txt", "blist-20260102-023000.txt"}) {
    testing::WriteBytes((folder / old).string(), old);
  }
  // Older still, but links: neither they nor the file one leads to go.
  testing::WriteBytes(dir.File("precious"), "precious");
  std::filesystem::create_symlink(dir.File("precious"), folder / "blist-20250101-000000.txt");
  std::filesystem::create_symlink(dir.File("gone"), folder / "blist-20250101-000001.txt");
  const ListArchive archive{folder.string(), 1, At(2027, 1, 3, 2, 30, 5)};
  const Archived done = ArchiveList(archive, {}, "blist.txt", "new");
  EXPECT_EQ(done.error, "");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"blist-20250101-000000.txt", "blist-20250101-000001.txt",
                                          "blist-20270103-023005.txt"}));
  EXPECT_EQ(testing::ReadBytes(dir.File("precious")), "precious");
}

TEST(ArchiveListLinks, ANameTakenByALinkIsPassedOver) {
  testing::TempFolder dir;
  const auto folder = dir.Path() / "archive";
  std::filesystem::create_directory(folder);
  // A link that leads nowhere in the copy's place: nothing is written through it.
  std::filesystem::create_symlink(dir.File("planted"), folder / "blist-20270103-023005.txt");
  const ListArchive archive{folder.string(), 0, At(2027, 1, 3, 2, 30, 5)};
  const Archived done = ArchiveList(archive, {}, "blist.txt", "list");
  EXPECT_EQ(done.path, (folder / "blist-20270103-023005-2.txt").string());
  EXPECT_EQ(testing::ReadBytes(done.path), "list");
  EXPECT_FALSE(std::filesystem::exists(dir.File("planted")));
}

}  // namespace
}  // namespace nivra::dialogue
