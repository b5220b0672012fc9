// Whole-file replacement of the list files on Windows or Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/files.hpp"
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
