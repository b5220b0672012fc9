// The list archive in whole runs on the fake driver: the copy is named by the run's start and
// its path is what the run's end reads (TForm1::ArchivedList); a run that writes no list names
// none.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "dialogue/exit_status.hpp"
#include "support/whole_run.hpp"

namespace nivra {
namespace {

using testing::ScriptedDevice;
using testing::WholeRun;

ScriptedDevice::Responder Answers(std::vector<std::string> reply, std::string connect) {
  return [reply, connect](const std::string& written) {
    if (written == "secret") return std::vector<std::string>{connect};
    if (!written.empty() && written.back() == '\r') return reply;
    return std::vector<std::string>{};
  };
}

const std::string kList = "BL\r\nKD-7300 list\r\nClear 1\r\n01 AAAA\r\nEnd\r\n";
const std::string kListFile = "Clear 1\r\n01 AAAA\r\nEnd\r\n";

struct ArchiveRunCase {
  const char* name;
  std::string archive;  // the key's value; empty: no key
  std::string connect;  // the device's answer to the password
  int status;
  std::string archived;  // the copy's path in the working folder; empty: none
  friend void PrintTo(const ArchiveRunCase& c, std::ostream* os) { *os << c.name; }
};

class ArchiveRun : public ::testing::TestWithParam<ArchiveRunCase> {};

TEST_P(ArchiveRun, TheRunsEndNamesTheCopy) {
  const ArchiveRunCase& c = GetParam();
  WholeRun run;
  run.Set("SYSTEM", "wait", "1");
  if (!c.archive.empty()) run.Set("SYSTEM", "archive", c.archive);
  run.device.Respond(Answers({kList}, c.connect));
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.status, c.status) << run.console.err();
  if (c.archived.empty()) {
    EXPECT_EQ(run.archived_list, "");
  } else {
    EXPECT_EQ(run.archived_list, run.folder.Path().string() + "/" + c.archived);
    EXPECT_EQ(testing::ReadBytes(run.archived_list), kListFile);
    EXPECT_EQ(run.File("blist.txt"), kListFile);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveRun,
    ::testing::Values(
        // The start time of every whole run: 2024/03/05 07:04:09.
        ArchiveRunCase{"Archived", "kept", "KD-7300 Connect\r\n", kExitOk,
                       "kept/blist-20240305-070409.txt"},
        ArchiveRunCase{"NoArchive", "", "KD-7300 Connect\r\n", kExitOk, ""},
        ArchiveRunCase{"NoListNoCopy", "kept", "Password Error\r\n", kExitConnectError, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra
