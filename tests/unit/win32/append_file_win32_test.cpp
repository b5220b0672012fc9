// The trace file on Windows: appends from two handles, and an access list for its owner and the
// local Administrators.
#include <windows.h>
// <windows.h> first: aclapi.h needs its types.
#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/append_file.hpp"
#include "platform/win32/trace_access.hpp"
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

// The user who runs the program, and the local Administrators group.
struct Grantees {
  std::string user;  // a TOKEN_USER
  PSID administrators = nullptr;
  Grantees() {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      DWORD size = 0;
      ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      user.assign(size, '\0');
      if (!::GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
      ::CloseHandle(token);
    }
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    ::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                               0, 0, 0, 0, &administrators);
  }
  ~Grantees() {
    if (administrators != nullptr) ::FreeSid(administrators);
  }
  PSID User() {
    return user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  }
};

// Two entries, full access each: the user's first, then the Administrators'.
void ExpectOwnerAndAdministrators(PACL dacl) {
  Grantees grantees;
  ASSERT_NE(grantees.User(), nullptr);
  ASSERT_NE(grantees.administrators, nullptr);
  ASSERT_NE(dacl, nullptr) << "a file without an access list is open to everyone";
  ASSERT_EQ(dacl->AceCount, 2u) << "the owner's entry and the Administrators'";
  const PSID expected[] = {grantees.User(), grantees.administrators};
  for (DWORD i = 0; i < 2; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &entry));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
    EXPECT_EQ(allowed->Header.AceFlags & INHERITED_ACE, 0) << i;
    EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS)) << i;
    EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart), expected[i])) << i;
  }
}

// The descriptor handed to the system when the file is created (Wine builds it as Windows does,
// though it keeps no access list on the file itself).
TEST(Win32AppendFile, NewFileDescriptorGrantsOwnerAndAdministrators) {
  Grantees grantees;
  ASSERT_NE(grantees.User(), nullptr);
  char* sid = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidA(grantees.User(), &sid));
  const std::string text = win32::TraceAccessList(sid);
  ::LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr))
      << text;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the folder's entries are not inherited";
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  ExpectOwnerAndAdministrators(dacl);
  ::LocalFree(descriptor);
}

TEST(Win32AppendFile, NewFileGrantsItsOwnerAndAdministrators) {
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
  ExpectOwnerAndAdministrators(dacl);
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
