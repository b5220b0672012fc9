#pragma once

#include <memory>

// The power-off request of the PCOFF mode.
namespace nivra::platform {

// A forced shutdown without power-off. Failures are silent.
class PowerService {
 public:
  virtual ~PowerService() = default;
  virtual void PowerOff() = 0;
};
// Defined once per executable, never in a library: the real request in `nivra`
// (platform/posix or platform/win32 power_system.cpp), a report line in `nivra-nopower`
// (power_report.cpp).
std::unique_ptr<PowerService> MakePowerService();

}  // namespace nivra::platform
