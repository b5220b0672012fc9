// TCP connections on POSIX sockets. The descriptor is non-blocking throughout: connect and send
// wait in poll() with their limits; a receive never waits, and the reader's Wait polls the
// socket together with an eventfd of its own that Wake and Shutdown write, so that a change of
// the reader's state always ends it.
#include "platform/network_socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/posix/unique_fd.hpp"

namespace nivra::platform {
namespace {

using posix::UniqueFd;
using Clock = std::chrono::steady_clock;

std::uint32_t ErrorOfErrno(int err) {
  switch (err) {
    case ECONNREFUSED:
      return kNetErrorConnectionRefused;
    case ETIMEDOUT:
      return kNetErrorTimedOut;
    case EHOSTUNREACH:
      return kNetErrorHostUnreachable;
    case ENETUNREACH:
      return kNetErrorNetworkUnreachable;
    case ENETDOWN:
      return kNetErrorNetworkDown;
    case ECONNRESET:
    case EPIPE:
      return kNetErrorConnectionReset;
    case ECONNABORTED:
      return kNetErrorConnectionAborted;
    case EADDRNOTAVAIL:
      return kNetErrorAddressNotAvailable;
    case EACCES:
    case EPERM:
      return kNetErrorAccess;
    default:
      return kErrorGenFailure;
  }
}

std::uint32_t ErrorOfLookup(int rc) {
  switch (rc) {
    case EAI_AGAIN:
      return kNetErrorTryAgain;
    case EAI_SYSTEM:
      return ErrorOfErrno(errno);
    default:
      return kNetErrorHostNotFound;
  }
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

class PosixStreamSocket final : public StreamSocket {
 public:
  PosixStreamSocket(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

  bool Send(std::string_view data, std::chrono::milliseconds limit, std::size_t& sent,
            std::uint32_t& error) override {
    sent = 0;
    const auto deadline = Clock::now() + limit;
    while (sent < data.size()) {
      if (shut_.load()) {
        error = kNetErrorConnectionAborted;
        return false;
      }
      const ssize_t n =
          ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        error = ErrorOfErrno(errno);
        return false;
      }
      const int timeout = MillisecondsLeft(deadline);
      if (timeout == 0) {
        error = kNetErrorTimedOut;
        return false;
      }
      pollfd fd{fd_.get(), POLLOUT, 0};
      if (::poll(&fd, 1, timeout) < 0 && errno != EINTR) {
        error = ErrorOfErrno(errno);
        return false;
      }
    }
    return true;
  }

  std::ptrdiff_t Receive(char* buffer, std::size_t size, std::uint32_t& error) override {
    for (;;) {
      if (shut_.load()) return 0;
      const ssize_t n = ::recv(fd_.get(), buffer, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothingYet;
      error = ErrorOfErrno(errno);
      return -1;
    }
  }

  Woken Wait(bool readable, std::optional<Clock::time_point> deadline) override {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    const nfds_t count = readable ? 2 : 1;
    for (;;) {
      const int timeout = deadline ? MillisecondsLeft(*deadline) : -1;
      const int rc = ::poll(fds, count, timeout);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return Woken::kTimedOut;
      // A poll that fails is a socket that failed: the receive says how.
      if (rc < 0) return Woken::kReadable;
      if (fds[0].revents != 0) {
        std::uint64_t rung = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &rung, sizeof rung);
      }
      return count == 2 && fds[1].revents != 0 ? Woken::kReadable : Woken::kWake;
    }
  }

  void Wake() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void Shutdown() override {
    if (!shut_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
    Wake();
  }

 private:
  UniqueFd fd_;
  UniqueFd wake_;  // an eventfd: readable once Wake was called
  std::atomic<bool> shut_{false};
};

}  // namespace

struct ConnectStop::State {
  UniqueFd fd{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};  // readable once stopped
};

ConnectStop::ConnectStop() : state_(std::make_unique<State>()) {}
ConnectStop::~ConnectStop() = default;

void ConnectStop::Stop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->fd.get(), &one, sizeof one);
}

namespace {

bool Stopped(ConnectStop* stop) {
  if (stop == nullptr) return false;
  pollfd p{stop->state().fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// One attempt on one address; true once connected. A `stop` ends the wait for the connection.
bool ConnectOne(const addrinfo& address, Clock::time_point deadline, ConnectStop* stop,
                UniqueFd& result, std::uint32_t& error) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       address.ai_protocol));
  if (!fd.valid()) {
    error = ErrorOfErrno(errno);
    return false;
  }
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      error = ErrorOfErrno(errno);
      return false;
    }
    for (;;) {
      pollfd p[2] = {{fd.get(), POLLOUT, 0}, {stop ? stop->state().fd.get() : -1, POLLIN, 0}};
      const int timeout = MillisecondsLeft(deadline);
      const int rc = timeout == 0 ? 0 : ::poll(p, stop ? 2 : 1, timeout);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        error = ErrorOfErrno(errno);
        return false;
      }
      if (rc == 0) {
        error = kNetErrorTimedOut;
        return false;
      }
      if (stop != nullptr && p[1].revents != 0) {
        error = kErrorOperationAborted;
        return false;
      }
      break;
    }
    int status = 0;
    socklen_t length = sizeof status;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &status, &length) != 0) status = errno;
    if (status != 0) {
      error = ErrorOfErrno(status);
      return false;
    }
  }
  // Commands are a few bytes each: they go out at once instead of waiting to be coalesced.
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  result = std::move(fd);
  return true;
}

}  // namespace

std::unique_ptr<StreamSocket> ConnectStream(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds limit, ConnectStop* stop,
                                            std::uint32_t& error) {
  const auto deadline = Clock::now() + limit;
  if (Stopped(stop)) {
    error = kErrorOperationAborted;
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (stop != nullptr ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = ErrorOfLookup(rc);
    return nullptr;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  error = kNetErrorHostNotFound;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd;
    if (ConnectOne(*a, deadline, stop, fd, error)) {
      UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
      if (!wake.valid()) {
        error = ErrorOfErrno(errno);
        return nullptr;
      }
      return std::make_unique<PosixStreamSocket>(std::move(fd), std::move(wake));
    }
    if (error == kNetErrorTimedOut || error == kErrorOperationAborted) break;  // spent, stopped
  }
  return nullptr;
}

}  // namespace nivra::platform
