#include "netport/network_port.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace nivra::netport {
namespace {

struct UrlCase {
  const char* name;
  const char* text;
  std::optional<NetworkPort> expected;
};

std::ostream& operator<<(std::ostream& out, const UrlCase& c) { return out << c.text; }

class NetworkPortParsing : public ::testing::TestWithParam<UrlCase> {};

TEST_P(NetworkPortParsing, GivesTheProtocolHostAndPortOrNothing) {
  const UrlCase& c = GetParam();
  EXPECT_EQ(ParseNetworkPort(c.text), c.expected);
  EXPECT_TRUE(IsNetworkUrl(c.text)) << "a URL, valid or not, is never a device file";
}

using enum NetworkProtocol;

INSTANTIATE_TEST_SUITE_P(
    Urls, NetworkPortParsing,
    ::testing::Values(
        UrlCase{"Raw", "socket://10.1.2.3:4001", NetworkPort{kRaw, "10.1.2.3", 4001}},
        UrlCase{"Rfc2217", "rfc2217://10.1.2.4:2217", NetworkPort{kRfc2217, "10.1.2.4", 2217}},
        UrlCase{"HostName", "socket://serial-server.site_a.example:7001",
                NetworkPort{kRaw, "serial-server.site_a.example", 7001}},
        UrlCase{"SchemeOfAnyCase", "RFC2217://host:1", NetworkPort{kRfc2217, "host", 1}},
        UrlCase{"Ipv6InBrackets", "rfc2217://[::1]:2217", NetworkPort{kRfc2217, "::1", 2217}},
        UrlCase{"TrailingSlash", "socket://host:65535/", NetworkPort{kRaw, "host", 65535}},
        UrlCase{"BlanksAndComment", "  socket://10.1.2.3:4001      ; raw TCP: as the server is",
                NetworkPort{kRaw, "10.1.2.3", 4001}},
        UrlCase{"CommentRightAfter", "socket://h:2;x", NetworkPort{kRaw, "h", 2}},
        UrlCase{"UnknownScheme", "rfc2271://host:2217", std::nullopt},
        UrlCase{"TelnetIsNotRfc2217", "telnet://host:23", std::nullopt},
        UrlCase{"NoPort", "socket://host", std::nullopt},
        UrlCase{"EmptyPort", "socket://host:", std::nullopt},
        UrlCase{"PortZero", "socket://host:0", std::nullopt},
        UrlCase{"PortTooLarge", "socket://host:65536", std::nullopt},
        UrlCase{"PortNotANumber", "socket://host:http", std::nullopt},
        UrlCase{"NoHost", "socket://:4001", std::nullopt},
        UrlCase{"Ipv6WithoutBrackets", "socket://::1:4001", std::nullopt},
        UrlCase{"UnclosedBracket", "socket://[::1:4001", std::nullopt},
        UrlCase{"OptionsAreNotTaken", "rfc2217://host:2217?logging=debug", std::nullopt},
        UrlCase{"UserPart", "socket://user@host:4001", std::nullopt},
        UrlCase{"Path", "socket://host:4001/dev/ttyS0", std::nullopt},
        UrlCase{"TextAfterTheUrl", "socket://host:4001 extra", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkPortUrl, IsWrittenTheOneWay) {
  EXPECT_EQ((NetworkPort{kRaw, "10.1.2.3", 4001}.Url()), "socket://10.1.2.3:4001");
  EXPECT_EQ((NetworkPort{kRfc2217, "::1", 2217}.Url()), "rfc2217://[::1]:2217");
}

TEST(NetworkPortUrl, DevicePathsAreNoUrls) {
  for (const char* path :
       {"/dev/ttyUSB0", "/dev/serial/by-id/usb-x:y", "", "://host:1", "COM3", "./dir://x"}) {
    EXPECT_FALSE(IsNetworkUrl(path)) << path;
  }
}

struct HostCase {
  const char* name;
  const char* host;
  bool address;  // connected without a name lookup
};

std::ostream& operator<<(std::ostream& out, const HostCase& c) { return out << c.host; }

class HostKind : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostKind, AnAddressWrittenAsDigitsNeedsNoLookup) {
  EXPECT_EQ(IsAddressLiteral(GetParam().host), GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostKind,
    ::testing::Values(HostCase{"Loopback", "127.0.0.1", true},
                      HostCase{"HighestParts", "255.255.255.255", true},
                      HostCase{"Ipv6Loopback", "::1", true},
                      HostCase{"Ipv6WithIpv4Tail", "::ffff:10.0.0.1", true},
                      HostCase{"Name", "kd7300.example.net", false},
                      HostCase{"Localhost", "localhost", false},
                      HostCase{"NameOfDigitsAndLetters", "10.0.0.1a", false},
                      HostCase{"ThreeParts", "10.0.1", false},
                      HostCase{"FiveParts", "10.0.0.1.5", false},
                      HostCase{"PartTooLarge", "10.0.0.256", false},
                      HostCase{"EmptyPart", "10..0.1", false},
                      HostCase{"TrailingDot", "10.0.0.1.", false},
                      HostCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra::netport
