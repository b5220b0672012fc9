#pragma once

// A file mounted on its own, as containers mount a settings or a list file: it cannot be
// renamed over, and a writer that replaces files by rename must write it in place.

#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace nivra::testing {

// What RunWithFileMounted returns when this machine allows no mount namespace.
inline constexpr int kNoMountNamespace = 77;

// Runs `body` in a child process with a mount namespace of its own, in which `source` is bound
// over the existing file `target`; the mount goes away with the child. Returns the exit status
// `body` returned, kNoMountNamespace when the mount could not be made, or -1 when the child
// did not exit.
inline int RunWithFileMounted(const std::string& source, const std::string& target,
                              const std::function<int()>& body) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoMountNamespace);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace nivra::testing
