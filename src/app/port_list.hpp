#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/profile_store.hpp"
#include "platform/serial_ports.hpp"

// The port list of `nivra PORTS`: which serial ports the machine has, what they are, the COM
// numbers that reach them and who has them open. Plain functions over what the platform found,
// so that every rule can be fed from a table.
namespace nivra {

// One key COM<n> of the settings' [PORTS] section.
struct PortMapping {
  std::uint32_t number = 0;
  std::string target;  // a device path or a socket:// / rfc2217:// URL
};

// The highest COM number a run can reach.
inline constexpr std::uint32_t kHighestComNumber = 255;

// The keys COM1..COM255 of [PORTS] that have a value, by number.
std::vector<PortMapping> ReadPortMappings(const platform::ProfileSnapshot& settings);

// The keys of [PORTS] that no port number reaches: COM256 up to kHighestMappingKey. A run refuses
// their numbers; PORTS shows them, so that a mapping nobody can use does not go unseen.
inline constexpr std::uint32_t kHighestMappingKey = 999;
std::vector<PortMapping> ReadUnusedPortMappings(const platform::ProfileSnapshot& settings);

// The device paths that the mappings name (network URLs left out), for the platform to look up.
// None where ports open by their COM name: the mapping then only reaches network ports.
std::vector<std::string> MappedDevices(const std::vector<PortMapping>& mappings,
                                       bool open_by_com_name);

// The text when there is nothing to list.
inline constexpr const char* kNoPortsLine = "no serial ports found";

// One line per port, devices first in natural order of their names (ttyS2 before ttyS10), then
// the network ports by COM number:
//   /dev/ttyUSB0 com=COM3 driver=ftdi_sio usb=0403:6001 manufacturer=FTDI product="FT232R USB UART"
//     serial=A50 by-id=/dev/serial/by-id/... by-path=/dev/serial/by-path/... open=no
// (one line). com= lists the numbers that reach the port ("-" for none); a device that only
// the settings name adds "mapped-only" (or "missing" when it is not there); a network port
// reads "<url> com=COM5 network". open= is "no", the holders as name(pid) separated by commas,
// "none-seen" when no holder was found but some processes could not be looked at, or "unknown"
// where the system cannot tell without opening the port. Every value is outside text, escaped
// by platform::EscapeText; a value with a space, a quote, a backslash or anything escaped is
// quoted ("..." with \" \\ and \xHH, \uHHHH). A holder's name has its "(", ")" and ","
// escaped as \x28, \x29 and \x2C, so that the list of holders cannot be forged.
// Each of the `unused` mappings (ReadUnusedPortMappings) ends the list with a line that says why
// no run uses it:
//   /dev/ttyUSB1 unused=COM300 why="port numbers go up to 255: a run refuses COM300"
std::vector<std::string> PortListLines(const std::vector<platform::SerialPortInfo>& ports,
                                       const std::vector<PortMapping>& mappings,
                                       bool open_by_com_name,
                                       const std::vector<PortMapping>& unused = {});

// Compares device names so that the numbers in them count as numbers.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace nivra
