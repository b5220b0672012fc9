#pragma once

#include <cstdint>
#include <optional>

// Rates outside the termios speed constants go through the kernel's termios2 record, whose
// header cannot share a translation unit with <termios.h>; these two calls are all that leaks
// out of it.
namespace nivra::platform::posix {

// Sets the line to `rate` bits per second in both directions, keeping every other setting.
bool SetFreeRate(int fd, std::uint32_t rate);

// The output rate the kernel holds for the line, whatever way it was set.
std::optional<std::uint32_t> ReadRate(int fd);

}  // namespace nivra::platform::posix
