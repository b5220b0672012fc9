// The termios driver's transfers and its look at the queues and the line's errors. Both
// transfers complete before they return; a close under way ends them through the port's
// close_wake.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/driver_plumbing.hpp"
#include "platform/posix/line_counters.hpp"
#include "platform/posix/posix_serial_driver.hpp"
#include "platform/posix/serial_port_state.hpp"
#include "platform/serial_errors.hpp"

namespace nivra::platform::posix {

bool PosixSerialDriver::WriteFile(CommHandle handle, const void* buffer, std::uint32_t count,
                                  std::uint32_t& written, OVERLAPPED&) {
  written = 0;
  PortUse port = Use(handle);
  if (!port) return false;
  const int fd = port->fd.get();
  COMMTIMEOUTS timeouts;
  {
    std::lock_guard lock(port->mutex);
    timeouts = port->timeouts;
  }
  // From here to the end of the write the output queue is not known to be empty.
  struct Writing {
    Port* port;
    explicit Writing(Port* p) : port(p) {
      std::lock_guard lock(port->mutex);
      ++port->writes;
      port->out_queue_empty = false;
    }
    ~Writing() {
      std::lock_guard lock(port->mutex);
      --port->writes;
      port->out_queue_empty = false;
    }
  } writing(port.get());
  // Both write time-outs 0: no limit, as on Windows.
  std::optional<Clock::time_point> deadline;
  if (timeouts.WriteTotalTimeoutMultiplier != 0 || timeouts.WriteTotalTimeoutConstant != 0) {
    deadline = DeadlineAfter(
        TotalMs(timeouts.WriteTotalTimeoutMultiplier, count, timeouts.WriteTotalTimeoutConstant));
  }

  const auto* bytes = static_cast<const unsigned char*>(buffer);
  bool ok = true;
  while (written < count) {
    const ssize_t n = ::write(fd, bytes + written, count - written);
    if (n > 0) {
      written += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      ok = Fail(ErrorOfErrno(errno));
      break;
    }
    const int timeout = PollTimeout(deadline);
    if (timeout == 0) break;  // timed out: completes with what went out
    pollfd fds[2] = {{fd, POLLOUT, 0}, {port->close_wake.get(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, timeout);
    if (rc < 0 && errno != EINTR) {
      ok = Fail(ErrorOfErrno(errno));
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      ok = Fail(kErrorOperationAborted);
      break;
    }
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      ok = Fail(kErrorGenFailure);
      break;
    }
  }
  if (written > 0) {
    std::lock_guard lock(port->mutex);
    // A wait in poll() without a time-out would not look at the output queue again by itself.
    if (port->wait.NoteSent()) Ring(port->mask_wake.get());
  }
  return ok;
}

bool PosixSerialDriver::ReadFile(CommHandle handle, void* buffer, std::uint32_t count,
                                 std::uint32_t& read, OVERLAPPED&) {
  read = 0;
  PortUse port = Use(handle);
  if (!port) return false;
  const int fd = port->fd.get();
  COMMTIMEOUTS t;
  {
    std::lock_guard lock(port->mutex);
    t = port->timeouts;
  }
  const ReadRule rule = ReadRuleOf(t, count);
  const std::optional<Clock::time_point> deadline = rule.Deadline();

  auto* bytes = static_cast<unsigned char*>(buffer);
  bool ok = true;
  std::optional<Clock::time_point> interval_deadline;
  while (read < count) {
    const ssize_t n = ::read(fd, bytes + read, count - read);
    if (n > 0) {
      read += static_cast<std::uint32_t>(n);
      if (rule.interval_ms) interval_deadline = rule.IntervalDeadline();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      // The other side has gone; what was read stays read.
      if (read == 0) ok = Fail(ErrorOfErrno(errno));
      break;
    }
    if (n == 0 || rule.at_once || (rule.any_bytes && read > 0)) break;
    std::optional<Clock::time_point> until = deadline;
    if (interval_deadline && (!until || *interval_deadline < *until)) until = interval_deadline;
    const int timeout = PollTimeout(until);
    if (timeout == 0) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {port->close_wake.get(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, timeout);
    if (rc < 0 && errno != EINTR) {
      ok = Fail(ErrorOfErrno(errno));
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      if (read == 0) ok = Fail(kErrorOperationAborted);
      break;
    }
    if ((fds[0].revents & POLLIN) == 0 && (fds[0].revents & (POLLHUP | POLLERR)) != 0) break;
  }
  if (read > 0) {
    std::lock_guard lock(port->mutex);
    port->wait.Read(read);
    port->in_queue_known = port->in_queue_known > read ? port->in_queue_known - read : 0;
    port->in_queue_told = true;
  }
  return ok;
}

bool PosixSerialDriver::GetOverlappedResult(CommHandle, OVERLAPPED&, std::uint32_t& transferred,
                                            bool wait) {
  // Every transfer completes before its call returns, so nothing is pending: waiting would
  // never end.
  transferred = 0;
  return Fail(wait ? kErrorInvalidParameter : ERROR_IO_INCOMPLETE);
}

bool PosixSerialDriver::ClearCommError(CommHandle handle, std::uint32_t& errors, COMSTAT& status) {
  PortUse port = Use(handle);
  if (!port) return false;
  const int fd = port->fd.get();
  errors = 0;
  std::lock_guard lock(port->mutex);
  status = COMSTAT{};
  // The queue first, the counters after it: the driver counts an error before it queues the
  // byte, so every byte this look announces has had its error counted by the time the
  // counters are read.
  if (port->in_queue_told) {
    status.cbInQue = port->in_queue_known;
  } else {
    status.cbInQue = QueueCount(fd, FIONREAD);
    port->in_queue_known = status.cbInQue;
  }
  port->in_queue_told = false;
  if (!port->out_queue_empty) {
    status.cbOutQue = QueueCount(fd, TIOCOUTQ);
    port->out_queue_empty = status.cbOutQue == 0 && port->writes == 0;
  }
  if (port->counters) {
    if (const std::optional<posix::LineCounters> now = ReadLineCounters(fd)) {
      errors = posix::TakeLineCounters(*port->counters, *now, port->line_errors);
      port->counters = now;
    }
  }
  return true;
}

bool PosixSerialDriver::GetLineErrorCounts(CommHandle handle, LineErrorCounts& counts) {
  PortUse port = Use(handle);
  if (!port) return false;
  std::lock_guard lock(port->mutex);
  if (!port->counters) return false;
  counts = port->line_errors;
  return true;
}

}  // namespace nivra::platform::posix
