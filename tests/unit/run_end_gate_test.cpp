// The wait of a closing console for the end of the run (portable code: tested on every platform,
// under the sanitizers too).
#include "platform/win32/run_end_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace nivra::platform::win32 {
namespace {

using namespace std::chrono_literals;

// The handler is already waiting when the run ends: it wakes with the run's status, long before
// its limit (the test's own deadline is far shorter than the limit).
TEST(RunEndGateTest, AWaitingHandlerWakesWithTheRunsStatus) {
  RunEndGate gate;
  std::atomic<bool> waiting{false};
  auto handler = std::async(std::launch::async, [&] {
    waiting.store(true);
    return gate.WaitOpen(std::chrono::hours(1));
  });
  while (!waiting.load()) std::this_thread::yield();
  gate.Open(143);
  ASSERT_EQ(handler.wait_for(30s), std::future_status::ready) << "the handler never woke";
  EXPECT_EQ(handler.get(), std::optional<int>(143));
}

struct GateCase {
  const char* name;
  std::optional<int> opened;  // Open's status before the wait, if any
  std::optional<int> second;  // a later Open, which changes nothing
  std::chrono::milliseconds limit;
  std::optional<int> result;
};

class RunEndGateCases : public ::testing::TestWithParam<GateCase> {};

TEST_P(RunEndGateCases, GiveTheFirstStatusOrNothing) {
  const GateCase& c = GetParam();
  RunEndGate gate;
  if (c.opened) gate.Open(*c.opened);
  if (c.second) gate.Open(*c.second);
  EXPECT_EQ(gate.WaitOpen(c.limit), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunEndGateCases,
    ::testing::Values(
        // The run ended before the console was closed: no wait at all.
        GateCase{"OpenedBefore", 0, std::nullopt, 1h, 0},
        GateCase{"FirstStatusKept", 143, 0, 1h, 143},
        // The run never ends: the limit ends the wait, and the handler ends the process.
        GateCase{"NeverOpenedNoTime", std::nullopt, std::nullopt, 0ms, std::nullopt},
        GateCase{"NeverOpened", std::nullopt, std::nullopt, 20ms, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra::platform::win32
