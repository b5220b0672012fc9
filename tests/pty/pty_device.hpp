#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/posix/unique_fd.hpp"

namespace nivra::testing {

// A pseudo-terminal whose master side plays the device; the program opens the slave path.
class PtyDevice {
 public:
  PtyDevice() {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    master_.reset(master);
    // Raw on the master side too, so bytes pass unchanged in both directions.
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    path_ = name;
  }

  const std::string& path() const { return path_; }
  int master() const { return master_.get(); }

  // Writes all of `bytes` from the device side.
  void Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd fd{master_.get(), POLLOUT, 0};
        ::poll(&fd, 1, 1000);
      }
    }
  }

  // Reads from the device side until `count` bytes have come or the deadline has passed.
  std::string Receive(std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    char buffer[4096];
    while (got.size() < count) {
      const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
      if (n > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{master_.get(), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
    return got;
  }

  // The device goes away: the program's side sees a hang-up.
  void HangUp() { master_.reset(); }

 private:
  platform::posix::UniqueFd master_;
  std::string path_;
};

}  // namespace nivra::testing
