#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Serial ports reached over the network: a serial device server passes a device's line on to a
// TCP port, and the settings file maps a COM number to it with a URL instead of a device:
//
//   socket://HOST:PORT    the bytes pass through unchanged; the server's own line settings apply
//   rfc2217://HOST:PORT   Telnet with the COM port control option: the program sets the line
//
// HOST is a name, an IPv4 address or an IPv6 address in brackets; PORT is 1 to 65535.
namespace nivra::netport {

enum class NetworkProtocol { kRaw, kRfc2217 };

struct NetworkPort {
  NetworkProtocol protocol = NetworkProtocol::kRaw;
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = 0;

  // The URL that names it, written the one way.
  std::string Url() const;
  bool operator==(const NetworkPort&) const = default;
};

// True for every value written as a URL ("scheme://..."), well-formed or not: such a value is
// never taken for a device file.
bool IsNetworkUrl(std::string_view target);

// Whether a URL's host is an address written as digits (IPv4 in four decimal parts, or IPv6,
// which a URL gives in brackets) rather than a name: connecting to it needs no name lookup.
bool IsAddressLiteral(std::string_view host);

// The port a URL names. Letters in the scheme may be of either case; blanks around the URL and a
// comment after it ("; ...") are left out. Nothing when the scheme is unknown or the host or the
// port is missing or malformed.
std::optional<NetworkPort> ParseNetworkPort(std::string_view target);

}  // namespace nivra::netport
