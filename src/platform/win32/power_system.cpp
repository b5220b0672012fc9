// The PCOFF request on Windows: a forced shutdown without power-off, with the shutdown
// privilege enabled first on the NT family. Every failure is silent: the caller ends the run
// as usual and the computer simply stays on.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <memory>

#include "platform/power.hpp"

namespace nivra::platform {
namespace {

// EWX_SHUTDOWN | EWX_FORCE: close the other programs without asking them; no EWX_POWEROFF.
constexpr UINT kShutdownFlags = EWX_SHUTDOWN | EWX_FORCE;
static_assert(kShutdownFlags == 5);
// TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY
constexpr DWORD kTokenAccess = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;
static_assert(kTokenAccess == 0x28);
static_assert(sizeof(OSVERSIONINFOA) == 148);

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// True on the NT family. When the version query itself fails we take the NT path: every
// Windows this program is built for belongs to it, and the privilege step is harmless where
// it is not needed, while leaving it out would make the shutdown request fail.
bool IsWinNT() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (GetVersionExA(&version) == 0) return true;
  return version.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// Enables the shutdown privilege of the own process and asks for the shutdown. Non-zero when
// the request was accepted, 0 when any step failed.
BOOL ShutdownNT() {
  HANDLE raw_token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), kTokenAccess, &raw_token) == 0) return 0;
  const UniqueHandle token(raw_token);

  TOKEN_PRIVILEGES privileges{};
  if (LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &privileges.Privileges[0].Luid) == 0) {
    return 0;
  }
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // A non-zero result counts as success; whether the privilege was granted shows in the
  // shutdown request itself.
  if (AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr) == 0) return 0;
  return ExitWindowsEx(kShutdownFlags, 0);
}

void PowerOffWindows() {
  if (IsWinNT()) {
    ShutdownNT();
  } else {
    ExitWindowsEx(kShutdownFlags, 0);
  }
}

class WindowsPowerService final : public PowerService {
 public:
  void PowerOff() override { PowerOffWindows(); }
};

}  // namespace

std::unique_ptr<PowerService> MakePowerService() { return std::make_unique<WindowsPowerService>(); }

}  // namespace nivra::platform
