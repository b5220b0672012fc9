#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A TCP connection for the network ports, one backend per system. Failures are reported with the
// system error numbers below, which are Winsock's on every system, so that a reason reads the
// same wherever the program runs.
namespace nivra::platform {

inline constexpr std::uint32_t kNetErrorNotSupported = 50;   // the server refused the option
inline constexpr std::uint32_t kNetErrorInvalidName = 1214;  // not socket:// or rfc2217://
inline constexpr std::uint32_t kNetErrorNoReply = 1460;      // the server did not answer
inline constexpr std::uint32_t kNetErrorAccess = 10013;
inline constexpr std::uint32_t kNetErrorAddressNotAvailable = 10049;
inline constexpr std::uint32_t kNetErrorNetworkDown = 10050;
inline constexpr std::uint32_t kNetErrorNetworkUnreachable = 10051;
inline constexpr std::uint32_t kNetErrorConnectionAborted = 10053;
inline constexpr std::uint32_t kNetErrorConnectionReset = 10054;  // also: closed by the server
inline constexpr std::uint32_t kNetErrorTimedOut = 10060;
inline constexpr std::uint32_t kNetErrorConnectionRefused = 10061;
inline constexpr std::uint32_t kNetErrorHostUnreachable = 10065;
inline constexpr std::uint32_t kNetErrorHostNotFound = 11001;
inline constexpr std::uint32_t kNetErrorTryAgain = 11002;

// What a user reads for one of the numbers above; nothing for any other number.
std::optional<std::string> NetworkErrorReason(std::uint32_t error);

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
