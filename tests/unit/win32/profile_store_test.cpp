// The Windows backend of the settings file, on real files under Windows or Wine.
#include "platform/profile_store.hpp"

#include <gtest/gtest.h>
#include <windows.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace nivra::platform {
namespace {

// Gives each test its own store and an empty folder; the settings file itself is not created, so a
// test starts from a missing file unless it writes one.
class Win32ProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ =
        std::filesystem::temp_directory_path() / (std::string("nivra-profile-") + info->name());
    // A run that broke off before TearDown may have left its folder behind; an old file there
    // would change what the missing-file and new-file tests see.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    file_ = (folder_ / "nivra.Ini").string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Contents() const {
    // Binary mode keeps CR LF as stored; text mode on Windows would turn it into LF and the
    // comparisons with \r\n would fail.
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::unique_ptr<ProfileStore> store_ = MakeProfileStore();
  std::filesystem::path folder_;
  std::string file_;
};

TEST_F(Win32ProfileStoreTest, MissingFileReadsEmpty) {
  EXPECT_EQ(store_->Read(file_, "SYSTEM", "loop"), "");
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(Win32ProfileStoreTest, WritesANewFileThatReadsBack) {
  ASSERT_TRUE(store_->Write(file_, "SYSTEM", "loop", "2"));
  ASSERT_TRUE(store_->Write(file_, "SYSTEM", "wait", "3"));
  ASSERT_TRUE(store_->Write(file_, "RS232C", "bps", "9600"));
  // A later key joins its existing section, while a new section goes to the end.
  EXPECT_EQ(Contents(), "[SYSTEM]\r\nloop=2\r\nwait=3\r\n[RS232C]\r\nbps=9600\r\n");
  EXPECT_EQ(store_->Read(file_, "SYSTEM", "wait"), "3");
  EXPECT_EQ(store_->Read(file_, "RS232C", "bps"), "9600");
  // The lookup stays within the named section: loop exists, but only under SYSTEM.
  EXPECT_EQ(store_->Read(file_, "RS232C", "loop"), "");
}

TEST_F(Win32ProfileStoreTest, ReadsAtMost1023Bytes) {
  const std::string long_value(1500, '7');
  ASSERT_TRUE(store_->Write(file_, "SYSTEM", "loop", long_value));
  // Of the 1500 bytes written, the read gives back the first 1023 and still counts as a normal
  // result.
  EXPECT_EQ(store_->Read(file_, "SYSTEM", "loop"), long_value.substr(0, 1023));
}

// A write-protected file stays as it is, as the profile functions leave it.
TEST_F(Win32ProfileStoreTest, WriteProtectedFileIsNotWritten) {
  {
    // The inner scope closes the stream, so the text is on disk before the file is protected.
    std::ofstream out(file_, std::ios::binary);
    out << "[SYSTEM]\r\nloop=5\r\n";
  }
  ASSERT_TRUE(::SetFileAttributesW(std::filesystem::path(file_).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(store_->Write(file_, "SYSTEM", "loop", "2"));
  EXPECT_EQ(Contents(), "[SYSTEM]\r\nloop=5\r\n");
  EXPECT_EQ(store_->Read(file_, "SYSTEM", "loop"), "5");
  ::SetFileAttributesW(std::filesystem::path(file_).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Notepad's UTF-8 with its mark: the first section is seen, and INI keeps the mark.
TEST_F(Win32ProfileStoreTest, Utf8MarkKeepsTheFirstSectionAndTheMark) {
  {
    std::ofstream out(file_, std::ios::binary);
    out << "\xEF\xBB\xBF[SYSTEM]\r\nloop=5\r\n";
  }
  EXPECT_EQ(store_->Read(file_, "SYSTEM", "loop"), "5");
  ASSERT_TRUE(store_->Write(file_, "SYSTEM", "wait", "3"));
  // The new key lands under the existing [SYSTEM]; a mark taken as part of the first line would
  // have led to a second section.
  EXPECT_EQ(Contents(), "\xEF\xBB\xBF[SYSTEM]\r\nloop=5\r\nwait=3\r\n");
}

TEST_F(Win32ProfileStoreTest, WriteIntoAMissingFolderFails) {
  const std::string nowhere = (folder_ / "missing" / "nivra.Ini").string();
  // The store does not create the parent folder; it reports the failure through its return value.
  EXPECT_FALSE(store_->Write(nowhere, "SYSTEM", "loop", "2"));
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

}  // namespace
}  // namespace nivra::platform
