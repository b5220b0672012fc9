// Whole-file replacement of the list files on Windows or Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/files.hpp"
#include "platform/profile_store.hpp"
#include "platform/win32/code_page.hpp"
#include "support/temp_folder.hpp"

namespace nivra {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

// A run killed while it wrote leaves its temporary behind; a later run with the same process id
// (ids are reused) must still write the list.
TEST(Win32ReplaceFile, TemporariesLeftWithThisProcessIdDoNotStopTheWrite) {
  TempFolder folder;
  const std::string target = folder.File("blist.txt");
  const std::string stem = target + ".~" + std::to_string(::GetCurrentProcessId()) + "-";
  for (int n = 0; n < 16; ++n) WriteBytes(stem + std::to_string(n) + ".tmp", "half");
  EXPECT_EQ(platform::ReplaceFile(target, "B01\r\n"), "");
  EXPECT_EQ(ReadBytes(target), "B01\r\n");
}

// A list written as it arrives: the old list stays until the commit, and an uncommitted one
// leaves no file behind.
TEST(Win32FileReplacement, ReplacesOnlyWhenCommitted) {
  TempFolder folder;
  const std::string target = folder.File("blist.txt");
  WriteBytes(target, "old\r\n");
  {
    platform::FileReplacement next(target);
    next.Write("Clear\r\n");
    EXPECT_EQ(ReadBytes(target), "old\r\n");
  }
  EXPECT_EQ(ReadBytes(target), "old\r\n");

  platform::FileReplacement next(target);
  next.Write("Clear\r\n");
  next.Write("End\r\n");
  EXPECT_EQ(next.Commit(), "");
  EXPECT_EQ(ReadBytes(target), "Clear\r\nEnd\r\n");
  WIN32_FIND_DATAA found{};
  const HANDLE search = ::FindFirstFileA((target + ".~*.tmp").c_str(), &found);
  EXPECT_EQ(search, INVALID_HANDLE_VALUE) << "a temporary file was left: " << found.cFileName;
  if (search != INVALID_HANDLE_VALUE) ::FindClose(search);
}

// Another program holds the old list open. Sharing is a property of each handle, so a handle of
// this process holds the file just as another program's would.
struct HeldCase {
  const char* name;
  DWORD sharing;     // what the holder lets others do
  bool may_replace;  // the system may replace the file under this holder
};

class Win32HeldFile : public ::testing::TestWithParam<HeldCase> {};

TEST_P(Win32HeldFile, TheNewListIsNeverLost) {
  TempFolder folder;
  const std::string target = folder.File("blist.txt");
  WriteBytes(target, "old\r\n");
  HANDLE holder = ::CreateFileA(target.c_str(), GENERIC_READ, GetParam().sharing, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const std::string error = platform::ReplaceFile(target, "B01\r\n");
  ::CloseHandle(holder);
  if (error.empty()) {
    EXPECT_TRUE(GetParam().may_replace) << "replaced under a holder that forbids deleting";
    EXPECT_EQ(ReadBytes(target), "B01\r\n");
    return;
  }
  // Not replaced: the old file is whole, and the reason names the file that has the new text.
  EXPECT_EQ(ReadBytes(target), "old\r\n");
  const std::string marker = "; the new text is kept in ";
  const std::size_t at = error.find(marker);
  ASSERT_NE(at, std::string::npos) << error;
  const std::string kept = error.substr(at + marker.size());
  EXPECT_EQ(kept.rfind(target + ".~", 0), 0u) << kept;
  EXPECT_EQ(ReadBytes(kept), "B01\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Holders, Win32HeldFile,
    // With delete sharing, Windows 10 1709 and later replace the file under its holder; Wine
    // and older systems keep the new text instead.
    ::testing::Values(HeldCase{"SharesReadOnly", FILE_SHARE_READ, false},
                      HeldCase{"SharesEverything",
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder in the list's place is no held file: refused with the system's reason, and nothing
// is left behind.
TEST(Win32ReplaceFile, AFolderInTheListsPlaceIsRefusedAndLeavesNothing) {
  TempFolder folder;
  const std::string target = folder.File("blist.txt");
  ASSERT_TRUE(::CreateDirectoryA(target.c_str(), nullptr));
  const std::string error = platform::ReplaceFile(target, "B01\r\n");
  EXPECT_NE(error, "");
  EXPECT_EQ(error.find("kept"), std::string::npos) << error;
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"blist.txt"});
}

// Without any holder the replacement succeeds and leaves no temporary behind.
TEST(Win32ReplaceFile, ReplacesAFileNobodyHoldsAndLeavesNothingElse) {
  TempFolder folder;
  const std::string target = folder.File("blist.txt");
  WriteBytes(target, "old\r\n");
  EXPECT_EQ(platform::ReplaceFile(target, "B01\r\n"), "");
  EXPECT_EQ(ReadBytes(target), "B01\r\n");
  WIN32_FIND_DATAA found{};
  HANDLE search = ::FindFirstFileA((target + ".~*").c_str(), &found);
  EXPECT_EQ(search, INVALID_HANDLE_VALUE) << found.cFileName;
  if (search != INVALID_HANDLE_VALUE) ::FindClose(search);
}

// Paths are UTF-8 inside the program: a folder named with characters that the ANSI code page
// cannot hold (Japanese and a German umlaut together fit no ANSI code page) works for every file
// a run reads or writes.
TEST(Win32UnicodePaths, EveryFileOfARunWorksInAFolderNoCodePageHolds) {
  TempFolder folder;
  const std::string name = "\xE6\x97\xA5\xE6\x9C\xAC-M\xC3\xBCller";
  const std::wstring wide_name = platform::win32::Utf16OfUtf8(name);
  ASSERT_EQ(wide_name, L"\u65E5\u672C-M\u00FCller");
  const std::filesystem::path wide_folder = folder.Path() / wide_name;
  ASSERT_TRUE(std::filesystem::create_directory(wide_folder));
  const std::string base = platform::win32::Utf8OfUtf16(wide_folder.wstring()) + "\\";

  EXPECT_EQ(platform::ReplaceFile(base + "blist.txt", "B01\r\n"), "");
  std::string bytes;
  EXPECT_EQ(platform::ReadRegularFile(base + "blist.txt", 100, bytes), platform::FileRead::kRead);
  EXPECT_EQ(bytes, "B01\r\n");

  EXPECT_TRUE(platform::AppendLine(base + "error.log", "entry\r\n", "#header\r\n"));
  EXPECT_EQ(platform::ReadRegularFile(base + "error.log", 100, bytes), platform::FileRead::kRead);
  EXPECT_EQ(bytes, "#header\r\nentry\r\n");

  const auto profile = platform::MakeProfileStore();
  EXPECT_TRUE(profile->Write(base + "nivra.Ini", "SYSTEM", "loop", "5"));
  EXPECT_EQ(profile->Read(base + "nivra.Ini", "SYSTEM", "loop"), "5");
  EXPECT_EQ(profile->ReadProblem(base + "nivra.Ini"), "");

  // Each under its own name, not one with question marks in a folder of that name.
  for (const wchar_t* file : {L"blist.txt", L"error.log", L"nivra.Ini"}) {
    EXPECT_TRUE(std::filesystem::exists(wide_folder / file)) << platform::win32::Utf8OfUtf16(file);
  }
}

// A device name opens the device, not a file: it must be refused, never read (CON would wait for
// keyboard input for ever).
TEST(Win32ReadRegularFile, DeviceNamesAreNotFiles) {
  for (const char* name : {"NUL", "CON", "CONIN$"}) {
    std::string bytes;
    EXPECT_NE(platform::ReadRegularFile(name, 100, bytes), platform::FileRead::kRead) << name;
  }
}

TEST(Win32ReadRegularFile, ReadsADiskFileWhole) {
  TempFolder folder;
  WriteBytes(folder.File("run.txt"), "A\r\nB\r\n");
  std::string bytes;
  EXPECT_EQ(platform::ReadRegularFile(folder.File("run.txt"), 100, bytes),
            platform::FileRead::kRead);
  EXPECT_EQ(bytes, "A\r\nB\r\n");
  EXPECT_EQ(platform::ReadRegularFile(folder.File("run.txt"), 5, bytes),
            platform::FileRead::kTooLarge);
}

}  // namespace
}  // namespace nivra
