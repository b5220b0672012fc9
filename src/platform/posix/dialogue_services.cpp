// POSIX backends of the dialogue's services: regional separators, local time, file names
// without regard to case, port open errors, interrupt requests.
#include <dirent.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "dialogue/time_stamp.hpp"
#include "platform/dialogue_services.hpp"

namespace nivra::platform {

namespace {

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// The entry of `folder` named `name` without regard to case; the first in byte order when
// several match, so the choice does not depend on the order of the folder.
std::string MatchInFolder(const std::string& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return {};
  std::string best;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    if (SameIgnoringCase(candidate, name) && (best.empty() || candidate < best)) best = candidate;
  }
  ::closedir(dir);
  return best;
}

}  // namespace

void DateTimeSeparators(char& date, char& time) {
  date = '/';
  time = ':';
  const locale_t user = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return;
  date = dialogue::SeparatorOfPattern(::nl_langinfo_l(D_FMT, user), '/');
  time = dialogue::SeparatorOfPattern(::nl_langinfo_l(T_FMT, user), ':');
  ::freelocale(user);
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

std::string FindFileIgnoringCase(const std::string& path) {
  if (path.empty() || Exists(path)) return path;
  // Resolve one component after the other, each as given when it exists, else by case.
  std::string resolved = path.front() == '/' ? "/" : "";
  std::size_t pos = path.front() == '/' ? 1 : 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    std::string next = resolved + part;
    if (!Exists(next) && part != "." && part != "..") {
      const std::string match = MatchInFolder(resolved, part);
      if (match.empty()) return path;
      next = resolved + match;
    }
    resolved = next;
    if (end < path.size()) resolved += '/';
  }
  return resolved;
}

std::string OpenErrorReason(std::uint32_t system_error) {
  switch (system_error) {
    case 2:    // no such file
    case 3:    // no such path
    case 123:  // a name the system cannot open
      return "no such device";
    case 5:
      return "permission denied - the user needs to be in the group that owns the device, "
             "usually 'dialout' (sudo usermod -aG dialout $USER, then log in again)";
    case 32:
      return "busy - held by another program";
    case 1:
      return "not a serial port";
    default:
      return "system error " + std::to_string(system_error);
  }
}

namespace {

class SignalWatch final : public InterruptWatch {
 public:
  explicit SignalWatch(std::function<void(int)> on_interrupt)
      : on_interrupt_(std::move(on_interrupt)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Blocked here, on the main thread, before any other thread exists: every thread started
    // from now on inherits the mask, so the signals wait for sigwait below.
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    thread_ = std::thread([this] { Run(); });
  }

  ~SignalWatch() override {
    stopping_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  void Run() {
    bool delivered = false;
    for (;;) {
      int signal_number = 0;
      if (sigwait(&set_, &signal_number) != 0) continue;
      if (stopping_.load()) return;
      const int status = 128 + signal_number;
      // A second request means the first was not enough: end now.
      if (delivered) std::_Exit(status);
      delivered = true;
      on_interrupt_(status);
    }
  }

  std::function<void(int)> on_interrupt_;
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<InterruptWatch> WatchInterrupts(std::function<void(int status)> on_interrupt) {
  return std::make_unique<SignalWatch>(std::move(on_interrupt));
}

}  // namespace nivra::platform
