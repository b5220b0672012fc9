// The list archive of whole runs against the simulator: every list written is also kept as
// archive/blist-YYYYMMDD-HHMMSS.txt (runs of one second get -2, -3), keep= leaves the newest,
// a list that was not written is not archived, and an archive that cannot be written fails the
// run although the list itself is in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/rig.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nivra {
namespace {

using testing::ProcessResult;
using testing::ReadBytes;
using testing::Rig;
using testing::Settings;
using testing::WriteBytes;
namespace fs = std::filesystem;

std::vector<std::string> Copies(const fs::path& folder) {
  std::set<std::string> names;
  if (fs::is_directory(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
  }
  return {names.begin(), names.end()};
}

// base-YYYYMMDD-HHMMSS.txt, or with -N (N from 2 on) before the extension.
bool IsCopyOf(const std::string& base, const std::string& name) {
  const auto digits = [&](std::size_t from, std::size_t count) {
    if (from + count > name.size()) return false;
    for (std::size_t i = from; i < from + count; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
  };
  const std::size_t at = base.size() + 1;
  if (name.rfind(base + "-", 0) != 0 || !digits(at, 8) || name.size() < at + 15 ||
      name[at + 8] != '-' || !digits(at + 9, 6)) {
    return false;
  }
  const std::string rest = name.substr(at + 15);
  if (rest == ".txt") return true;
  return rest.size() > 5 && rest[0] == '-' && rest[1] != '0' && rest != "-1.txt" &&
         digits(at + 16, rest.size() - 5) && rest.substr(rest.size() - 4) == ".txt";
}

class Archive : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("LC_ALL", "C", 1); }
  Rig rig_;
};

TEST_F(Archive, EveryListWrittenIsKeptAndKeepLeavesTheNewest) {
  // A long list, so that each run's copy is no small polite exchange.
  rig_.StartSimulator({"--sessions", "4", "--lines", "20000"});
  rig_.WriteSettings(Settings{.errlog = true, .system_extra = "archive=archive\r\nkeep=3\r\n"});
  const fs::path folder = rig_.dir().Path() / "archive";
  std::vector<std::string> added;  // the copy each run added
  for (int run = 0; run < 4; ++run) {
    const std::vector<std::string> before = Copies(folder);
    const ProcessResult result = rig_.Run({"1", "0000", "BL"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("file output <blist.txt>"), std::string::npos) << result.out;
    const std::string list = ReadBytes(rig_.dir().File("blist.txt"));
    EXPECT_GT(list.size(), 200000u);
    const std::vector<std::string> after = Copies(folder);
    std::vector<std::string> added_now;
    for (const std::string& name : after) {
      if (std::find(before.begin(), before.end(), name) == before.end()) added_now.push_back(name);
    }
    // Runs of one second are told apart by their suffix: no run's copy takes another's place.
    ASSERT_EQ(added_now.size(), 1u) << "run " << run;
    EXPECT_EQ(ReadBytes((folder / added_now[0]).string()), list);
    added.push_back(added_now[0]);
    EXPECT_EQ(after.size(), static_cast<std::size_t>(std::min(run + 1, 3))) << "run " << run;
  }
  const std::vector<std::string> copies = Copies(folder);
  for (const std::string& name : copies) EXPECT_TRUE(IsCopyOf("blist", name)) << name;
  // keep=3: the first run's copy, the oldest, is gone; the others stay.
  EXPECT_EQ(std::set<std::string>(copies.begin(), copies.end()),
            (std::set<std::string>{added[1], added[2], added[3]}));
  EXPECT_FALSE(fs::exists(rig_.dir().File("error.log")));
}

TEST_F(Archive, AListNotWrittenIsNotArchived) {
  // The device hangs up in the middle of the list: yesterday's list stays, and nothing of
  // tonight's goes to the archive.
  rig_.StartSimulator({"--lines", "2000", "--hangup-after", "20000"});
  rig_.WriteSettings(Settings{.errlog = true, .system_extra = "archive=archive\r\n"});
  WriteBytes(rig_.dir().File("blist.txt"), "yesterday");
  const ProcessResult result = rig_.Run({"1", "0000", "BL"});
  EXPECT_EQ(result.status, 5) << result.err;
  EXPECT_EQ(ReadBytes(rig_.dir().File("blist.txt")), "yesterday");
  EXPECT_EQ(Copies(rig_.dir().Path() / "archive"), std::vector<std::string>{});
}

TEST_F(Archive, AnArchiveThatCannotBeWrittenFailsTheRun) {
  rig_.StartSimulator({});
  WriteBytes(rig_.dir().File("not-a-folder"), "x");
  rig_.WriteSettings(Settings{.errlog = true, .system_extra = "archive=not-a-folder\r\n"});
  const ProcessResult result = rig_.Run({"1", "0000", "BL"});
  EXPECT_EQ(result.status, 6) << result.err;
  // The list itself is in place and said so; the reason names the missing copy.
  EXPECT_NE(result.out.find("file output <blist.txt>"), std::string::npos) << result.out;
  EXPECT_NE(ReadBytes(rig_.dir().File("blist.txt")).find("Clear"), std::string::npos);
  EXPECT_NE(result.err.find("blist.txt was written, but its copy could not be archived: the "
                            "folder not-a-folder cannot be made"),
            std::string::npos)
      << result.err;
  EXPECT_NE(ReadBytes(rig_.dir().File("error.log")).find(" list file error [BL]"),
            std::string::npos);
}

TEST_F(Archive, SlistToo) {
  rig_.StartSimulator({"--lines", "12"});
  rig_.WriteSettings(Settings{.system_extra = "archive=" + rig_.dir().File("kept") + "\r\n"});
  const ProcessResult result = rig_.Run({"1", "0000", "SL"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> copies = Copies(rig_.dir().Path() / "kept");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(IsCopyOf("slist", copies[0])) << copies[0];
  EXPECT_EQ(ReadBytes((rig_.dir().Path() / "kept" / copies[0]).string()),
            ReadBytes(rig_.dir().File("slist.txt")));
}

}  // namespace
}  // namespace nivra
