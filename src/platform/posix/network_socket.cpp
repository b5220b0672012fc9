// TCP connections on POSIX sockets. The descriptor is non-blocking throughout: connect and send
// wait in poll() with their limits, and a receive waits in poll() until bytes come or Shutdown
// ends the connection, which wakes it on every side.
#include "platform/network_socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
  explicit PosixStreamSocket(UniqueFd fd) : fd_(std::move(fd)) {}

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
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = ErrorOfErrno(errno);
        return -1;
      }
      // Shutdown makes the descriptor readable (end of stream), so this wait always ends.
      pollfd fd{fd_.get(), POLLIN, 0};
      if (::poll(&fd, 1, -1) < 0 && errno != EINTR) {
        error = ErrorOfErrno(errno);
        return -1;
      }
    }
  }

  void Shutdown() override {
    if (!shut_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  UniqueFd fd_;
  std::atomic<bool> shut_{false};
};

// One attempt on one address; true once connected.
bool ConnectOne(const addrinfo& address, Clock::time_point deadline, UniqueFd& result,
                std::uint32_t& error) {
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
      pollfd p{fd.get(), POLLOUT, 0};
      const int timeout = MillisecondsLeft(deadline);
      const int rc = timeout == 0 ? 0 : ::poll(&p, 1, timeout);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        error = ErrorOfErrno(errno);
        return false;
      }
      if (rc == 0) {
        error = kNetErrorTimedOut;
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
                                            std::chrono::milliseconds limit, std::uint32_t& error) {
  const auto deadline = Clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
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
    if (ConnectOne(*a, deadline, fd, error))
      return std::make_unique<PosixStreamSocket>(std::move(fd));
    if (error == kNetErrorTimedOut) break;  // the time is spent
  }
  return nullptr;
}

}  // namespace nivra::platform
