// The PCOFF request on Linux: the service manager is asked to halt the system without powering
// it off. "--force" (once) is the counterpart of a forced Windows shutdown: services are not
// stopped one by one and programs are not asked, but every process is still terminated and the
// file systems are unmounted or made read-only, so no data is lost. ("--force" twice would halt
// at once without unmounting anything.) "-i" ignores inhibitor locks that applications hold,
// "--no-ask-password" keeps a missing privilege from turning into a password prompt. Failures
// are silent, as on Windows: the computer stays on and the run ends as usual.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <memory>

#include "platform/power.hpp"

namespace nivra::platform {
namespace {

// Absolute paths only: no PATH lookup, no shell.
constexpr std::array<const char*, 2> kSystemctlPaths = {"/usr/bin/systemctl", "/bin/systemctl"};

class FileActions {
 public:
  FileActions() { valid_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (valid_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  bool valid() const { return valid_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool valid_ = false;
};

void RequestHalt() {
  FileActions actions;
  if (!actions.valid()) return;
  // systemctl's own complaints would land between our console lines: the request stays silent.
  for (const int fd : {0, 1, 2}) {
    const int flags = fd == 0 ? O_RDONLY : O_WRONLY;
    if (posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", flags, 0) != 0) return;
  }

  char arg0[] = "systemctl";
  char verb[] = "halt";
  char force[] = "--force";
  char no_inhibitors[] = "-i";
  char no_password[] = "--no-ask-password";
  char* argv[] = {arg0, verb, force, no_inhibitors, no_password, nullptr};
  char* envp[] = {nullptr};

  for (const char* path : kSystemctlPaths) {
    pid_t child = 0;
    const int error = posix_spawn(&child, path, actions.get(), nullptr, argv, envp);
    if (error == ENOENT) continue;
    if (error != 0) return;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
}

class HaltPowerService final : public PowerService {
 public:
  void PowerOff() override { RequestHalt(); }
};

}  // namespace

std::unique_ptr<PowerService> MakePowerService() { return std::make_unique<HaltPowerService>(); }

}  // namespace nivra::platform
