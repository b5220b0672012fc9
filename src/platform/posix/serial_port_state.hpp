// What the termios driver's files share: one open port (`Port`), the hold a call keeps on it
// (`PortUse`), the driver's last error and the small calls on its descriptors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/driver_plumbing.hpp"
#include "platform/event_wait.hpp"
#include "platform/posix/line_counters.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/serial_driver.hpp"

namespace nivra::platform::posix {

using Clock = DriverClock;

struct PosixDriverErrors;  // whose last error the calls of this driver remember
using LastError = ThreadLast<PosixDriverErrors>;

inline bool Fail(std::uint32_t error) { return FailWith<PosixDriverErrors>(error); }

// The driver's error for an errno.
std::uint32_t ErrorOfErrno(int err);

// Rings an eventfd, and takes its count back.
void Ring(int eventfd_fd);
void Drain(int eventfd_fd);

// The bytes in one of the tty's queues (FIONREAD, TIOCOUTQ); 0 where it cannot be read.
std::uint32_t QueueCount(int fd, unsigned long request);

// Multiplier times count plus constant, each 32 bits: always fits in 64 bits.
std::uint64_t TotalMs(std::uint32_t multiplier, std::uint32_t count, std::uint32_t constant);

// Milliseconds left until `deadline` for poll(): -1 for none, 0 once it has passed.
int PollTimeout(const std::optional<Clock::time_point>& deadline);

// The device's line error counters; none where it keeps none (a pseudo-terminal).
std::optional<posix::LineCounters> ReadLineCounters(int fd);

// Raises or drops one modem line (TIOCM_DTR, TIOCM_RTS).
void SetModemLine(int fd, int line, bool on);

// One open port.
struct Port {
  UniqueFd fd;
  UniqueFd mask_wake;   // rung by SetCommMask and by a write; drained only by the event wait
  UniqueFd close_wake;  // rung once by CloseHandle and never drained

  std::mutex mutex;  // guards everything below
  std::condition_variable idle;
  bool closed = false;
  int active = 0;  // calls in progress on the descriptors
  EventWait wait;  // the mask, the events due and the wait under way
  DCB dcb;         // the block last set, for what the line cannot hold
  COMMTIMEOUTS timeouts;
  std::optional<posix::LineCounters> counters;  // line error counters at the last look
  LineErrorCounts line_errors;                  // what they moved by since the open
  // The output queue holds only what WriteFile put there: once a look found it empty and no
  // write has run since, ClearCommError reports it empty without asking the line again.
  int writes = 0;                // WriteFile calls under way
  bool out_queue_empty = false;  // a look found it empty while no write was under way
  // The input queue as the last wait or read left it: the count a wait's look found, less what
  // reads took since (bytes only arrive meanwhile, so it is never more than the queue holds).
  // The one look that follows that wait or read reports it without asking the line again; every
  // other look asks. A receive notification's two looks, around its handler's read, cost no
  // call then: the wait's own look is the chunk's one count.
  std::uint32_t in_queue_known = 0;
  bool in_queue_told = false;  // in_queue_known is for the next look
};

// Keeps a port's descriptors open for one call; CloseHandle waits until no call holds them.
class PortUse {
 public:
  PortUse() = default;
  explicit PortUse(std::shared_ptr<Port> port) : port_(std::move(port)) {}
  PortUse(PortUse&& other) noexcept = default;
  PortUse& operator=(PortUse&&) = delete;
  ~PortUse() {
    if (!port_) return;
    std::lock_guard lock(port_->mutex);
    if (--port_->active == 0) port_->idle.notify_all();
  }
  Port* operator->() const { return port_.get(); }
  Port* get() const { return port_.get(); }
  explicit operator bool() const { return port_ != nullptr; }

 private:
  std::shared_ptr<Port> port_;
};

}  // namespace nivra::platform::posix
