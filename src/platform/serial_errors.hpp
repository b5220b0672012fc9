#pragma once

#include <cstdint>
#include <string>

// What a serial driver reports when a call fails, and how a user is told why a port did not
// open.
namespace nivra::platform {

// The system error numbers the drivers report through SerialDriver::GetLastError. They carry
// the Windows values: the Win32 driver passes the system's own on, the termios driver maps each
// errno onto one of these. ERROR_IO_INCOMPLETE and ERROR_IO_PENDING, which the component reads
// by the system's own names, are in serial_driver.hpp.
inline constexpr std::uint32_t kErrorInvalidFunction = 1;  // not a serial port
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorSharingViolation = 32;  // held by another program
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidName = 123;  // a name the system cannot open
inline constexpr std::uint32_t kErrorOperationAborted = 995;
// The program's own: the port named is the terminal the program runs on, or the console
// (bit 29 marks an application's own number on Windows).
inline constexpr std::uint32_t kErrorOwnTerminal = 0x20000001;

// A POSIX errno that has no number above, carried as an application-defined code (bit 29, which
// the system's own codes never set), so that a reason can still name it. Only the termios driver
// makes these.
inline constexpr std::uint32_t kErrnoCode = 0x20000000u;

// What the network ports report (socket:// and rfc2217://), with Winsock's numbers on every
// system, so that a reason reads the same wherever the program runs.
inline constexpr std::uint32_t kNetErrorNotSupported = 50;   // the server refused the option
inline constexpr std::uint32_t kNetErrorInvalidName = 1214;  // not socket:// or rfc2217://
inline constexpr std::uint32_t kNetErrorNoReply = 1460;      // the server did not answer
inline constexpr std::uint32_t kNetErrorProtocol = 13;       // the server broke the framing
inline constexpr std::uint32_t kNetErrorAccess = 10013;
inline constexpr std::uint32_t kNetErrorAddressNotAvailable = 10049;
inline constexpr std::uint32_t kNetErrorNetworkDown = 10050;
inline constexpr std::uint32_t kNetErrorNetworkUnreachable = 10051;
inline constexpr std::uint32_t kNetErrorConnectionAborted = 10053;
inline constexpr std::uint32_t kNetErrorConnectionReset = 10054;  // also: closed by the server
inline constexpr std::uint32_t kNetErrorTimedOut = 10060;
inline constexpr std::uint32_t kNetErrorConnectionRefused = 10061;
inline constexpr std::uint32_t kNetErrorHostUnreachable = 10065;
inline constexpr std::uint32_t kNetErrorHostNotFound = 11001;
inline constexpr std::uint32_t kNetErrorTryAgain = 11002;

// Why a port of the system's serial driver could not be opened, in words a user can act on, from
// the error number it reported (e.g. "busy - held by another program"). One definition per
// platform (platform/posix, platform/win32). The words for the kNetError* numbers belong to the
// network ports (netport/messages.hpp), which ask this for every other number.
std::string OpenErrorReason(std::uint32_t system_error);

// What the system's serial driver reports for a port that another program holds open: Windows
// refuses a second CreateFile of a COM port (it opens for one handle only) with
// kErrorAccessDenied; the termios driver reports its lock's refusal as kErrorSharingViolation.
// OpenErrorReason gives both as "busy - held by another program". One definition per platform.
extern const std::uint32_t kErrorPortHeld;

// The words for kErrorOwnTerminal, the same on every system.
inline constexpr const char* kOwnTerminalReason =
    "that is this program's own terminal (standard input, output or error, or the controlling "
    "terminal) or the console, not the device's port";

}  // namespace nivra::platform
