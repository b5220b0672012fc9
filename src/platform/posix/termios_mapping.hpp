#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>

#include "platform/serial_driver.hpp"

// How a device control block is carried onto a termios record and read back from it. Kept free
// of any descriptor so that the mapping can be checked on its own.
namespace nivra::platform::posix {

// The speed constant of a rate that termios names (B9600 for 9600), or nothing for any other
// rate, which has to go through the kernel's free-rate interface instead.
std::optional<speed_t> StandardSpeed(std::uint32_t rate);

// The rate of a termios speed constant; 0 for B0 or a constant that names no rate.
std::uint32_t RateOfSpeed(speed_t speed);

// Writes the line settings of `dcb` (data bits, parity, stop bits, handshaking, XON/XOFF
// characters) into `tio`, leaving the rate alone. False, with `tio` unchanged, when the block
// asks for something the line cannot do: 4 or more than 8 data bits, an unknown parity or stop
// bit value, 1.5 stop bits with anything but 5 data bits, 2 stop bits with 5 data bits, a rate of
// 0, or software handshaking with the same XON and XOFF character.
bool DcbToTermios(const DCB& dcb, termios& tio);

// Fills the fields of `dcb` that the line holds from `tio` and `rate`. Every other field keeps
// the value it had, so a block last given to the port comes back as it was set.
void TermiosToDcb(const termios& tio, std::uint32_t rate, DCB& dcb);

}  // namespace nivra::platform::posix
