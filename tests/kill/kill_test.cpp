// Crash safety of the files NIVRA writes, tested by killing the real program: the program is
// started again and again and killed with SIGKILL at a random moment of its run, and after every
// kill the files it was writing must be whole.
//
//   nivra_kill_test --scenario ini|errlog|blist --nivra PATH [--kills N] [--seed S]
//                   [--sim PATH]
//
// - ini: `nivra INI` rewriting a settings file. Afterwards the file is the old one or one of the
//   versions that the five key writes make one after the other.
// - errlog: a dialogue with a device that never answers, with errlog on, appends
//   " Connect Error" to "error.log".
//   Every line of the log is whole: the header first, then complete entries.
// - blist: a BL capture from the device simulator and its list-file write. "blist.txt" is the
//   old list or the complete new one.
// In every scenario no temporary file stays behind: a file that a killed run had to name is
// removed by the next run.
//
// The moment of each kill is drawn uniformly from the time a whole run takes (measured first;
// for BL from the command's arrival at the device on, where the list arrives and is written),
// from a seed that is printed so that a run can be repeated with --seed (NIVRA_KILL_SEED).

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.hpp"
#include "platform/profile_store.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nivra::testing::Child;
using nivra::testing::ProcessOptions;
using nivra::testing::ReadBytes;
using nivra::testing::Stream;
using nivra::testing::TempFolder;
using nivra::testing::WriteBytes;

struct Options {
  std::string scenario;
  std::string nivra;
  std::string sim;
  int kills = 100;
  std::uint64_t seed = 0;
};

// What one started run ended as.
struct RunEnd {
  bool killed = false;  // SIGKILL reached it before it ended
  int status = -1;      // its exit status when it ended by itself
};

// A fault of the test itself (not of the program): it ends the test with status 2. Thrown, so
// that on the way out every child process is ended and none holds the test runner's pipes.
struct HarnessFailure {
  std::string what;
};

[[noreturn]] void Fail(const std::string& what) { throw HarnessFailure{what}; }

// Every run ends by itself within the watchdog's minute; one that has not ended by this limit
// hangs, and that fails the test at once instead of at the test runner's time-out.
constexpr auto kRunLimit = std::chrono::seconds(90);

// Starts `program` in `folder` with its output thrown away and kills it after `delay` unless
// it has ended by then. A zero delay kills it at once.
class Runner {
 public:
  // With an anchor, the moments count from the moment it returns (the time of a whole run too),
  // so that the kills fall in the part of the run that writes.
  using Anchor = std::function<void(Child& program)>;
  explicit Runner(Anchor anchor = {}) : anchor_(std::move(anchor)) {}

  RunEnd Run(const std::string& program, const std::vector<std::string>& args,
             const fs::path& folder, std::optional<std::chrono::microseconds> delay) {
    ProcessOptions options;
    options.args = args;
    options.directory = folder;
    options.out = Stream::Null();
    options.err = Stream::Null();
    Child child(program, options);
    anchored_at_ = Clock::now();
    if (anchor_) {
      anchor_(child);
      anchored_at_ = Clock::now();
    }
    if (delay) {
      // Not a wait for an event: the moment of the kill is what the test draws at random.
      std::this_thread::sleep_for(*delay);
      child.Signal(SIGKILL);
    }
    const std::optional<int> status = child.Wait(kRunLimit);
    if (!status) Fail("a run of " + program + " did not end within its limit");
    RunEnd end;
    end.killed = *status == 128 + SIGKILL;
    end.status = *status;
    return end;
  }

  // The time a whole run takes from its anchor: the median of a few.
  std::chrono::microseconds Measure(const std::function<void()>& prepare, const std::string& program,
                                    const std::vector<std::string>& args, const fs::path& folder) {
    std::vector<std::chrono::microseconds> times;
    for (int i = 0; i < 5; ++i) {
      prepare();
      Run(program, args, folder, std::nullopt);
      times.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - anchored_at_));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

 private:
  Anchor anchor_;
  Clock::time_point anchored_at_;
};

// Tallies what the kills left behind and the faults among it.
class Report {
 public:
  void Count(const std::string& outcome) { ++outcomes_[outcome]; }
  void Fault(const std::string& what) {
    ++faults_;
    if (faults_ <= 20) std::printf("FAULT: %s\n", what.c_str());
  }
  int Print(int kills, int killed) const {
    std::printf("%d kills (%d reached the program before it ended)\n", kills, killed);
    for (const auto& [outcome, count] : outcomes_) std::printf("  %5d  %s\n", count, outcome.c_str());
    std::printf("%d faults\n", faults_);
    return faults_ == 0 ? 0 : 1;
  }

 private:
  std::map<std::string, int> outcomes_;
  int faults_ = 0;
};

// The copy of the program inside the test folder: the settings file lies beside the executable.
std::string InstallProgram(const TempFolder& folder, const std::string& nivra) {
  const std::string copy = folder.File("nivra");
  fs::copy_file(nivra, copy, fs::copy_options::overwrite_existing);
  return copy;
}

// Entries of the folder that are not among `expected`.
std::set<std::string> Strays(const TempFolder& folder, const std::set<std::string>& expected) {
  std::set<std::string> strays;
  for (const auto& name : folder.Entries()) {
    if (!expected.contains(name)) strays.insert(name);
  }
  return strays;
}

std::string Join(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Checks for files a killed run left behind; those that the next complete run (`next`) does not
// remove are faults.
void CheckStrays(const TempFolder& folder, const std::set<std::string>& expected,
                 const std::function<void()>& next, Report& report) {
  const std::set<std::string> strays = Strays(folder, expected);
  if (strays.empty()) return;
  report.Count("left a temporary file");
  next();
  const std::set<std::string> still = Strays(folder, expected);
  std::set<std::string> kept;
  for (const auto& name : strays) {
    if (still.contains(name)) kept.insert(name);
  }
  if (kept.empty()) {
    report.Count("  ...removed by the next run");
  } else {
    report.Fault("left behind and not removed by the next run: " + Join(kept));
    // Cleared, so that the next kill is judged on its own.
    for (const auto& name : kept) fs::remove(folder.Path() / name);
  }
}

// ---- ini -----------------------------------------------------------------------------------------

// Records the settings file after every write of a key: the versions a kill may leave.
class RecordingStore final : public nivra::platform::ProfileStore {
 public:
  explicit RecordingStore(nivra::platform::ProfileStore& store) : store_(store) {}
  nivra::platform::ProfileSnapshot Load(const std::string& file) override {
    return store_.Load(file);
  }
  bool Write(const std::string& file, const std::string& section, const std::string& key,
             const std::string& value) override {
    const bool written = store_.Write(file, section, key, value);
    versions.push_back(ReadBytes(file));
    return written;
  }
  std::vector<std::string> versions;

 private:
  nivra::platform::ProfileStore& store_;
};

int RunIni(const Options& options, std::mt19937_64& random) {
  struct Start {
    const char* name;
    std::optional<std::string> text;  // no file when empty
  };
  const Start starts[] = {
      {"no settings file", std::nullopt},
      {"a hand-edited settings file",
       std::string("; edited by hand\r\n[SYSTEM]\r\nloop=0x10\r\nerrlog=5\r\n\r\n[PORTS]\r\n"
                   "COM3=/dev/ttyUSB0\r\n[RS232C]\r\nbps=fast\r\n")},
  };
  Runner runner;
  Report report;
  int kills = 0, killed = 0;
  for (const Start& start : starts) {
    TempFolder folder;
    const std::string program = InstallProgram(folder, options.nivra);
    const std::string ini = folder.File("nivra.Ini");
    const auto prepare = [&] {
      if (start.text) {
        WriteBytes(ini, *start.text);
      } else {
        fs::remove(ini);
      }
    };

    // The versions the five writes make, through the program's own settings code.
    prepare();
    const auto store = nivra::platform::MakeProfileStore();
    RecordingStore recording(*store);
    nivra::IniSave(recording, ini, nivra::ReadSettings(store->Load(ini)));
    std::vector<std::optional<std::string>> versions{start.text};
    for (const auto& version : recording.versions) versions.emplace_back(version);

    const auto run_ini = [&] { runner.Run(program, {"INI"}, folder.Path(), std::nullopt); };
    prepare();
    run_ini();
    if (!fs::exists(ini) || ReadBytes(ini) != *versions.back()) {
      Fail("a whole INI run does not leave the file that the five writes make");
    }
    const auto window = runner.Measure(prepare, program, {"INI"}, folder.Path());
    std::printf("%s: a whole INI run takes %lld us\n", start.name,
                static_cast<long long>(window.count()));

    const int share = options.kills / static_cast<int>(std::size(starts));
    for (int i = 0; i < share; ++i) {
      prepare();
      std::uniform_int_distribution<long long> moment(0, window.count());
      const RunEnd end = runner.Run(program, {"INI"}, folder.Path(),
                                    std::chrono::microseconds(moment(random)));
      ++kills;
      if (end.killed) ++killed;
      const std::optional<std::string> now =
          fs::exists(ini) ? std::optional<std::string>(ReadBytes(ini)) : std::nullopt;
      const auto found = std::find(versions.begin(), versions.end(), now);
      if (found == versions.end()) {
        report.Fault(std::string(start.name) + ": the settings file is none of the versions (" +
                     std::to_string(now ? now->size() : 0) + " bytes)");
      } else {
        const auto index = found - versions.begin();
        report.Count(std::string(start.name) + ": " +
                     (index == 0 ? std::string(start.text ? "the old file" : "still no file")
                                 : "version after write " + std::to_string(index)));
      }
      CheckStrays(folder, {"nivra", "nivra.Ini"}, run_ini, report);
    }
  }
  return report.Print(kills, killed);
}

// ---- errlog --------------------------------------------------------------------------------------

// Sorts the lines of "error.log": every line must be whole, the header may stand only first.
// Returns the fault, or empty text.
std::string CheckLog(const std::string& log, int& entries, bool& header) {
  entries = 0;
  header = false;
  std::size_t pos = 0;
  while (pos < log.size()) {
    const std::size_t end = log.find("\r\n", pos);
    if (end == std::string::npos) return "a line without its end: \"" + log.substr(pos) + "\"";
    const std::string line = log.substr(pos, end - pos);
    if (line == "#NIVRA log data") {
      if (pos != 0) return "the header line after the first line";
      header = true;
    } else if (line.size() == 19 + std::string(" Connect Error").size() &&
               line.ends_with(" Connect Error") && line[4] == '/' && line[10] == ' ') {
      ++entries;
    } else {
      return "a broken line: \"" + line + "\"";
    }
    pos = end + 2;
  }
  return {};
}

// Throws away what the program sent to a device that never answers.
void Drain(int device) {
  char buffer[4096];
  pollfd p{device, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
    if (::read(device, buffer, sizeof buffer) <= 0) break;
  }
}

int RunErrlog(const Options& options, std::mt19937_64& random) {
  Runner runner;
  Report report;
  TempFolder folder;
  const std::string program = InstallProgram(folder, options.nivra);
  // A port whose device never answers: every run appends " Connect Error".
  int device = -1, port = -1;
  char port_name[256] = {};
  if (::openpty(&device, &port, port_name, nullptr, nullptr) != 0) Fail("no pty");
  ::close(port);
  WriteBytes(folder.File("nivra.Ini"),
             "[SYSTEM]\r\nloop=0\r\nwait=0\r\nerrlog=1\r\nprint=0\r\n[RS232C]\r\nbps=9600\r\n"
             "[PORTS]\r\nCOM1=" + std::string(port_name) + "\r\n");
  const std::string log = folder.File("error.log");
  const std::vector<std::string> args{"1", "pw", "BL"};
  const auto window = runner.Measure([&] { fs::remove(log); }, program, args, folder.Path());
  // The run opens with a pause before the password; the kills fall in its last tenth, where
  // the handshake gives up and the entry is written.
  const auto from = window * 9 / 10;
  std::printf("a whole run that logs takes %lld us; kills from %lld us on\n",
              static_cast<long long>(window.count()), static_cast<long long>(from.count()));

  int kills = 0, killed = 0, before = 0;
  for (int i = 0; i < options.kills; ++i) {
    // Every tenth run starts without a log, so that its creation is killed too.
    if (i % 10 == 0) {
      fs::remove(log);
      before = 0;
    }
    std::uniform_int_distribution<long long> moment(from.count(), window.count() + 2000);
    const RunEnd end =
        runner.Run(program, args, folder.Path(), std::chrono::microseconds(moment(random)));
    ++kills;
    if (end.killed) ++killed;
    Drain(device);
    int entries = 0;
    bool header = false;
    const std::string text = fs::exists(log) ? ReadBytes(log) : std::string();
    const std::string fault = CheckLog(text, entries, header);
    if (!fault.empty()) {
      report.Fault(fault);
      fs::remove(log);
      before = 0;
      continue;
    }
    if (entries == before) {
      report.Count(fs::exists(log) ? "the log as it was" : "no log yet");
    } else if (entries == before + 1) {
      report.Count("one whole entry more");
    } else {
      report.Fault("entries went from " + std::to_string(before) + " to " +
                   std::to_string(entries));
    }
    if (entries > 0 && !header) report.Count("a log without its header line");
    before = entries;
    CheckStrays(folder, {"nivra", "nivra.Ini", "error.log"},
                [&] { runner.Run(program, args, folder.Path(), std::nullopt); }, report);
  }
  ::close(device);
  return report.Print(kills, killed);
}

// ---- blist ---------------------------------------------------------------------------------------

// The device simulator on a pseudo-terminal, for one session: it ends when the program closes
// the port.
class Simulator {
 public:
  Simulator(const std::string& sim, const std::string& link, int lines)
      : child_(sim,
               {"--link", link, "--sessions", "1", "--lines", std::to_string(lines), "--time-limit",
                "600"},
               fs::current_path()) {
    // The simulator prints a line when its device is ready.
    if (!child_.WaitForOutput("ready ", std::chrono::seconds(20)) || !fs::exists(link)) {
      Fail("the simulator did not start: " + child_.Err());
    }
  }
  ~Simulator() {
    child_.Signal(SIGTERM);
    child_.Wait(std::chrono::seconds(20));
  }

  // Waits until the device has received the BL command; false when the program ended or closed
  // the port without sending it. The device's report wakes this at once; the program's end is
  // looked for between two slices of the wait.
  bool WaitForCommand(Child& program) {
    const auto deadline = Clock::now() + kRunLimit;
    while (Clock::now() < deadline) {
      if (child_.WaitForOutput("command \"BL\"", std::chrono::milliseconds(20))) return true;
      if (program.Ended() || child_.Ended()) return false;
    }
    return false;
  }

 private:
  Child child_;
};

int RunBlist(const Options& options, std::mt19937_64& random) {
  if (options.sim.empty()) Fail("the blist scenario needs --sim");
  // A fresh device for every run: a client killed in the middle of a list leaves the device in
  // the middle of it too.
  std::optional<Simulator> simulator;
  // From the command's arrival at the device on, the list arrives and is written.
  Runner runner([&](Child& program) { simulator->WaitForCommand(program); });
  Report report;
  TempFolder folder, device;
  const std::string link = device.File("tty");
  const auto fresh_device = [&] {
    simulator.reset();
    fs::remove(link);
    simulator.emplace(options.sim, link, 20000);
  };
  const std::string program = InstallProgram(folder, options.nivra);
  WriteBytes(folder.File("nivra.Ini"),
             // A second to answer the password: with wait=0 a device that took more than a
             // millisecond got the password again, as a command, and answered CMD ERROR.
             "[SYSTEM]\r\nloop=2\r\nwait=1\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\nbps=115200\r\n"
             "[PORTS]\r\nCOM1=" + link + "\r\n");
  const std::string list = folder.File("blist.txt");
  const std::string old_list = "Clear old list\r\nEnd\r\n";
  const std::vector<std::string> args{"1", "0000", "BL"};
  const auto prepare = [&] {
    WriteBytes(list, old_list);
    fresh_device();
  };

  prepare();
  const RunEnd whole = runner.Run(program, args, folder.Path(), std::nullopt);
  const std::string new_list = ReadBytes(list);
  if (whole.status != 0 || new_list == old_list || new_list.empty()) {
    Fail("a whole BL run does not write a new list (exit status " +
                 std::to_string(whole.status) + ")");
  }
  const auto window = runner.Measure(prepare, program, args, folder.Path());
  std::printf("a BL run takes %lld us from the connect reply; a list of %zu bytes\n",
              static_cast<long long>(window.count()), new_list.size());

  int kills = 0, killed = 0;
  for (int i = 0; i < options.kills; ++i) {
    prepare();
    std::uniform_int_distribution<long long> moment(0, window.count());
    const RunEnd end =
        runner.Run(program, args, folder.Path(), std::chrono::microseconds(moment(random)));
    ++kills;
    if (end.killed) ++killed;
    if (!end.killed) report.Count("ended by itself, exit status " + std::to_string(end.status));
    const std::string now = fs::exists(list) ? ReadBytes(list) : std::string("(none)");
    if (now == old_list) {
      report.Count("the old list");
    } else if (now == new_list) {
      report.Count("the complete new list");
    } else {
      report.Fault("blist.txt is neither list (" + std::to_string(now.size()) + " bytes)");
    }
    CheckStrays(folder, {"nivra", "nivra.Ini", "blist.txt"},
                [&] {
                  fresh_device();
                  runner.Run(program, args, folder.Path(), std::nullopt);
                },
                report);
  }
  return report.Print(kills, killed);
}

// ---- entry ---------------------------------------------------------------------------------------

Options Parse(int argc, char** argv) {
  Options options;
  if (const char* seed = std::getenv("NIVRA_KILL_SEED")) options.seed = std::stoull(seed);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--scenario") {
      options.scenario = value;
    } else if (name == "--nivra") {
      options.nivra = value;
    } else if (name == "--sim") {
      options.sim = value;
    } else if (name == "--kills") {
      options.kills = std::stoi(value);
    } else if (name == "--seed") {
      options.seed = std::stoull(value);
    } else {
      Fail("unknown option " + name);
    }
  }
  if (options.scenario.empty() || options.nivra.empty()) {
    Fail("usage: --scenario ini|errlog|blist --nivra PATH [--kills N] [--seed S]");
  }
  if (options.seed == 0) options.seed = std::random_device()() | 1;
  return options;
}

int Main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  // Sleeps as short as asked: the moments of the kills spread over a run of a millisecond.
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  std::printf("kill test %s: %d kills, seed %llu (repeat with --seed %llu)\n",
              options.scenario.c_str(), options.kills,
              static_cast<unsigned long long>(options.seed),
              static_cast<unsigned long long>(options.seed));
  std::fflush(stdout);
  std::mt19937_64 random(options.seed);
  if (options.scenario == "ini") return RunIni(options, random);
  if (options.scenario == "errlog") return RunErrlog(options, random);
  if (options.scenario == "blist") return RunBlist(options, random);
  Fail("unknown scenario " + options.scenario);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const HarnessFailure& failure) {
    // Reached only after the scenario's children have been ended on the way out.
    std::fprintf(stderr, "kill test: %s\n", failure.what.c_str());
    return 2;
  }
}
