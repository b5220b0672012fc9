// The order in which a new list reaches the disk: its data first, then the rename that puts it in
// the old one's place, then the folder that holds the new name. Any other order (or a flush left
// out) can leave an empty or a lost list after a power cut, which no other test can see. The
// calls are recorded by tests/support/flush_order_override.c, linked into this program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "dialogue/list_files.hpp"
#include "platform/files.hpp"
#include "support/flush_order_override.h"
#include "support/temp_folder.hpp"

namespace nivra {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

struct FlushCase {
  const char* name;
  bool old_list;  // a list file is there already
  // Writes `content` as the list file `name` of `folder`; empty text on success.
  std::function<std::string(const TempFolder& folder, const std::string& name,
                            const std::string& content)>
      write;
  friend void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }
};

class ListCommit : public ::testing::TestWithParam<FlushCase> {};

// What the recorded calls did to the list and its folder, in their order; calls about anything
// else are left out.
std::vector<std::string> StepsOf(const std::string& list, const std::string& folder) {
  struct stat list_info {};
  struct stat folder_info {};
  EXPECT_EQ(::stat(list.c_str(), &list_info), 0);
  EXPECT_EQ(::stat(folder.c_str(), &folder_info), 0);
  auto is = [](const nivra_test_flush_event& e, const struct stat& info) {
    return e.device == static_cast<unsigned long long>(info.st_dev) &&
           e.inode == static_cast<unsigned long long>(info.st_ino);
  };
  std::vector<nivra_test_flush_event> events(NIVRA_TEST_FLUSH_EVENTS);
  events.resize(static_cast<std::size_t>(
      nivra_test_flush_events(events.data(), static_cast<int>(events.size()))));
  std::vector<std::string> steps;
  for (const nivra_test_flush_event& e : events) {
    if (e.kind == 'f' && is(e, list_info)) steps.push_back("flush the list");
    if (e.kind == 'd' && is(e, folder_info)) steps.push_back("flush the folder");
    if (e.kind == 'r' && is(e, list_info)) {
      steps.push_back(e.name == list ? "rename over the list" : "rename elsewhere");
    }
  }
  return steps;
}

TEST_P(ListCommit, DataThenRenameThenFolder) {
  const FlushCase& c = GetParam();
  TempFolder folder;
  const std::string list = folder.File("blist.txt");
  if (c.old_list) WriteBytes(list, "the earlier list\r\n");
  std::string content = "Clear\r\n";
  for (int i = 0; i < 2000; ++i) content.append("B").append(std::to_string(i)).append("=1\r\n");
  content += "End\r\n";

  nivra_test_record_flushes(1);
  const std::string error = c.write(folder, "blist.txt", content);
  nivra_test_record_flushes(0);

  ASSERT_EQ(error, "");
  EXPECT_EQ(ReadBytes(list), content);
  EXPECT_EQ(StepsOf(list, folder.Path().string()),
            (std::vector<std::string>{"flush the list", "rename over the list",
                                      "flush the folder"}));
}

std::string AsTheDialogueDoes(const TempFolder& folder, const std::string& name,
                              const std::string& content) {
  dialogue::FolderListFiles lists(folder.Path().string());
  const auto writer = lists.Start(name);
  for (std::size_t at = 0; at < content.size(); at += 1000) {
    writer->Write(std::string_view(content).substr(at, 1000));
  }
  return writer->Commit();
}

std::string Whole(const TempFolder& folder, const std::string& name, const std::string& content) {
  return dialogue::FolderListFiles(folder.Path().string()).Save(name, content);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListCommit,
                         ::testing::Values(FlushCase{"NewListAsItArrives", false,
                                                     AsTheDialogueDoes},
                                           FlushCase{"ListReplacedAsItArrives", true,
                                                     AsTheDialogueDoes},
                                           FlushCase{"ListReplacedWhole", true, Whole}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra
