// Whole dialogue runs of the built nivra against the device simulator: what a run costs the
// machine, how soon it ends after the device's last byte, and how a long list compares with a
// plain copy through a pseudo-terminal and with the same dialogue scripted in Python.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nivra::testing::Child;
using nivra::testing::TempFolder;

double Monotonic() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Usage {
  double started = 0;  // monotonic seconds
  double ended = 0;
  double cpu = 0;  // user + system seconds
  long peak_kib = 0;
  int status = -1;
};

// Runs a program to its end with its output discarded, and takes its resource usage.
// With `peak`, the run goes through GNU time for its peak memory: the kernel carries a process's
// peak over exec, so a child started straight from this large process would report this
// process's size. Processor time is taken from runs without it, as GNU time adds its own.
// The child is spawned rather than forked (see Child): a fork's copy of this process would count
// as the child's time.
Usage RunToEnd(const std::vector<std::string>& command, const fs::path& directory,
               bool peak = false) {
  const std::string peak_file = (directory / "peak.txt").string();
  std::vector<std::string> store;
  if (peak) store = {"/usr/bin/time", "-f", "%M", "-o", peak_file};
  store.insert(store.end(), command.begin(), command.end());
  nivra::testing::ProcessOptions options;
  options.args.assign(store.begin() + 1, store.end());
  options.directory = directory;
  options.out = nivra::testing::Stream::Null();
  options.err = nivra::testing::Stream::Null();
  Usage usage;
  usage.started = Monotonic();
  Child child(store.front(), options);
  const auto status = child.Wait(10min);
  if (!status) throw std::runtime_error(command[0] + " did not end");
  usage.ended = std::chrono::duration<double>(child.EndedAt().time_since_epoch()).count();
  usage.cpu = std::chrono::duration<double>(child.CpuTime()).count();
  if (peak) usage.peak_kib = std::strtol(nivra::testing::ReadBytes(peak_file).c_str(), nullptr, 10);
  usage.status = *status;
  return usage;
}

// The monotonic time stamp of the simulator's event line that contains `event`.
double EventTime(const std::string& events, const std::string& event) {
  const auto at = events.find(event);
  if (at == std::string::npos) throw std::runtime_error("no event " + event + " in " + events);
  const auto open = events.rfind('[', at);
  return std::strtod(events.c_str() + open + 1, nullptr);
}

// A folder with nivra and its settings, and the simulator on a pty of its own.
struct Setup {
  TempFolder dir;
  std::unique_ptr<Child> sim;

  Setup(int loop, int wait) {
    fs::copy_file(NIVRA_EXE, dir.Path() / "nivra");
    const std::string ini = "[SYSTEM]\r\nloop=" + std::to_string(loop) +
                            "\r\nwait=" + std::to_string(wait) +
                            "\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\n" +
                            "bps=9600\r\n[PORTS]\r\nCOM1=" + dir.File("ttyKD") + "\r\n";
    nivra::testing::WriteBytes(dir.File("nivra.Ini"), ini);
  }
  Setup(int loop, int wait, std::vector<std::string> device) : Setup(loop, wait) {
    Start(std::move(device));
  }
  void Start(std::vector<std::string> device) {
    device.insert(device.end(),
                  {"--link", dir.File("ttyKD"), "--timestamps", "--quiet", "--time-limit", "300"});
    sim = std::make_unique<Child>(NIVRA_SIM_EXE, device, dir.Path());
    if (!sim->WaitForOutput("ready ", 20s)) throw std::runtime_error("simulator not ready");
  }
  Usage Nivra(const std::string& command, bool peak = false) {
    return RunToEnd({(dir.Path() / "nivra").string(), "1", "0000", command}, dir.Path(), peak);
  }
  Usage Python(const std::string& command, int loop, int wait, bool peak = false) {
    return RunToEnd({"/usr/bin/python3", PYSERIAL_SCRIPT, dir.File("ttyKD"), "0000", command,
                     std::to_string(loop), std::to_string(wait)},
                    dir.Path(), peak);
  }
  std::string Events() {
    sim->Wait(20s);
    return sim->Out();
  }
};

// A 1 MiB list in the simulator's list format.
std::string MiBList(const fs::path& file) {
  std::string list = "KD-7300 block list\r\nClear\r\n";
  char line[40];
  for (int i = 0; list.size() < (1u << 20) - 5; ++i) {
    std::snprintf(line, sizeof line, "B%07d=0123456789,0123456789\r\n", i);
    list += line;
  }
  list.resize((1u << 20) - 5);
  list += "End\r\n";
  nivra::testing::WriteBytes(file.string(), list);
  return list;
}

// "Connect Error" with loop 2 and wait 1: three seconds and a half of waiting, which should cost
// next to no processor time.
void BM_ConnectErrorRun(benchmark::State& state) {
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    Setup setup(2, 1, {"--silent"});
    const Usage run = setup.Nivra("BL");
    if (run.status != 3) state.SkipWithError("not a Connect Error run");
    state.SetIterationTime(run.ended - run.started);
    wall += run.ended - run.started;
    cpu += run.cpu;
  }
  state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
  state.counters["cpu_percent_of_wall"] = cpu / wall * 100;
}
BENCHMARK(BM_ConnectErrorRun)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// From the device's last byte of a BL list (its "End") to the end of the nivra process.
void BM_EndToExit(benchmark::State& state) {
  for (auto _ : state) {
    Setup setup(0, 1, {});
    const Usage run = setup.Nivra("BL");
    if (run.status != 0) state.SkipWithError("the list was not written");
    state.SetIterationTime(run.ended - EventTime(setup.Events(), "list-sent BL"));
  }
}
BENCHMARK(BM_EndToExit)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// A 1 MiB BL list at full speed: from the command reaching the device to the end of nivra.
void BM_CaptureMiB(benchmark::State& state) {
  long peak = 0;
  double cpu = 0;
  for (auto _ : state) {
    Setup setup(0, 1);
    const std::string list = MiBList(setup.dir.Path() / "list");
    setup.Start({"--bl-file", "list"});
    const Usage run = setup.Nivra("BL");
    if (run.status != 0 || nivra::testing::ReadBytes(setup.dir.File("blist.txt")).size() !=
                               list.size() - std::string("KD-7300 block list\r\n").size()) {
      state.SkipWithError("the list was not written whole");
    }
    state.SetIterationTime(run.ended - EventTime(setup.Events(), "command \"BL\""));
    cpu += run.cpu;
  }
  {
    Setup setup(0, 1);
    MiBList(setup.dir.Path() / "list");
    setup.Start({"--bl-file", "list"});
    peak = setup.Nivra("BL", true).peak_kib;
  }
  state.counters["peak_KiB"] = static_cast<double>(peak);
  state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CaptureMiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The same 1 MiB through a pseudo-terminal and `cat`: from the first byte written to the last
// byte out of cat.
void BM_CatMiBThroughPty(benchmark::State& state) {
  TempFolder dir;
  const std::string list = MiBList(dir.Path() / "list");
  for (auto _ : state) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      state.SkipWithError("openpty");
      return;
    }
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    nivra::testing::ProcessOptions options;
    options.in = nivra::testing::Stream::Descriptor(slave);
    options.out = nivra::testing::Stream::Descriptor(out[1]);
    options.err = nivra::testing::Stream::Null();
    Child cat("cat", options);
    ::close(slave);
    ::close(out[1]);
    const double start = Monotonic();
    std::size_t written = 0, read = 0;
    char buffer[65536];
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    while (read < list.size()) {
      if (written < list.size()) {
        const ssize_t n = ::write(master, list.data() + written, list.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
      }
      pollfd p[2] = {{out[0], POLLIN, 0},
                     {master, static_cast<short>(written < list.size() ? POLLOUT : 0), 0}};
      ::poll(p, 2, 1000);
      if (p[0].revents & POLLIN) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        read += static_cast<std::size_t>(n);
      }
    }
    state.SetIterationTime(Monotonic() - start);
    cat.Signal(SIGTERM);
    cat.Wait(20s);
    ::close(master);
    ::close(out[0]);
  }
}
BENCHMARK(BM_CatMiBThroughPty)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// nivra and a pyserial script, each fetching the default BL list with loop 0 and wait 1.
void Dialogue(benchmark::State& state, bool python) {
  double cpu = 0;
  long peak = 0;
  for (auto _ : state) {
    Setup setup(0, 1, {});
    const Usage run = python ? setup.Python("BL", 0, 1) : setup.Nivra("BL");
    if (run.status != 0) state.SkipWithError("the list was not written");
    state.SetIterationTime(run.ended - run.started);
    cpu += run.cpu;
  }
  {
    Setup setup(0, 1, {});
    peak = (python ? setup.Python("BL", 0, 1, true) : setup.Nivra("BL", true)).peak_kib;
  }
  state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
  state.counters["peak_KiB"] = static_cast<double>(peak);
}
void BM_BlDialogueNivra(benchmark::State& state) { Dialogue(state, false); }
void BM_BlDialoguePyserial(benchmark::State& state) { Dialogue(state, true); }
BENCHMARK(BM_BlDialogueNivra)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlDialoguePyserial)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
