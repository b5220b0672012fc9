#pragma once

// Runs part of a test as an ordinary user. CI runs the suite as root, and root ignores file
// permissions: the cases about them would prove nothing there.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>

namespace nivra::testing {

struct User {
  uid_t uid;
  gid_t gid;
};

// The user the unprivileged part runs as: "nobody" when the tests run as root, else the user
// running them.
inline User UnprivilegedUser() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  const passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr ? User{nobody->pw_uid, nobody->pw_gid} : User{65534, 65534};
}

// Hands `path` to the unprivileged user, so that it may write there.
inline void GiveToUnprivilegedUser(const std::filesystem::path& path) {
  const User user = UnprivilegedUser();
  if (::chown(path.c_str(), user.uid, user.gid) != 0) ADD_FAILURE() << "chown " << path;
}

// Runs `body` in a forked child as UnprivilegedUser(). The child's test failures are printed by
// the child; the result tells whether it had any (an escaped exception counts as one).
inline bool RunUnprivileged(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int status = 0;
    if (::geteuid() == 0) {
      const User user = UnprivilegedUser();
      if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
        std::fprintf(stderr, "cannot drop to uid %u\n", static_cast<unsigned>(user.uid));
        ::_exit(3);
      }
    }
    try {
      body();
      status = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "unprivileged part threw: %s\n", error.what());
      status = 2;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, 0) != pid) return false;
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

}  // namespace nivra::testing
