#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/serial_errors.hpp"

// A TCP connection for the network ports, one backend per system. Failures are reported with the
// kNetError* numbers of serial_errors.hpp.
namespace nivra::platform {

// One connected stream, read by whichever thread waits for it: Wait sleeps until bytes may be
// there, Receive takes them without waiting. Send and the reading may run at the same time on
// two threads; Wake and Shutdown may come from any thread at any time.
class StreamSocket {
 public:
  // Receive's count when nothing has come yet.
  static constexpr std::ptrdiff_t kNothingYet = -2;
  // What ended a Wait.
  enum class Woken {
    kReadable,  // bytes, the end of the stream or a failure may be there to receive
    kWake,      // Wake or Shutdown was called
    kTimedOut,  // the deadline passed
  };

  virtual ~StreamSocket() = default;
  // Sends all of `data` unless the connection fails or `limit` passes first; `sent` tells how
  // much went. False, with `error`, when not everything went.
  virtual bool Send(std::string_view data, std::chrono::milliseconds limit, std::size_t& sent,
                    std::uint32_t& error) = 0;
  // Takes what has arrived, at most `size` bytes, without waiting, and returns the count;
  // kNothingYet when nothing has; 0 when the peer has ended the connection or Shutdown was
  // called; -1 with `error` when the connection failed.
  virtual std::ptrdiff_t Receive(char* buffer, std::size_t size, std::uint32_t& error) = 0;
  // Sleeps until the stream may be read (only when `readable`: a reader without room for more
  // waits for the rest alone), Wake or Shutdown is called, or `deadline` passes (none: no limit).
  // A Wake that comes while no Wait is under way ends the next one at once, so a caller that
  // looked at its state before it waits never sleeps through a change.
  virtual Woken Wait(bool readable,
                     std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  virtual void Wake() = 0;
  // Ends the connection both ways: a Wait under way returns, later calls fail.
  virtual void Shutdown() = 0;
};

// Ends a ConnectStream under way on another thread. Stop may be called from any thread at any
// time, also before the connect begins, and does not block; the connect then fails with
// kErrorOperationAborted.
class ConnectStop {
 public:
  ConnectStop();
  ~ConnectStop();
  ConnectStop(const ConnectStop&) = delete;
  ConnectStop& operator=(const ConnectStop&) = delete;
  void Stop();

  struct State;  // the backend's
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Connects to `host`:`port` (a name or an address of either family), giving up after `limit`.
// Nothing, with `error`, when no connection came. With a `stop`, `host` must be an address
// written as digits: no name is looked up, since a lookup cannot be ended.
std::unique_ptr<StreamSocket> ConnectStream(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds limit, ConnectStop* stop,
                                            std::uint32_t& error);

}  // namespace nivra::platform
