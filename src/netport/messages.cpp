#include "netport/messages.hpp"

#include "platform/serial_errors.hpp"

namespace nivra::netport {

using namespace platform;

std::optional<std::string> NetworkErrorReason(std::uint32_t error) {
  switch (error) {
    case kNetErrorInvalidName:
      return "not a network port - write socket://HOST:PORT or rfc2217://HOST:PORT";
    case kNetErrorNotSupported:
      return "the server refused the COM port control option (RFC 2217) - use socket:// for a "
             "server that only passes bytes through";
    case kNetErrorNoReply:
      return "the server did not answer in time";
    case kNetErrorConnectionRefused:
      return "connection refused - nothing listens on that port";
    case kNetErrorTimedOut:
      return "no answer from the host (connection timed out)";
    case kNetErrorHostUnreachable:
      return "host unreachable";
    case kNetErrorNetworkUnreachable:
    case kNetErrorNetworkDown:
      return "network unreachable";
    case kNetErrorHostNotFound:
      return "unknown host";
    case kNetErrorTryAgain:
      return "the host name could not be looked up now";
    case kNetErrorConnectionReset:
    case kNetErrorConnectionAborted:
      return "the server closed the connection";
    case kNetErrorProtocol:
      return "the server broke the Telnet protocol";
    case kNetErrorAddressNotAvailable:
      return "address not available";
    case kNetErrorAccess:
      return "connection not permitted";
    default:
      return std::nullopt;
  }
}

std::string PortOpenErrorReason(std::uint32_t error) {
  if (auto reason = NetworkErrorReason(error)) return *reason;
  return OpenErrorReason(error);
}

}  // namespace nivra::netport
