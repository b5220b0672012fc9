#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/network_socket.hpp"
#include "platform/serial_driver.hpp"

// Serial ports behind serial device servers, behind the same driver interface as a local port:
// the port component, its watcher and the dialogue cannot tell them apart.
//
// - socket://HOST:PORT is a raw TCP connection: the bytes pass unchanged both ways, and the
//   server's own line settings apply. Line settings are kept as given and go nowhere; the modem
//   lines are unknown (GetCommModemStatus and the DTR and RTS functions fail, as on a port
//   without them).
// - rfc2217://HOST:PORT is Telnet with the COM port control option: the open negotiates the
//   option and binary mode both ways and reads the server's line settings; SetCommState sends
//   the fields that changed and succeeds only when the server answers each with the value asked
//   for; PurgeComm purges the server's buffers too; the server's modem and line state
//   notifications become EV_CTS, EV_DSR, EV_RLSD, EV_RING, EV_BREAK and EV_ERR and the CE_ bits
//   of ClearCommError; data bytes 255 are doubled on the way out and undoubled on the way in.
//
// Every wait for the network is bounded: the connection by `connect_limit`, each answer of the
// server by `reply_limit`. A connection that ends (the server closed it, the network failed)
// is a line that hung up: the event wait fails once the bytes that came before are announced,
// reads deliver what came and then fail, writes fail.
//
// Transfers complete before WriteFile and ReadFile return, as on a local port whose transfer
// completes at once: nothing is ever pending.
namespace nivra::netport {

using platform::CommHandle;
using platform::DeviceResolver;
using platform::SerialDriver;
using platform::StreamSocket;

struct NetworkOptions {
  std::chrono::milliseconds connect_limit{5000};
  std::chrono::milliseconds reply_limit{3000};
  // How a connection is made; the system's TCP unless a test gives its own. A host written as
  // digits is connected on the opening thread with a `stop` that an interrupt sets; a name, whose
  // lookup nothing can end, on a thread of its own without one.
  std::function<std::unique_ptr<StreamSocket>(const std::string& host, std::uint16_t port,
                                              std::chrono::milliseconds limit,
                                              platform::ConnectStop* stop, std::uint32_t& error)>
      connect = platform::ConnectStream;
};

// The network driver's handles start here: the system's drivers give out far smaller ones (the
// termios driver counts from 1, Windows handles stay well below this), so a handle names the
// driver that gave it out.
inline constexpr CommHandle kNetworkHandleBase = CommHandle{1} << 30;

// A driver for network ports only: "COM<n>" is what `resolver` maps it to, which must be one of
// the two URLs.
std::unique_ptr<SerialDriver> MakeNetworkSerialDriver(DeviceResolver resolver,
                                                      NetworkOptions options = {});

}  // namespace nivra::netport
