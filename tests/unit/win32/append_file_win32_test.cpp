// The trace file on Windows: appends from two handles, and an access list for its owner alone.
#include <windows.h>
// <windows.h> first: aclapi.h needs its types.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/append_file.hpp"
#include "support/temp_folder.hpp"

namespace nivra::platform {
namespace {

TEST(Win32AppendFile, AppendsBehindEveryWriter) {
  testing::TempFolder dir;
  const std::string path = dir.File("run.trace");
  std::string reason;
  auto first = OpenAppendFile(path, reason);
  ASSERT_TRUE(first) << reason;
  auto second = OpenAppendFile(path, reason);
  ASSERT_TRUE(second) << reason;
  EXPECT_TRUE(first->Append("one\n"));
  EXPECT_TRUE(second->Append("two\n"));
  EXPECT_TRUE(first->Append("three\n"));
  first.reset();
  second.reset();
  EXPECT_EQ(testing::ReadBytes(path), "one\ntwo\nthree\n");
}

TEST(Win32AppendFile, NewFileGrantsItsOwnerAlone) {
  testing::TempFolder dir;
  const std::string path = dir.File("run.trace");
  std::string reason;
  ASSERT_TRUE(OpenAppendFile(path, reason)) << reason;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr) << "a file without an access list is open to everyone";
  EXPECT_EQ(dacl->AceCount, 1u) << "one entry: the owner's";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "nothing inherited from the folder";
  ::LocalFree(descriptor);
}

TEST(Win32AppendFile, MissingFolderIsRefusedWithAReason) {
  testing::TempFolder dir;
  std::string reason;
  EXPECT_FALSE(OpenAppendFile(dir.File("missing\\run.trace"), reason));
  EXPECT_FALSE(reason.empty());
}

}  // namespace
}  // namespace nivra::platform
