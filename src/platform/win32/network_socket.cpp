// TCP connections on Winsock. The socket is non-blocking: connect and send wait in select()
// with their limits; a receive never waits, and the reader's Wait waits on the socket's network
// event together with a wake event (Wake) and a stop event (Shutdown) of its own, so that a
// change of the reader's state always ends it.
#include "platform/network_socket.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace nivra::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once for the process and left running to its end.
bool StartWinsock(std::uint32_t& error) {
  // One thread runs the start and others arriving meanwhile wait for it. Its result is kept, so a
  // failed start is reported again to each later caller and is not retried.
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data{};
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (result != 0) error = static_cast<std::uint32_t>(result);
  return result == 0;
}

std::uint32_t LastError() {
  const int error = ::WSAGetLastError();
  // A failed call whose code reads zero still gives a general failure, so callers can take 0 to
  // mean that no error was set.
  return error > 0 ? static_cast<std::uint32_t>(error) : kErrorGenFailure;
}

timeval TimeLeft(Clock::time_point deadline) {
  // Rounding up keeps a last fraction of a microsecond from becoming zero. A deadline already
  // passed is clamped to 0, which makes select() a single poll. The upper bound of 2^40
  // microseconds, about 12.7 days, keeps the seconds within a 32-bit long. With 2.5 s left, us is
  // 2500000, giving tv_sec 2 and tv_usec 500000.
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
  const long long us = std::clamp<long long>(left.count(), 0, 1LL << 40);
  timeval tv{};
  tv.tv_sec = static_cast<long>(us / 1000000);
  tv.tv_usec = static_cast<long>(us % 1000000);
  return tv;
}

// Waits until `socket` can be written or the deadline passes; the error when it cannot.
bool WaitWritable(SOCKET socket, Clock::time_point deadline, std::uint32_t& error) {
  fd_set writable;
  // Winsock reports a failed connect in the exception set, not in the writable one; without this
  // set a refused connection would look like a timeout.
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval tv = TimeLeft(deadline);
  const int rc = ::select(0, nullptr, &writable, &failed, &tv);
  if (rc == SOCKET_ERROR) {
    error = LastError();
    return false;
  }
  if (rc == 0) {
    error = kNetErrorTimedOut;
    return false;
  }
  if (FD_ISSET(socket, &failed)) {
    int status = 0;
    int length = sizeof status;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&status), &length);
    error = status != 0 ? static_cast<std::uint32_t>(status) : kErrorGenFailure;
    return false;
  }
  return true;
}

class Win32StreamSocket final : public StreamSocket {
 public:
  Win32StreamSocket(SOCKET socket, WSAEVENT readable, HANDLE stop, HANDLE wake)
      : socket_(socket), readable_(readable), stop_(stop), wake_(wake) {}
  ~Win32StreamSocket() override {
    ::closesocket(socket_);
    ::WSACloseEvent(readable_);
    ::CloseHandle(stop_);
    ::CloseHandle(wake_);
  }
  Win32StreamSocket(const Win32StreamSocket&) = delete;
  Win32StreamSocket& operator=(const Win32StreamSocket&) = delete;

  bool Send(std::string_view data, std::chrono::milliseconds limit, std::size_t& sent,
            std::uint32_t& error) override {
    sent = 0;
    // One deadline covers the whole call, however many chunks and waits it takes. On failure
    // `sent` still tells how many bytes the system accepted.
    const auto deadline = Clock::now() + limit;
    while (sent < data.size()) {
      if (shut_.load()) {
        error = kNetErrorConnectionAborted;
        return false;
      }
      // The cap keeps the length within an int: 3000000 bytes go out as 1048576, 1048576 and
      // 902848 when each send takes its full chunk.
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 20));
      const int n = ::send(socket_, data.data() + sent, chunk, 0);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int last = ::WSAGetLastError();
      if (last != WSAEWOULDBLOCK) {
        error = LastError();
        return false;
      }
      if (!WaitWritable(socket_, deadline, error)) return false;
    }
    return true;
  }

  std::ptrdiff_t Receive(char* buffer, std::size_t size, std::uint32_t& error) override {
    if (shut_.load()) return 0;
    const int n =
        ::recv(socket_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (n >= 0) return n;
    if (::WSAGetLastError() == WSAEWOULDBLOCK) return kNothingYet;
    error = LastError();
    return -1;
  }

  Woken Wait(bool readable, std::optional<Clock::time_point> deadline) override {
    // The network event tells the end of the stream once; every wait after it may read, as
    // poll() on a POSIX socket says, until the receive has told the end.
    if (readable && ended_.load()) return Woken::kReadable;
    const HANDLE waits[3] = {wake_, stop_, readable_};
    DWORD timeout = INFINITE;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 1LL << 30));
    }
    const DWORD woke = ::WaitForMultipleObjects(readable ? 3 : 2, waits, FALSE, timeout);
    if (woke == WAIT_TIMEOUT) return Woken::kTimedOut;
    if (woke == WAIT_OBJECT_0 + 2) {
      WSANETWORKEVENTS events{};
      ::WSAEnumNetworkEvents(socket_, readable_, &events);  // resets the event
      if ((events.lNetworkEvents & FD_CLOSE) != 0) ended_.store(true);
      return Woken::kReadable;
    }
    // After Shutdown, and when the wait fails, the receive tells the end.
    if (woke == WAIT_FAILED || (readable && woke == WAIT_OBJECT_0 + 1)) return Woken::kReadable;
    return Woken::kWake;
  }

  void Wake() override { ::SetEvent(wake_); }

  void Shutdown() override {
    // Only the first call acts. The flag goes up before the event, and the event stays set, so a
    // Receive that had just passed its check of the flag does not sleep.
    if (shut_.exchange(true)) return;
    ::shutdown(socket_, SD_BOTH);
    ::SetEvent(stop_);
  }

 private:
  SOCKET socket_;
  WSAEVENT readable_;
  HANDLE stop_;  // manual reset: set once by Shutdown
  HANDLE wake_;  // auto reset: set by Wake, taken by the Wait it ends
  std::atomic<bool> ended_{false};  // FD_CLOSE came: the stream's end waits to be received
  std::atomic<bool> shut_{false};
};

}  // namespace

struct ConnectStop::State {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset: stays set
};

ConnectStop::ConnectStop() : state_(std::make_unique<State>()) {}
ConnectStop::~ConnectStop() {
  if (state_->event != nullptr) ::CloseHandle(state_->event);
}

void ConnectStop::Stop() { ::SetEvent(state_->event); }

namespace {

// Waits until the connect under way on `socket` is done, the deadline passes or `stop` is set.
bool WaitConnected(SOCKET socket, Clock::time_point deadline, ConnectStop& stop,
                   std::uint32_t& error) {
  const WSAEVENT connected = ::WSACreateEvent();
  if (connected == WSA_INVALID_EVENT) {
    error = LastError();
    return false;
  }
  bool ok = false;
  if (::WSAEventSelect(socket, connected, FD_CONNECT) != 0) {
    error = LastError();
  } else {
    const HANDLE waits[2] = {stop.state().event, connected};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const auto timeout = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 1LL << 30));
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, timeout);
    WSANETWORKEVENTS events{};
    if (woke == WAIT_OBJECT_0) {
      error = kErrorOperationAborted;
    } else if (woke == WAIT_TIMEOUT) {
      error = kNetErrorTimedOut;
    } else if (woke != WAIT_OBJECT_0 + 1 ||
               ::WSAEnumNetworkEvents(socket, connected, &events) != 0) {
      error = woke == WAIT_FAILED ? static_cast<std::uint32_t>(::GetLastError()) : LastError();
    } else if (events.iErrorCode[FD_CONNECT_BIT] != 0) {
      error = static_cast<std::uint32_t>(events.iErrorCode[FD_CONNECT_BIT]);
    } else {
      ok = true;
    }
    ::WSAEventSelect(socket, nullptr, 0);
  }
  ::WSACloseEvent(connected);
  return ok;
}

// One attempt on one address; the connected socket, or INVALID_SOCKET with `error`. A `stop`
// ends the wait for the connection.
SOCKET ConnectOne(const addrinfo& address, Clock::time_point deadline, ConnectStop* stop,
                  std::uint32_t& error) {
  SOCKET s = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (s == INVALID_SOCKET) {
    error = LastError();
    return INVALID_SOCKET;
  }
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
    const bool waited = ::WSAGetLastError() == WSAEWOULDBLOCK &&
                        (stop != nullptr ? WaitConnected(s, deadline, *stop, error)
                                         : WaitWritable(s, deadline, error));
    if (!waited) {
      if (error == 0) error = LastError();
      ::closesocket(s);
      return INVALID_SOCKET;
    }
  }
  // Commands are a few bytes each: they go out at once instead of waiting to be coalesced.
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return s;
}

}  // namespace

std::unique_ptr<StreamSocket> ConnectStream(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds limit, ConnectStop* stop,
                                            std::uint32_t& error) {
  error = 0;
  if (!StartWinsock(error)) return nullptr;
  const auto deadline = Clock::now() + limit;
  if (stop != nullptr && ::WaitForSingleObject(stop->state().event, 0) == WAIT_OBJECT_0) {
    error = kErrorOperationAborted;
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = stop != nullptr ? AI_NUMERICHOST : 0;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = rc == WSATRY_AGAIN ? kNetErrorTryAgain : kNetErrorHostNotFound;
    return nullptr;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  error = kNetErrorHostNotFound;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    error = 0;
    const SOCKET s = ConnectOne(*a, deadline, stop, error);
    if (s == INVALID_SOCKET) {
      if (error == kNetErrorTimedOut || error == kErrorOperationAborted) break;  // spent, stopped
      continue;
    }
    const WSAEVENT readable = ::WSACreateEvent();
    const HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (readable == WSA_INVALID_EVENT || stop == nullptr || wake == nullptr ||
        ::WSAEventSelect(s, readable, FD_READ | FD_CLOSE) != 0) {
      error = LastError();
      if (readable != WSA_INVALID_EVENT) ::WSACloseEvent(readable);
      if (stop != nullptr) ::CloseHandle(stop);
      if (wake != nullptr) ::CloseHandle(wake);
      ::closesocket(s);
      return nullptr;
    }
    return std::make_unique<Win32StreamSocket>(s, readable, stop, wake);
  }
  return nullptr;
}

}  // namespace nivra::platform
