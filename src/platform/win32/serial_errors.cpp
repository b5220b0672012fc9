// Why a port did not open, on Windows: the system's own error numbers, in the words a user can
// act on where there are some, else in the system's message.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/serial_errors.hpp"

#include <windows.h>

#include <string>

#include "platform/win32/code_page.hpp"

namespace nivra::platform {

// The named numbers are the system's.
static_assert(kErrorInvalidFunction == ERROR_INVALID_FUNCTION);
static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND);
static_assert(kErrorPathNotFound == ERROR_PATH_NOT_FOUND);
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(kErrorInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(kErrorGenFailure == ERROR_GEN_FAILURE);
static_assert(kErrorSharingViolation == ERROR_SHARING_VIOLATION);
static_assert(kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(kErrorInvalidName == ERROR_INVALID_NAME);
static_assert(kErrorOperationAborted == ERROR_OPERATION_ABORTED);
static_assert(kNetErrorNotSupported == ERROR_NOT_SUPPORTED);
static_assert(kNetErrorInvalidName == ERROR_INVALID_NETNAME);
static_assert(kNetErrorNoReply == ERROR_TIMEOUT);
static_assert(kNetErrorAccess == WSAEACCES);
static_assert(kNetErrorAddressNotAvailable == WSAEADDRNOTAVAIL);
static_assert(kNetErrorNetworkDown == WSAENETDOWN);
static_assert(kNetErrorNetworkUnreachable == WSAENETUNREACH);
static_assert(kNetErrorConnectionAborted == WSAECONNABORTED);
static_assert(kNetErrorConnectionReset == WSAECONNRESET);
static_assert(kNetErrorTimedOut == WSAETIMEDOUT);
static_assert(kNetErrorConnectionRefused == WSAECONNREFUSED);
static_assert(kNetErrorHostUnreachable == WSAEHOSTUNREACH);
static_assert(kNetErrorHostNotFound == WSAHOST_NOT_FOUND);
static_assert(kNetErrorTryAgain == WSATRY_AGAIN);

std::string win32::SystemErrorMessage(unsigned long error) {
  // Language 0 asks for the user's language and its fallbacks; a system that has none of
  // those for this message may still have it in English.
  for (const DWORD language : {DWORD{0}, DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}}) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason;
    if (length > 0 && text != nullptr) reason = Utf8OfUtf16(std::wstring_view(text, length));
    if (text != nullptr) ::LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.')) {
      reason.pop_back();
    }
    if (!reason.empty()) return reason;
  }
  return "system error " + std::to_string(error);
}

const std::uint32_t kErrorPortHeld = kErrorAccessDenied;

std::string OpenErrorReason(std::uint32_t system_error) {
  switch (system_error) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorInvalidName:
      return "no such device";
    case kErrorAccessDenied:
    case kErrorSharingViolation:
      return "busy - held by another program";
    case kErrorOwnTerminal:
      return kOwnTerminalReason;
    default:
      break;
  }
  return win32::SystemErrorMessage(system_error);
}

}  // namespace nivra::platform
