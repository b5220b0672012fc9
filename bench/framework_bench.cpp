// How much processor time does a Delay cost while it waits? It must block between passes, so
// the share of CPU time in the wall time of a Delay(1000) should stay far below 1%.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "framework/application.hpp"
#include "framework/console.hpp"
#include "platform/clock.hpp"

namespace {

class QuietConsole : public nivra::Console {
 protected:
  void WriteOut(std::string_view) override {}
  void WriteErr(std::string_view) override {}
  void Detach() override {}
};

void RunDelay(benchmark::State& state, std::uint32_t timer_interval) {
  nivra::Clock& clock = nivra::platform::SystemClock();
  QuietConsole console;
  nivra::Application app(clock, console);
  nivra::TTimer timer(app);
  std::int64_t fired = 0;
  timer.SetInterval(timer_interval);
  timer.SetEnabled(timer_interval != 0);
  timer.SetOnTimer([&] { ++fired; });

  double cpu_seconds = 0, wall_seconds = 0;
  for (auto _ : state) {
    const std::clock_t cpu0 = std::clock();
    const auto wall0 = std::chrono::steady_clock::now();
    app.Delay(1000);
    wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu_seconds += static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  }
  state.counters["cpu_share_pct"] = 100.0 * cpu_seconds / wall_seconds;
  state.counters["timer_events"] = static_cast<double>(fired);
}

void BM_Delay1000Idle(benchmark::State& state) { RunDelay(state, 0); }
void BM_Delay1000WithTimer10ms(benchmark::State& state) { RunDelay(state, 10); }

BENCHMARK(BM_Delay1000Idle)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delay1000WithTimer10ms)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
