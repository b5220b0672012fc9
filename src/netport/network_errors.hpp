#pragma once

#include <cstdint>

#include "platform/driver_plumbing.hpp"
#include "platform/serial_errors.hpp"

// How the network ports fail a driver call: every piece of the room records its error as the
// calling thread's last error of the network driver, which GetLastError reports.
namespace nivra::netport {

struct NetworkDriverErrors;
using LastError = platform::ThreadLast<NetworkDriverErrors>;

inline bool Fail(std::uint32_t error) { return platform::FailWith<NetworkDriverErrors>(error); }

}  // namespace nivra::netport
