#pragma once

// Conversions between the driver interface's records and the system's own. Our header comes
// first: its constant names are macros once <windows.h> has been read.
#include "platform/serial_driver.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace nivra::platform::win32 {

::DCB ToSystem(const platform::DCB& dcb);
platform::DCB FromSystem(const ::DCB& dcb);

::COMMTIMEOUTS ToSystem(const platform::COMMTIMEOUTS& timeouts);
platform::COMMTIMEOUTS FromSystem(const ::COMMTIMEOUTS& timeouts);

platform::COMSTAT FromSystem(const ::COMSTAT& status);

// The path CreateFileA opens for a port name: "COM<n>" lies in the device namespace
// ("\\.\COM<n>"), the only spelling that reaches COM10 and above.
std::string DevicePath(const std::string& name);

}  // namespace nivra::platform::win32
