// Why a port did not open, on POSIX systems: the termios driver reports each failure as one
// of the named system error numbers, or as its errno (kErrnoCode) where none fits.
#include "platform/serial_errors.hpp"

#include <cstring>
#include <string>

namespace nivra::platform {

const std::uint32_t kErrorPortHeld = kErrorSharingViolation;

std::string OpenErrorReason(std::uint32_t system_error) {
  switch (system_error) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorInvalidName:
      return "no such device";
    case kErrorAccessDenied:
      return "permission denied - the user needs to be in the group that owns the device, "
             "usually 'dialout' (sudo usermod -aG dialout $USER, then log in again)";
    case kErrorSharingViolation:
      return "busy - held by another program";
    case kErrorOwnTerminal:
      return kOwnTerminalReason;
    case kErrorInvalidFunction:
      return "not a serial port";
    case kErrorGenFailure:
      // What the termios driver reports for EIO.
      return "input/output error (EIO) - the device is gone or not working";
    default:
      break;
  }
  if ((system_error & kErrnoCode) != 0) {
    // The system's own words and name for it, e.g. "Is a directory (EISDIR)".
    const int err = static_cast<int>(system_error & ~kErrnoCode);
    const char* name = ::strerrorname_np(err);
    return std::string(std::strerror(err)) + " (" +
           (name != nullptr ? std::string(name) : "errno " + std::to_string(err)) + ")";
  }
  return "system error " + std::to_string(system_error);
}

}  // namespace nivra::platform
