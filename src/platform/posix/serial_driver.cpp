// The serial driver on termios. A port handle stands for one open tty; the event wait blocks in
// poll() on the tty and two eventfds, one rung when the event mask changes and one rung (and
// left ringing) when the handle is closed.
//
// What the line cannot express the way the Windows driver does:
// - DTR/DSR handshaking has no termios form: DTR_CONTROL_HANDSHAKE raises DTR like
//   DTR_CONTROL_ENABLE, and fOutxDsrFlow does not hold the output back. RTS_CONTROL_TOGGLE raises
//   RTS like RTS_CONTROL_ENABLE. The block keeps the values as set.
// - Modem line events (EV_CTS, EV_DSR, EV_RLSD, EV_RING), EV_BREAK, EV_ERR and EV_RXFLAG are
//   never reported: waiting for them would need a thread of its own in TIOCMIWAIT, and no caller
//   of this program asks for them. Line errors are still counted by ClearCommError where the
//   device keeps counters (TIOCGICOUNT; a pseudo-terminal has none, and a port whose counters
//   could not be read at open is never asked again). The bytes themselves are read as the line
//   delivers them: marking them (PARMRK) would put extra bytes into what was received.
// - Transfers complete before WriteFile and ReadFile return; both then return true with the
//   count, as the Windows driver does for a transfer that completes at once. Nothing is ever
//   pending, so GetOverlappedResult has nothing to report.
#include "platform/serial_driver.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/posix/own_terminal.hpp"
#include "platform/posix/posix_serial_driver.hpp"
#include "platform/posix/serial_port_state.hpp"
#include "platform/posix/termios_mapping.hpp"
#include "platform/posix/termios_rate.hpp"
#include "platform/serial_errors.hpp"

namespace nivra::platform {
namespace posix {

PosixSerialDriver::PosixSerialDriver(DeviceResolver resolver) : resolver_(std::move(resolver)) {}

EventHandle PosixSerialDriver::CreateEventA() { return next_event_++; }

void PosixSerialDriver::CloseEvent(EventHandle) {}

std::string PosixSerialDriver::DevicePath(const std::string& name) {
  return resolver_ ? resolver_(name) : std::string();
}

CommHandle PosixSerialDriver::CreateFileA(const std::string& name) {
  const std::string path = resolver_ ? resolver_(name) : std::string();
  if (path.empty()) {
    Fail(kErrorFileNotFound);
    return kInvalidHandle;
  }
  auto port = std::make_shared<Port>();
  port->fd = UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!port->fd.valid()) {
    // A device that another program holds exclusively is busy, not forbidden.
    Fail(errno == EBUSY ? kErrorPortHeld : ErrorOfErrno(errno));
    return kInvalidHandle;
  }
  const int fd = port->fd.get();
  if (!::isatty(fd)) {
    Fail(kErrorInvalidFunction);
    return kInvalidHandle;
  }
  // Before anything changes the line: the user's own terminal keeps its modes.
  if (posix::IsOwnTerminalOrConsole(posix::NumbersOf(fd), posix::OwnTerminals())) {
    Fail(kErrorOwnTerminal);
    return kInvalidHandle;
  }
  // An advisory lock on the device is what every cooperating program checks; TIOCEXCL (set
  // below) keeps out the ones that do not look, except root.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    Fail(errno == EWOULDBLOCK ? kErrorPortHeld : ErrorOfErrno(errno));
    return kInvalidHandle;
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    Fail(errno == ENOTTY ? kErrorInvalidFunction : ErrorOfErrno(errno));
    return kInvalidHandle;
  }
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    Fail(ErrorOfErrno(errno));
    return kInvalidHandle;
  }
  port->mask_wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  port->close_wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!port->mask_wake.valid() || !port->close_wake.valid()) {
    Fail(ErrorOfErrno(errno));
    return kInvalidHandle;
  }

  port->dcb.DCBlength = sizeof(DCB);
  port->dcb.Flags = kDcbBinary | (DTR_CONTROL_ENABLE << kDcbDtrControlShift) |
                    (RTS_CONTROL_ENABLE << kDcbRtsControlShift);
  posix::TermiosToDcb(tio, CurrentRate(fd, tio), port->dcb);
  port->counters = ReadLineCounters(fd);
  // From here on no other open of the device succeeds (root's excepted), whether or not that
  // program locks it. Last, so that no failure above leaves the mode set on a tty that someone
  // else holds open; CloseHandle clears it for the same reason.
  ::ioctl(fd, TIOCEXCL);

  return ports_.Add(std::move(port));
}

bool PosixSerialDriver::CloseHandle(CommHandle handle) {
  std::shared_ptr<Port> port = ports_.Take(handle);
  if (!port) return Fail(kErrorInvalidHandle);
  std::unique_lock lock(port->mutex);
  port->closed = true;
  Ring(port->close_wake.get());
  port->idle.wait(lock, [&] { return port->active == 0; });
  // Exclusive use is a mode of the tty, not of our descriptor: it would outlive the close on a
  // device that another program still holds open. Closing the descriptor releases the lock.
  ::ioctl(port->fd.get(), TIOCNXCL);
  port->fd.reset();
  port->mask_wake.reset();
  port->close_wake.reset();
  return true;
}

bool PosixSerialDriver::SetupComm(CommHandle handle, std::uint32_t, std::uint32_t) {
  // The tty's queues have the sizes the kernel gives them.
  return static_cast<bool>(Use(handle));
}

bool PosixSerialDriver::PurgeComm(CommHandle handle, std::uint32_t flags) {
  PortUse port = Use(handle);
  if (!port) return false;
  const bool rx = (flags & (PURGE_RXABORT | PURGE_RXCLEAR)) != 0;
  const bool tx = (flags & (PURGE_TXABORT | PURGE_TXCLEAR)) != 0;
  if (!rx && !tx) return true;
  if (::tcflush(port->fd.get(), rx && tx ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH)) != 0) {
    return Fail(ErrorOfErrno(errno));
  }
  std::lock_guard lock(port->mutex);
  port->wait.Purge(rx, tx);
  if (rx) {
    port->in_queue_known = 0;
    port->in_queue_told = false;
  }
  return true;
}

bool PosixSerialDriver::FlushFileBuffers(CommHandle handle) {
  PortUse port = Use(handle);
  if (!port) return false;
  while (::tcdrain(port->fd.get()) != 0) {
    if (errno != EINTR) return Fail(ErrorOfErrno(errno));
  }
  return true;
}

bool PosixSerialDriver::SetCommTimeouts(CommHandle handle, const COMMTIMEOUTS& timeouts) {
  PortUse port = Use(handle);
  if (!port) return false;
  std::lock_guard lock(port->mutex);
  port->timeouts = timeouts;
  return true;
}

bool PosixSerialDriver::GetCommState(CommHandle handle, DCB& dcb) {
  PortUse port = Use(handle);
  if (!port) return false;
  std::lock_guard lock(port->mutex);
  const int fd = port->fd.get();
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return Fail(ErrorOfErrno(errno));
  dcb = port->dcb;
  posix::TermiosToDcb(tio, CurrentRate(fd, tio), dcb);
  return true;
}

bool PosixSerialDriver::SetCommState(CommHandle handle, const DCB& dcb) {
  PortUse port = Use(handle);
  if (!port) return false;
  std::lock_guard lock(port->mutex);
  const int fd = port->fd.get();
  termios before{};
  if (::tcgetattr(fd, &before) != 0) return Fail(ErrorOfErrno(errno));
  termios tio = before;
  if (!posix::DcbToTermios(dcb, tio)) return Fail(kErrorInvalidParameter);
  const std::optional<speed_t> speed = posix::StandardSpeed(dcb.BaudRate);
  if (speed && ::cfsetspeed(&tio, *speed) != 0) return Fail(kErrorInvalidParameter);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return Fail(ErrorOfErrno(errno));
  if (!speed && !posix::SetFreeRate(fd, dcb.BaudRate)) {
    // The line keeps its previous settings, as when the driver refuses a block.
    ::tcsetattr(fd, TCSANOW, &before);
    return Fail(kErrorInvalidParameter);
  }
  const std::uint32_t dtr = (dcb.Flags & kDcbDtrControlMask) >> kDcbDtrControlShift;
  const std::uint32_t rts = (dcb.Flags & kDcbRtsControlMask) >> kDcbRtsControlShift;
  SetModemLine(fd, TIOCM_DTR, dtr != DTR_CONTROL_DISABLE);
  if (rts != RTS_CONTROL_HANDSHAKE) SetModemLine(fd, TIOCM_RTS, rts != RTS_CONTROL_DISABLE);
  port->dcb = dcb;
  return true;
}

bool PosixSerialDriver::GetCommModemStatus(CommHandle handle, std::uint32_t& status) {
  PortUse port = Use(handle);
  if (!port) return false;
  int lines = 0;
  if (::ioctl(port->fd.get(), TIOCMGET, &lines) != 0) return Fail(ErrorOfErrno(errno));
  status = 0;
  if ((lines & TIOCM_CTS) != 0) status |= MS_CTS_ON;
  if ((lines & TIOCM_DSR) != 0) status |= MS_DSR_ON;
  if ((lines & TIOCM_RNG) != 0) status |= MS_RING_ON;
  if ((lines & TIOCM_CAR) != 0) status |= MS_RLSD_ON;
  return true;
}

bool PosixSerialDriver::EscapeCommFunction(CommHandle handle, std::uint32_t function) {
  PortUse port = Use(handle);
  if (!port) return false;
  const int fd = port->fd.get();
  int rc = 0;
  int bits = 0;
  switch (function) {
    case SETDTR:
    case CLRDTR:
      bits = TIOCM_DTR;
      rc = ::ioctl(fd, function == SETDTR ? TIOCMBIS : TIOCMBIC, &bits);
      break;
    case SETRTS:
    case CLRRTS:
      bits = TIOCM_RTS;
      rc = ::ioctl(fd, function == SETRTS ? TIOCMBIS : TIOCMBIC, &bits);
      break;
    case SETBREAK:
      rc = ::ioctl(fd, TIOCSBRK);
      break;
    case CLRBREAK:
      rc = ::ioctl(fd, TIOCCBRK);
      break;
    case SETXOFF:
      rc = ::tcflow(fd, TCOOFF);
      break;
    case SETXON:
      rc = ::tcflow(fd, TCOON);
      break;
    default:
      return Fail(kErrorInvalidParameter);
  }
  return rc == 0 || Fail(ErrorOfErrno(errno));
}

std::uint32_t PosixSerialDriver::GetLastError() { return LastError::Get(); }

PortUse PosixSerialDriver::Use(CommHandle handle) {
  std::shared_ptr<Port> port = ports_.Find(handle);
  if (!port) {
    Fail(kErrorInvalidHandle);
    return PortUse();
  }
  std::lock_guard lock(port->mutex);
  if (port->closed) {
    Fail(kErrorInvalidHandle);
    return PortUse();
  }
  ++port->active;
  return PortUse(std::move(port));
}

std::uint32_t PosixSerialDriver::CurrentRate(int fd, const termios& tio) {
  if (auto rate = posix::ReadRate(fd)) return *rate;
  return posix::RateOfSpeed(::cfgetospeed(&tio));
}

}  // namespace posix

std::unique_ptr<SerialDriver> MakeSerialDriver(DeviceResolver resolver) {
  return std::make_unique<posix::PosixSerialDriver>(std::move(resolver));
}

bool SerialDevicesHavePaths() { return true; }

}  // namespace nivra::platform
