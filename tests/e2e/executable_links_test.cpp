// The settings file lies beside the real executable, however the program was started: installed
// trees reach it through links on the PATH, users through links of their own, and install
// prefixes may hold blanks.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace nivra {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadBytes;
using testing::RunProcess;
using testing::TempFolder;

const std::string kNewSettings =
    "[SYSTEM]\r\nloop=2\r\nwait=3\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\nbps=9600\r\n";

// The tree each case starts from:
//   opt dir/nivra        the executable
//   work dir/            the working directory of the run
//   bin dir/             where the links go
struct LinkCase {
  const char* name;
  // Makes the links under `root` and returns the path to start.
  fs::path (*make)(const fs::path& root);
  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

fs::path Real(const fs::path& root) { return root / "opt dir" / "nivra"; }

const LinkCase kCases[] = {
    {"RealPath", [](const fs::path& root) { return Real(root); }},
    {"AbsoluteLink",
     [](const fs::path& root) {
       fs::create_symlink(Real(root), root / "bin dir" / "nivra");
       return root / "bin dir" / "nivra";
     }},
    {"RelativeLink",
     [](const fs::path& root) {
       fs::create_symlink("../opt dir/nivra", root / "bin dir" / "nivra");
       return root / "bin dir" / "nivra";
     }},
    {"ChainOfLinks",
     [](const fs::path& root) {
       // relative -> relative into another folder -> absolute -> the executable
       fs::create_directory(root / "bin dir" / "more links");
       fs::create_symlink(Real(root), root / "bin dir" / "more links" / "third");
       fs::create_symlink("more links/third", root / "bin dir" / "second");
       fs::create_symlink("second", root / "bin dir" / "first");
       return root / "bin dir" / "first";
     }},
    {"LinkedFolder",
     [](const fs::path& root) {
       fs::create_directory_symlink("../opt dir", root / "bin dir" / "linked dir");
       return root / "bin dir" / "linked dir" / "nivra";
     }},
    {"RelativeStartPath",
     [](const fs::path& root) {
       fs::create_symlink("../opt dir/nivra", root / "bin dir" / "nivra");
       // Seen from the working directory.
       return fs::path("..") / "bin dir" / "nivra";
     }},
};

class ExecutableLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ExecutableLinks, IniWritesTheSettingsFileBesideTheRealExecutable) {
  TempFolder tmp;
  const fs::path root = tmp.Path() / "install prefix with blanks";
  for (const char* dir : {"opt dir", "work dir", "bin dir"}) fs::create_directories(root / dir);
  fs::copy_file(NIVRA_EXE, Real(root));
  const fs::path start = GetParam().make(root);

  const ProcessResult run = RunProcess(start, {"INI"}, root / "work dir");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadBytes((root / "opt dir" / "nivra.Ini").string()), kNewSettings);

  std::set<fs::path> settings_files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() == ".Ini") settings_files.insert(entry.path());
  }
  EXPECT_EQ(settings_files, std::set<fs::path>{root / "opt dir" / "nivra.Ini"});
}

INSTANTIATE_TEST_SUITE_P(Starts, ExecutableLinks, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra
