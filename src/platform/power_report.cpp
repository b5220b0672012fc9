// The power service of `nivra-nopower`: the tests run the PCOFF mode without shutting the
// machine down, and see the request as one line on standard error.
#include <cstdio>

#include "platform/power.hpp"

namespace nivra::platform {
namespace {

class ReportingPowerService final : public PowerService {
 public:
  void PowerOff() override {
    std::fputs("power-off requested\r\n", stderr);
    std::fflush(stderr);
  }
};

}  // namespace

std::unique_ptr<PowerService> MakePowerService() {
  return std::make_unique<ReportingPowerService>();
}

}  // namespace nivra::platform
