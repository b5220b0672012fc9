#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The serial ports this machine has, for the port list (`nivra PORTS`). One definition per
// platform (platform/posix, platform/win32). Nothing here opens a port: opening one raises DTR,
// and that resets some devices.
namespace nivra::platform {

// A process that has a port open.
struct PortHolder {
  std::uint32_t pid = 0;
  std::string name;  // the process's short name, as the system gives it
};

struct SerialPortInfo {
  // The name the port is opened by: "/dev/ttyUSB0" on POSIX, "COM3" on Windows.
  std::string device;
  // Names that survive a reboot and lead to the same device (POSIX: the links of
  // /dev/serial/by-id and /dev/serial/by-path), sorted.
  std::vector<std::string> stable_names;
  // Of the names the caller asked about, those that lead to this device (links included).
  std::vector<std::string> known_as;
  // False for a device that the caller named but the system's list of ports lacks (a
  // pseudo-terminal, a path that is not there); `exists` then tells whether the path is there.
  bool listed = true;
  bool exists = true;
  // What it is, where the system says: the driver, the system's own description ("USB Serial
  // Port (COM3)"), the USB vendor and product ids as four hex digits each, and the USB device's
  // maker, product and serial number. Empty when unknown.
  std::string driver;
  std::string description;
  std::string usb_vendor_id;
  std::string usb_product_id;
  std::string manufacturer;
  std::string product;
  std::string serial_number;
  // Whether the processes that have it open can be told, and which they are (sorted by pid).
  // Some processes may stay unseen (another user's, without the right to look): `unseen`.
  bool holders_known = false;
  bool holders_unseen = false;
  std::vector<PortHolder> holders;
};

// Where the POSIX backend looks: the roots of sysfs, of the device folder and of the process
// folder. The tests give a tree of their own; Windows ignores them.
struct SystemRoots {
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string proc = "/proc";
};

// The machine's serial ports, plus one entry for each name of `asked` (a device path that the
// settings map) that leads to none of them. Unsorted. Never fails: what cannot be read is left
// out.
std::vector<SerialPortInfo> ListSerialPorts(const std::vector<std::string>& asked,
                                            const SystemRoots& roots = {});

// True where ports are opened by their COM name itself (Windows), false where a COM number
// stands for a device path (POSIX: the settings' [PORTS], else /dev/ttyS<n-1>).
bool PortsOpenByComName();

}  // namespace nivra::platform
