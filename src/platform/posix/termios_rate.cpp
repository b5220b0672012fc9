#include "platform/posix/termios_rate.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace nivra::platform::posix {

bool SetFreeRate(int fd, std::uint32_t rate) {
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
  tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = rate;
  tio.c_ospeed = rate;
  // The UART driver rounds to the nearest rate its divisor can make, as the Windows driver does.
  return ::ioctl(fd, TCSETS2, &tio) == 0;
}

std::optional<std::uint32_t> ReadRate(int fd) {
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return std::nullopt;
  return tio.c_ospeed;
}

}  // namespace nivra::platform::posix
