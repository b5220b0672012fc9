// The serial port component over a pseudo-terminal: how soon a received byte reaches the
// receive handler, how fast a long stream gets through compared with a plain read loop, and
// what an idle open port costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/serial_driver.hpp"
#include "pty/comm_receiver.hpp"
#include "pty/pty_device.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nivra::TComm;
using nivra::testing::CommReceiver;
using nivra::testing::PtyDevice;

constexpr std::size_t kStreamBytes = 1 << 20;

// A port component on a fresh pseudo-terminal, opened, with a reading receive handler.
struct OpenPort {
  PtyDevice device;
  std::unique_ptr<nivra::platform::SerialDriver> driver =
      nivra::platform::MakeSerialDriver([this](const std::string&) { return device.path(); });
  CommReceiver receiver;
  TComm comm{*driver, [](std::exception_ptr) {}};

  OpenPort() {
    comm.SetFlowControls({});
    receiver.Attach(comm);
    comm.Open();
  }
};

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

// From the device writing one byte to the receive handler having it.
void BM_ReceiveLatency(benchmark::State& state) {
  OpenPort port;
  std::vector<double> samples;
  std::size_t expected = 0;
  for (auto _ : state) {
    const auto sent = Clock::now();
    port.device.Send("x");
    ++expected;
    if (!port.receiver.WaitFor(expected)) {
      state.SkipWithError("byte not delivered");
      break;
    }
    const std::chrono::duration<double> latency = port.receiver.last_delivery() - sent;
    state.SetIterationTime(latency.count());
    samples.push_back(latency.count() * 1e6);
  }
  state.counters["median_us"] = Percentile(samples, 0.5);
  state.counters["p99_us"] = Percentile(samples, 0.99);
}
BENCHMARK(BM_ReceiveLatency)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Writes the stream from the device side on a thread of its own.
std::thread SendStream(PtyDevice& device) {
  return std::thread([&device] {
    const std::string chunk(4096, 'z');
    for (std::size_t sent = 0; sent < kStreamBytes; sent += chunk.size()) device.Send(chunk);
  });
}

// A port whose receive handler does what the plain loop below does with the bytes: reads them
// into one reused buffer and counts them. (Collecting a whole megabyte, as the tests' receiver
// does, would charge the component with the page faults of a growing buffer.)
struct CountingPort {
  PtyDevice device;
  std::unique_ptr<nivra::platform::SerialDriver> driver =
      nivra::platform::MakeSerialDriver([this](const std::string&) { return device.path(); });
  TComm comm{*driver, [](std::exception_ptr) {}};
  std::vector<char> buffer = std::vector<char>(65536);
  std::mutex mutex;
  std::condition_variable done;
  std::size_t total = 0;
  std::size_t notifications = 0;

  CountingPort() {
    comm.SetFlowControls({});
    comm.SetOnCommReceive([this](TComm& sender, std::uint16_t size) {
      const std::int32_t got = sender.Read(buffer.data(), size);
      std::lock_guard lock(mutex);
      total += static_cast<std::size_t>(std::max(got, 0));
      ++notifications;
      if (total >= kStreamBytes) done.notify_all();
    });
    comm.Open();
  }

  bool WaitForStream(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, limit, [&] { return total >= kStreamBytes; });
  }
};

// 1 MiB from the device through the watcher and the receive handler.
void BM_StreamThroughComponent(benchmark::State& state) {
  double notifications = 0;
  for (auto _ : state) {
    CountingPort port;
    const auto start = Clock::now();
    std::thread sender = SendStream(port.device);
    const bool complete = port.WaitForStream(30s);
    const std::chrono::duration<double> took = Clock::now() - start;
    sender.join();
    if (!complete) {
      state.SkipWithError("stream incomplete");
      break;
    }
    state.SetIterationTime(took.count());
    std::lock_guard lock(port.mutex);
    notifications = static_cast<double>(port.notifications);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
  state.counters["notifications"] = notifications;
}
BENCHMARK(BM_StreamThroughComponent)->Unit(benchmark::kMillisecond)->UseManualTime();

// The same stream read by a plain poll-and-read loop on the terminal: the ceiling.
void BM_StreamPlainReadLoop(benchmark::State& state) {
  for (auto _ : state) {
    PtyDevice device;
    nivra::platform::posix::UniqueFd fd(
        ::open(device.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    termios tio{};
    ::tcgetattr(fd.get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd.get(), TCSANOW, &tio);
    std::vector<char> buffer(65536);
    const auto start = Clock::now();
    std::thread sender = SendStream(device);
    std::size_t total = 0;
    while (total < kStreamBytes) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    sender.join();
    if (total < kStreamBytes) {
      state.SkipWithError("stream incomplete");
      break;
    }
    state.SetIterationTime(took.count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_StreamPlainReadLoop)->Unit(benchmark::kMillisecond)->UseManualTime();

std::chrono::nanoseconds ProcessCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Processor time the whole process uses over one second of waiting, per second of wall time.
double IdleCpuMicrosPerSecond() {
  std::mutex mutex;
  std::condition_variable never;
  const auto cpu_before = ProcessCpuTime();
  const auto wall_before = Clock::now();
  {
    std::unique_lock lock(mutex);
    never.wait_for(lock, 1s, [] { return false; });
  }
  const std::chrono::duration<double, std::micro> cpu = ProcessCpuTime() - cpu_before;
  const std::chrono::duration<double> wall = Clock::now() - wall_before;
  return cpu.count() / wall.count();
}

// An open port waiting for input: its watcher should sleep in its wait the whole time.
void BM_IdleOpenPortCpu(benchmark::State& state) {
  OpenPort port;
  double cpu_us_per_s = 0;
  for (auto _ : state) cpu_us_per_s = IdleCpuMicrosPerSecond();
  state.counters["cpu_us_per_s"] = cpu_us_per_s;
}
BENCHMARK(BM_IdleOpenPortCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same window with no port open: what the measuring itself costs.
void BM_IdleNoPortCpu(benchmark::State& state) {
  double cpu_us_per_s = 0;
  for (auto _ : state) cpu_us_per_s = IdleCpuMicrosPerSecond();
  state.counters["cpu_us_per_s"] = cpu_us_per_s;
}
BENCHMARK(BM_IdleNoPortCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
