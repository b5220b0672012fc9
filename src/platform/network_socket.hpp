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

// One connected stream. Send and Receive may run at the same time on two threads; Shutdown may
// come from any thread at any time.
class StreamSocket {
 public:
  virtual ~StreamSocket() = default;
  // Sends all of `data` unless the connection fails or `limit` passes first; `sent` tells how
  // much went. False, with `error`, when not everything went.
  virtual bool Send(std::string_view data, std::chrono::milliseconds limit, std::size_t& sent,
                    std::uint32_t& error) = 0;
  // Blocks until bytes arrive and returns their count; 0 when the peer has ended the connection
  // or Shutdown was called, -1 with `error` when the connection failed.
  virtual std::ptrdiff_t Receive(char* buffer, std::size_t size, std::uint32_t& error) = 0;
  // Ends the connection both ways: a Receive under way returns, later calls fail.
  virtual void Shutdown() = 0;
};

// Connects to `host`:`port` (a name or an address of either family), giving up after `limit`.
// Nothing, with `error`, when no connection came.
std::unique_ptr<StreamSocket> ConnectStream(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds limit, std::uint32_t& error);

}  // namespace nivra::platform
