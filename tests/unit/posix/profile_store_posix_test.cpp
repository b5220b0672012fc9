// The POSIX settings file editor: what only it promises (every byte it does not own stays, the
// file's own line ends, permissions, odd files in the settings file's place).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/settings.hpp"
#include "platform/profile_store.hpp"
#include "support/single_file_mount_posix.hpp"
#include "support/temp_folder.hpp"
#include "support/unprivileged_posix.hpp"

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
  IniSave(*store, file, ReadSettings(store->Load(file)));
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
                 "print=0\r\n\r\n; line settings\r\n[RS232C]\r\nbps=9600\r\n\r\n"},
        // Old Mac line ends: a lone CR ends a line, and new lines end the same way.
        EditCase{"CarriageReturnFile", "[SYSTEM]\rloop=5\r[X]\ry=2",
                 "[SYSTEM]\rloop=5\rwait=3\rerrlog=0\rprint=0\r[X]\ry=2\r[RS232C]\rbps=9600\r"},
        // Only the first of two equal sections counts, for reading and for writing: wait=9 is
        // not read, and the second section is left as it stands.
        EditCase{"DuplicateSection",
                 "[SYSTEM]\r\nloop=5\r\n[RS232C]\r\nbps=300\r\n[system]\r\nwait=9\r\nloop=6\r\n",
                 "[SYSTEM]\r\nloop=5\r\nwait=3\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\nbps=300\r\n"
                 "[system]\r\nwait=9\r\nloop=6\r\n"},
        // Keys before the first section belong to none: not read, not written over.
        EditCase{"KeysBeforeAnySection", "loop=9\r\nbps=1\r\n[SYSTEM]\r\nwait=1\r\n",
                 "loop=9\r\nbps=1\r\n[SYSTEM]\r\nwait=1\r\nloop=2\r\nerrlog=0\r\nprint=0\r\n"
                 "[RS232C]\r\nbps=9600\r\n"}),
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

TEST_F(PosixProfileStore, FileOverTheLimitIsLeftAloneAndSaysSo) {
  WriteBytes(file, "[SYSTEM]\r\nloop=5\r\n");
  // Sparse: costs no disk space.
  fs::resize_file(file, platform::kSettingsFileSizeLimit + 1);
  EXPECT_EQ(store->ReadProblem(file), "larger than 64 MiB");
  EXPECT_EQ(store->Read(file, "SYSTEM", "loop"), "");
  EXPECT_FALSE(store->Write(file, "SYSTEM", "loop", "2"));
  EXPECT_EQ(fs::file_size(file), platform::kSettingsFileSizeLimit + 1);
  std::ifstream in(file, std::ios::binary);
  std::string start(18, '\0');
  in.read(start.data(), 18);
  EXPECT_EQ(start, "[SYSTEM]\r\nloop=5\r\n");
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"nivra.Ini"});
}

// Far larger than any settings file written by hand, and read whole: a [PORTS] section at its
// end still names the port.
TEST_F(PosixProfileStore, LargeFileUpToTheLimitIsRead) {
  const std::string comments(4 << 20, ';');
  WriteBytes(file, "[SYSTEM]\r\nloop=5\r\n" + comments + "\r\n[PORTS]\r\nCOM1=/dev/ttyUSB0\r\n");
  EXPECT_EQ(store->ReadProblem(file), "");
  EXPECT_EQ(store->Read(file, "PORTS", "COM1"), "/dev/ttyUSB0");
  EXPECT_EQ(store->Read(file, "SYSTEM", "loop"), "5");
}

TEST_F(PosixProfileStore, MissingFileHasNoReadProblem) {
  EXPECT_EQ(store->ReadProblem(file), "");
  EXPECT_EQ(store->ReadProblem(folder.File("none/nivra.Ini")), "");
}

TEST_F(PosixProfileStore, PipeInPlaceOfFileDoesNotBlock) {
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(store->ReadProblem(file), "not a regular file");
  EXPECT_EQ(store->Read(file, "SYSTEM", "loop"), "");
  EXPECT_FALSE(store->Write(file, "SYSTEM", "loop", "2"));
  EXPECT_TRUE(fs::is_fifo(file));
}

TEST_F(PosixProfileStore, DanglingSymbolicLinkIsNeitherReadNorReplaced) {
  fs::create_symlink(folder.File("gone.Ini"), file);
  EXPECT_EQ(store->Read(file, "SYSTEM", "loop"), "");
  EXPECT_FALSE(store->Write(file, "SYSTEM", "loop", "2"));
  EXPECT_TRUE(fs::is_symlink(file)) << "the link was replaced by a file";
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"nivra.Ini"});
}

// What a killed run leaves: a temporary of the settings file, and nobody holding it.
TEST_F(PosixProfileStore, TemporaryOfADeadRunIsRemovedOneStillBeingWrittenIsKept) {
  WriteBytes(file, "[SYSTEM]\nloop=1\n");
  const std::string dead = ".nivra.Ini.~0123456789abcdef.tmp";
  const std::string alive = ".nivra.Ini.~fedcba9876543210.tmp";
  // Names that only look alike are none of the writer's business.
  const std::set<std::string> others{".nivra.Ini.~0123456789abcdeg.tmp", ".nivra.Ini.~1.tmp",
                                     ".other.Ini.~0123456789abcdef.tmp", "nivra.Ini.bak"};
  WriteBytes(folder.File(dead), "[SYSTEM]\nlo");
  WriteBytes(folder.File(alive), "[SYSTEM]\nloop=");
  for (const std::string& name : others) WriteBytes(folder.File(name), "x");
  // Another run is still writing this one: it holds the lock.
  const int writer = ::open(folder.File(alive).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  ASSERT_TRUE(store->Write(file, "SYSTEM", "loop", "2"));

  EXPECT_EQ(ReadBytes(file), "[SYSTEM]\nloop=2\n");
  std::set<std::string> expected = others;
  expected.insert({"nivra.Ini", alive});
  EXPECT_EQ(folder.Entries(), expected);
  EXPECT_EQ(ReadBytes(folder.File(alive)), "[SYSTEM]\nloop=");
  ::close(writer);
}

// ---- who may write the file ---------------------------------------------------------------
// These run as an unprivileged user in a child process, so that they mean the same when the
// suite runs as root.

using testing::GiveToUnprivilegedUser;
using testing::RunUnprivileged;
using testing::UnprivilegedUser;

TEST_F(PosixProfileStore, UnreadableFileIsNeitherReadNorReplaced) {
  GiveToUnprivilegedUser(folder.Path());
  EXPECT_TRUE(RunUnprivileged([&] {
    WriteBytes(file, "[SYSTEM]\nloop=5\n");
    fs::permissions(file, fs::perms::owner_write);
    EXPECT_EQ(store->ReadProblem(file), "Permission denied");
    EXPECT_EQ(store->Read(file, "SYSTEM", "loop"), "");
    EXPECT_FALSE(store->Write(file, "SYSTEM", "loop", "2"));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadBytes(file), "[SYSTEM]\nloop=5\n");
  }));
}

struct ProtectedCase {
  const char* name;
  bool unprivileged;  // else as the user running the suite, root in CI
};

std::ostream& operator<<(std::ostream& out, const ProtectedCase& c) { return out << c.name; }

class WriteProtected : public PosixProfileStore,
                       public ::testing::WithParamInterface<ProtectedCase> {};

// A file without any write bit is write-protected, also for root, although the folder would let
// either of them replace it.
TEST_P(WriteProtected, FileStaysAsItIs) {
  GiveToUnprivilegedUser(folder.Path());
  const auto attempt = [&] {
    WriteBytes(file, "[SYSTEM]\nloop=5\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
    try {
      IniSave(*store, file, Settings{});
      ADD_FAILURE() << "no error raised";
    } catch (const IniWriteError& error) {
      EXPECT_EQ(std::string(error.what()), file + " に書き込めません");
    }
    EXPECT_EQ(ReadBytes(file), "[SYSTEM]\nloop=5\n");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(folder.Entries(), std::set<std::string>{"nivra.Ini"});
  };
  if (GetParam().unprivileged) {
    EXPECT_TRUE(RunUnprivileged(attempt));
  } else {
    attempt();
  }
}

INSTANTIATE_TEST_SUITE_P(Users, WriteProtected,
                         ::testing::Values(ProtectedCase{"SuiteUser", false},
                                           ProtectedCase{"UnprivilegedUser", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The folder belongs to someone else; the file is the user's to write.
TEST_F(PosixProfileStore, WritableFileInWriteProtectedFolderIsWrittenInPlace) {
  WriteBytes(file, "[SYSTEM]\nloop=5\n");
  GiveToUnprivilegedUser(file);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  fs::permissions(folder.Path(), fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  EXPECT_TRUE(RunUnprivileged([&] {
    Settings settings;
    settings.loop = 7;
    EXPECT_NO_THROW(IniSave(*store, file, settings));
  }));
  fs::permissions(folder.Path(), fs::perms::owner_all);
  EXPECT_EQ(ReadBytes(file),
            "[SYSTEM]\nloop=7\nwait=3\nerrlog=0\nprint=0\n[RS232C]\nbps=9600\n");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"nivra.Ini"});
}

// A file shared through its group: another member of the group writes it. The writer cannot give
// a new file the owner, so the file is written in place and keeps owner, group and mode.
TEST_F(PosixProfileStore, SharedFileKeepsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file owned by another user needs root to set up";
  const testing::User writer = UnprivilegedUser();
  GiveToUnprivilegedUser(folder.Path());  // the folder would allow a replacement
  WriteBytes(file, "[SYSTEM]\nloop=5\n");
  ASSERT_EQ(::chown(file.c_str(), 0, writer.gid), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  EXPECT_TRUE(RunUnprivileged([&] { EXPECT_TRUE(store->Write(file, "SYSTEM", "loop", "6")); }));
  EXPECT_EQ(ReadBytes(file), "[SYSTEM]\nloop=6\n");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_gid, writer.gid);
  EXPECT_EQ(after.st_mode & 07777, 0664u);
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"nivra.Ini"});
}

// A settings file mounted on its own (containers do this): it cannot be renamed over.
TEST_F(PosixProfileStore, SingleFileMountIsWrittenInPlace) {
  const std::string source = folder.File("source.Ini");
  WriteBytes(source, "[SYSTEM]\nloop=5\n");
  WriteBytes(file, "");
  const int status = testing::RunWithFileMounted(source, file, [&] {
    const bool written = store->Write(file, "SYSTEM", "loop", "6");
    const bool still_mounted = ReadBytes(file) == ReadBytes(source);
    return written && still_mounted ? 0 : 1;
  });
  if (status == testing::kNoMountNamespace) GTEST_SKIP() << "no mount namespace allowed here";
  EXPECT_EQ(status, 0) << "the write failed or replaced the mount point";
  EXPECT_EQ(ReadBytes(source), "[SYSTEM]\nloop=6\n");
  EXPECT_EQ(folder.Entries(), (std::set<std::string>{"nivra.Ini", "source.Ini"}));
}

}  // namespace
}  // namespace nivra
