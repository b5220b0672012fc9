#pragma once

#include <memory>

#include "netport/network_serial_driver.hpp"
#include "platform/serial_driver.hpp"

// The network ports in front of the system's serial driver, composed where the program wires
// its services: a port that the resolver maps to socket:// or rfc2217:// is a network port,
// every other port is the system driver's.
namespace nivra::netport {

// `local` (the system's driver) together with the network driver; the port component, its
// watcher and the dialogue cannot tell the two kinds of port apart.
std::unique_ptr<SerialDriver> WithNetworkPorts(std::unique_ptr<SerialDriver> local,
                                               DeviceResolver resolver,
                                               NetworkOptions options = {});

}  // namespace nivra::netport
