// The termios driver's event mask and its wait: WaitCommEvent looks at the line through the
// port's EventWait and sleeps in poll() on the tty, the mask's eventfd and the close's eventfd.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/event_wait.hpp"
#include "platform/posix/posix_serial_driver.hpp"
#include "platform/posix/serial_port_state.hpp"
#include "platform/serial_errors.hpp"

namespace nivra::platform::posix {
namespace {

// While received bytes that were already announced sit unread, poll() cannot tell when more
// arrive; the wait then looks again at this interval instead of spinning.
constexpr int kUnreadRecheckMs = 20;
// Longest sleep between two looks at a draining output queue.
constexpr int kDrainRecheckMaxMs = 100;

}  // namespace

bool PosixSerialDriver::GetCommMask(CommHandle handle, std::uint32_t& mask) {
  PortUse port = Use(handle);
  if (!port) return false;
  std::lock_guard lock(port->mutex);
  mask = port->wait.Mask();
  return true;
}

bool PosixSerialDriver::SetCommMask(CommHandle handle, std::uint32_t mask) {
  PortUse port = Use(handle);
  if (!port) return false;
  std::lock_guard lock(port->mutex);
  port->wait.SetMask(mask);
  Ring(port->mask_wake.get());
  return true;
}

bool PosixSerialDriver::WaitCommEvent(CommHandle handle, std::uint32_t& event_word) {
  event_word = 0;
  PortUse port = Use(handle);
  if (!port) return false;
  const int fd = port->fd.get();
  {
    std::lock_guard lock(port->mutex);
    if (const std::uint32_t refused = port->wait.Begin(); refused != 0) return Fail(refused);
  }
  // A ring left from an earlier change only costs one extra turn of the loop below.
  std::optional<std::uint32_t> lost;
  for (;;) {
    short port_events = 0;
    int timeout = -1;
    {
      std::lock_guard lock(port->mutex);
      LineNow now;
      now.in_queue = QueueCount(fd, FIONREAD);
      if (port->wait.TransmitDue()) now.out_queue = QueueCount(fd, TIOCOUTQ);
      now.closed = port->closed;
      now.lost = lost;
      const WaitStep step = port->wait.Look(now);
      if (step.kind == WaitStep::Kind::kFailed) return Fail(step.error);
      if (step.Ends()) {
        event_word = step.word;
        // The count this look found is the next look's (a receive notification's).
        port->in_queue_known = static_cast<std::uint32_t>(now.in_queue);
        port->in_queue_told = true;
        return true;
      }
      if (step.next_byte) port_events |= POLLIN;
      if (step.unread) timeout = kUnreadRecheckMs;
      if (step.draining) {
        const int drain_ms = DrainEstimateMs(fd, static_cast<std::uint32_t>(now.out_queue));
        timeout = timeout < 0 ? drain_ms : std::min(timeout, drain_ms);
      }
    }

    pollfd fds[3] = {{fd, port_events, 0},
                     {port->mask_wake.get(), POLLIN, 0},
                     {port->close_wake.get(), POLLIN, 0}};
    const int rc = ::poll(fds, 3, timeout);
    if (rc < 0 && errno != EINTR) {
      const std::uint32_t error = ErrorOfErrno(errno);
      std::lock_guard lock(port->mutex);
      port->wait.End();
      return Fail(error);
    }
    // The device went away (a pseudo-terminal's other side closed, an adapter unplugged):
    // nothing more will come, so the wait ends, once it has announced what came before,
    // instead of waking again and again.
    if (rc > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      lost = kErrorGenFailure;
      continue;
    }
    if (rc > 0 && (fds[1].revents & POLLIN) != 0) Drain(port->mask_wake.get());
  }
}

int PosixSerialDriver::DrainEstimateMs(int fd, std::uint32_t out_queue) {
  termios tio{};
  std::uint32_t rate = 0;
  if (::tcgetattr(fd, &tio) == 0) rate = CurrentRate(fd, tio);
  if (rate == 0) return kDrainRecheckMaxMs;
  const std::uint64_t ms = std::uint64_t{out_queue} * 10 * 1000 / rate;
  return static_cast<int>(std::clamp<std::uint64_t>(ms, 1, kDrainRecheckMaxMs));
}

}  // namespace nivra::platform::posix
