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
// for BL from the connect reply on, where the list arrives and is written), from a seed that is
// printed so that a run can be repeated with --seed (NIVRA_KILL_SEED).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nivra::testing::ReadBytes;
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

// Starts `program` in `folder` with its output thrown away and kills it after `delay` unless
// it has ended by then. A zero delay kills it at once.
class Runner {
 public:
  // With an anchor, the moments count from the first time the program prints that text (the
  // time of a whole run too), so that the kills fall in the part of the run that writes.
  explicit Runner(std::string anchor = {}) : anchor_(std::move(anchor)) {}

  RunEnd Run(const std::string& program, const std::vector<std::string>& args,
             const fs::path& folder, std::optional<std::chrono::microseconds> delay) {
    int out[2] = {-1, -1};
    if (!anchor_.empty() && ::pipe(out) != 0) Fail("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) Fail("fork failed");
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(anchor_.empty() ? null : out[1], 1);
      ::dup2(null, 2);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    anchored_at_ = Clock::now();
    if (!anchor_.empty()) {
      ::close(out[1]);
      WaitForAnchor(out[0]);
      anchored_at_ = Clock::now();
    }
    if (delay) {
      std::this_thread::sleep_for(*delay);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) Fail("waitpid failed");
    }
    if (out[0] >= 0) ::close(out[0]);
    RunEnd end;
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

  [[noreturn]] static void Fail(const std::string& what) {
    std::fprintf(stderr, "kill test: %s\n", what.c_str());
    std::exit(2);
  }

 private:
  // Reads the program's output until the anchor text or its end (a run that never prints it
  // is then killed from its end, which changes nothing).
  void WaitForAnchor(int fd) const {
    std::string seen;
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      seen.append(buffer, static_cast<std::size_t>(n));
      if (seen.find(anchor_) != std::string::npos) return;
    }
  }

  std::string anchor_;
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
  std::string Read(const std::string& file, const std::string& section,
                   const std::string& key) override {
    return store_.Read(file, section, key);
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
    nivra::IniSave(recording, ini, nivra::ReadSettings(*store, ini));
    std::vector<std::optional<std::string>> versions{start.text};
    for (const auto& version : recording.versions) versions.emplace_back(version);

    const auto run_ini = [&] { runner.Run(program, {"INI"}, folder.Path(), std::nullopt); };
    prepare();
    run_ini();
    if (!fs::exists(ini) || ReadBytes(ini) != *versions.back()) {
      Runner::Fail("a whole INI run does not leave the file that the five writes make");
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
  if (::openpty(&device, &port, port_name, nullptr, nullptr) != 0) Runner::Fail("no pty");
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

// The device simulator on a pseudo-terminal, for as many sessions as the test needs.
class Simulator {
 public:
  Simulator(const std::string& sim, const std::string& link, int lines) {
    int out[2];
    if (::pipe(out) != 0) Runner::Fail("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) Runner::Fail("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string lines_text = std::to_string(lines);
      ::execl(sim.c_str(), sim.c_str(), "--link", link.c_str(), "--sessions", "0", "--lines",
              lines_text.c_str(), "--quiet", "--time-limit", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The simulator prints a line when its device is ready. The pipe stays open, so that a
    // later report of the simulator does not end it.
    output_ = out[0];
    char c = 0;
    while (::read(output_, &c, 1) == 1 && c != '\n') {
    }
    if (!fs::exists(link)) Runner::Fail("the simulator did not start");
  }
  ~Simulator() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

int RunBlist(const Options& options, std::mt19937_64& random) {
  if (options.sim.empty()) Runner::Fail("the blist scenario needs --sim");
  // From the connect reply on, the command goes out, the list arrives and is written.
  Runner runner("KD-7300 Connect");
  Report report;
  TempFolder folder, device;
  const std::string link = device.File("tty");
  // A fresh device for every run: a client killed in the middle of a list leaves the device in
  // the middle of it too.
  std::optional<Simulator> simulator;
  const auto fresh_device = [&] {
    simulator.reset();
    fs::remove(link);
    simulator.emplace(options.sim, link, 20000);
  };
  const std::string program = InstallProgram(folder, options.nivra);
  WriteBytes(folder.File("nivra.Ini"),
             "[SYSTEM]\r\nloop=2\r\nwait=0\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\nbps=115200\r\n"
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
    Runner::Fail("a whole BL run does not write a new list (exit status " +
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
      Runner::Fail("unknown option " + name);
    }
  }
  if (options.scenario.empty() || options.nivra.empty()) {
    Runner::Fail("usage: --scenario ini|errlog|blist --nivra PATH [--kills N] [--seed S]");
  }
  if (options.seed == 0) options.seed = std::random_device()() | 1;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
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
  Runner::Fail("unknown scenario " + options.scenario);
}
