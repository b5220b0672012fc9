// The POSIX settings file editor: what only it promises (every byte it does not own stays, the
// file's own line ends, permissions, odd files in the settings file's place).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/settings.hpp"
#include "platform/services.hpp"
#include "support/temp_folder.hpp"

namespace nivra {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;
namespace fs = std::filesystem;

class PosixProfileStore : public ::testing::Test {
 protected:
  TempFolder folder;
  std::unique_ptr<platform::ProfileStore> store = platform::MakeProfileStore();
  std::string file = folder.File("nivra.Ini");

  // Root ignores file permissions, and root is how CI runs: these cases then prove nothing.
  static bool IsRoot() { return ::geteuid() == 0; }
};

struct EditCase {
  const char* name;
  std::string before;
  std::string after;
};

std::ostream& operator<<(std::ostream& out, const EditCase& c) { return out << c.name; }

class IniEdit : public PosixProfileStore, public ::testing::WithParamInterface<EditCase> {};

TEST_P(IniEdit, KeepsEveryByteItDoesNotOwn) {
  WriteBytes(file, GetParam().before);
  IniSave(*store, file, ReadSettings(*store, file));
  EXPECT_EQ(ReadBytes(file), GetParam().after);
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"nivra.Ini"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, IniEdit,
    ::testing::Values(
        EditCase{"LineFeedFile", "[SYSTEM]\nprint=1\n[X]\ny=2\n",
                 "[SYSTEM]\nprint=1\nloop=2\nwait=3\nerrlog=0\n[X]\ny=2\n[RS232C]\nbps=9600\n"},
        EditCase{"LineFeedFileWithoutFinalEnd", "[X]\ny=2",
                 "[X]\ny=2\n[SYSTEM]\nloop=2\nwait=3\nerrlog=0\nprint=0\n[RS232C]\nbps=9600\n"},
        EditCase{"ByteOrderMark", "\xEF\xBB\xBF[SYSTEM]\r\nloop=5\r\n",
                 "\xEF\xBB\xBF[SYSTEM]\r\nloop=5\r\nwait=3\r\nerrlog=0\r\nprint=0\r\n"
                 "[RS232C]\r\nbps=9600\r\n"},
        // Blank lines, blanks around other keys and a comment that introduces the next section
        // all stay where they are; new keys go behind the last key of their section.
        EditCase{"LayoutKept",
                 "[A]\r\n  x = 1 \r\n\r\n[ SYSTEM ]\r\n\tloop = 5\t\r\nwait=1\r\n\r\n"
                 "; line settings\r\n[RS232C]\r\n\r\n",
                 "[A]\r\n  x = 1 \r\n\r\n[ SYSTEM ]\r\nloop=5\r\nwait=1\r\nerrlog=0\r\n"
                 "print=0\r\n\r\n; line settings\r\n[RS232C]\r\nbps=9600\r\n\r\n"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

TEST_F(PosixProfileStore, WriteOfTheValueAlreadyThereLeavesTheFileInPlace) {
  const std::string text = "[SYSTEM]\r\nloop=2\r\n";
  WriteBytes(file, text);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(store->Write(file, "SYSTEM", "loop", "2"));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  EXPECT_EQ(ReadBytes(file), text);
  // A different spelling of the same line is still written in normal form.
  WriteBytes(file, "[SYSTEM]\r\n loop = 2\r\n");
  ASSERT_TRUE(store->Write(file, "SYSTEM", "loop", "2"));
  EXPECT_EQ(ReadBytes(file), text);
}

TEST_F(PosixProfileStore, KeepsPermissions) {
  WriteBytes(file, "[SYSTEM]\nloop=1\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(store->Write(file, "SYSTEM", "loop", "2"));
  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(store->Read(file, "SYSTEM", "loop"), "2");
}

TEST_F(PosixProfileStore, WritesThroughSymbolicLink) {
  const std::string target = folder.File("real.Ini");
  WriteBytes(target, "[SYSTEM]\nloop=1\n");
  fs::create_symlink(target, file);
  ASSERT_TRUE(store->Write(file, "SYSTEM", "loop", "2"));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(ReadBytes(target), "[SYSTEM]\nloop=2\n");
}

TEST_F(PosixProfileStore, HugeFileIsLeftAlone) {
  WriteBytes(file, "[SYSTEM]\r\nloop=5\r\n");
  fs::resize_file(file, 64 * 1024 * 1024);  // sparse: costs no disk space
  EXPECT_EQ(store->Read(file, "SYSTEM", "loop"), "");
  EXPECT_FALSE(store->Write(file, "SYSTEM", "loop", "2"));
  EXPECT_EQ(fs::file_size(file), 64u * 1024 * 1024);
  std::ifstream in(file, std::ios::binary);
  std::string start(18, '\0');
  in.read(start.data(), 18);
  EXPECT_EQ(start, "[SYSTEM]\r\nloop=5\r\n");
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"nivra.Ini"});
}

TEST_F(PosixProfileStore, PipeInPlaceOfFileDoesNotBlock) {
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(store->Read(file, "SYSTEM", "loop"), "");
  EXPECT_FALSE(store->Write(file, "SYSTEM", "loop", "2"));
  EXPECT_TRUE(fs::is_fifo(file));
}

TEST_F(PosixProfileStore, UnreadableFileIsNeitherReadNorReplaced) {
  if (IsRoot()) GTEST_SKIP() << "root ignores file permissions";
  WriteBytes(file, "[SYSTEM]\nloop=5\n");
  fs::permissions(file, fs::perms::owner_write);
  EXPECT_EQ(store->Read(file, "SYSTEM", "loop"), "");
  EXPECT_FALSE(store->Write(file, "SYSTEM", "loop", "2"));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadBytes(file), "[SYSTEM]\nloop=5\n");
}

TEST_F(PosixProfileStore, WriteProtectedFileStaysAsItIs) {
  if (IsRoot()) GTEST_SKIP() << "root ignores file permissions";
  WriteBytes(file, "[SYSTEM]\nloop=5\n");
  fs::permissions(file, fs::perms::owner_read);
  try {
    IniSave(*store, file, Settings{});
    FAIL() << "no error raised";
  } catch (const IniWriteError& error) {
    EXPECT_EQ(std::string(error.what()), file + " に書き込めません");
  }
  EXPECT_EQ(ReadBytes(file), "[SYSTEM]\nloop=5\n");
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"nivra.Ini"});
}

TEST_F(PosixProfileStore, WriteProtectedFolderLeavesNoTemporaryFile) {
  if (IsRoot()) GTEST_SKIP() << "root ignores file permissions";
  WriteBytes(file, "[SYSTEM]\nloop=5\n");
  fs::permissions(folder.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  try {
    IniSave(*store, file, Settings{});
    FAIL() << "no error raised";
  } catch (const IniWriteError& error) {
    EXPECT_EQ(std::string(error.what()), file + " に書き込めません");
  }
  fs::permissions(folder.Path(), fs::perms::owner_all);
  EXPECT_EQ(ReadBytes(file), "[SYSTEM]\nloop=5\n");
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"nivra.Ini"});
}

}  // namespace
}  // namespace nivra
