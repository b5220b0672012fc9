#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What a user reads when a port did not open, for every port the program reaches: the network
// ports' reasons, and the system serial driver's for every other number.
namespace nivra::netport {

// What a user reads for one of the kNetError* numbers; nothing for any other number.
std::optional<std::string> NetworkErrorReason(std::uint32_t error);

// Why a port could not be opened, from the error number its driver reported: a network reason
// where there is one, else the system's (platform::OpenErrorReason).
std::string PortOpenErrorReason(std::uint32_t error);

}  // namespace nivra::netport
