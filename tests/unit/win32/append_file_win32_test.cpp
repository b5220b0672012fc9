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
  EXPECT_TRUE(first->Append("one\n", reason)) << reason;
  EXPECT_TRUE(second->Append("two\n", reason)) << reason;
  EXPECT_TRUE(first->Append("three\n", reason)) << reason;
  first.reset();
  second.reset();
  EXPECT_EQ(testing::ReadBytes(path), "one\ntwo\nthree\n");
}

// Wine shows every file with an access list of its own making (the system and the user, from
// the Unix permissions), whatever the file was created with.
bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(Win32AppendFile, NewFileGrantsItsOwnerAlone) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not keep a file's access list";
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
  void* entry = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &entry));
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
  // The user who runs the program.
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart),
                         reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
  ::LocalFree(descriptor);
}

TEST(Win32AppendFile, SymbolicLinkIsRefusedAndItsTargetLeftAlone) {
  // Wine makes a Unix link and shows it as the file it names, never as a reparse point.
  if (UnderWine()) GTEST_SKIP() << "Wine does not show a link as a reparse point";
  testing::TempFolder dir;
  const std::string target = dir.File("hosts");
  testing::WriteBytes(target, "127.0.0.1 localhost\n");
  const std::string link = dir.File("run.trace");
  // Unprivileged creation needs developer mode on Windows; without it there is no link to try.
  constexpr DWORD kUnprivileged = 0x2;
  if (!::CreateSymbolicLinkA(link.c_str(), target.c_str(), kUnprivileged)) {
    GTEST_SKIP() << "no symbolic link can be made here (error " << ::GetLastError() << ")";
  }
  std::string reason;
  EXPECT_FALSE(OpenAppendFile(link, reason));
  EXPECT_EQ(reason, kAppendFileIsLink);
  EXPECT_EQ(testing::ReadBytes(target), "127.0.0.1 localhost\n");
}

TEST(Win32AppendFile, MissingFolderIsRefusedWithAReason) {
  testing::TempFolder dir;
  std::string reason;
  EXPECT_FALSE(OpenAppendFile(dir.File("missing\\run.trace"), reason));
  EXPECT_FALSE(reason.empty());
}

}  // namespace
}  // namespace nivra::platform
