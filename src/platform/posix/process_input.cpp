// What a run takes from its process on POSIX systems.

#include "platform/process_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/input_line.hpp"
#include "platform/interrupts.hpp"

namespace nivra::platform {

std::optional<std::string> EnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

constexpr char kPrompt[] = "Password: ";

// A pipe that an interrupt request writes a byte to, so that the wait below wakes for it.
class WakePipe {
 public:
  WakePipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~WakePipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  int ReadEnd() const { return fds_[0]; }
  void Wake() const {
    const char byte = 1;
    // Full means a wake is pending already.
    if (fds_[1] >= 0 && ::write(fds_[1], &byte, 1) < 0) return;
  }

 private:
  int fds_[2] = {-1, -1};
};

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The terminal on standard input, its echo off while this exists: the prompt and the line end
// after the typed line go to it, not to standard output or error, which may be files.
class SilentTerminal {
 public:
  SilentTerminal() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    const char* name = ::ttyname(STDIN_FILENO);
    if (name != nullptr) out_ = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    termios silent = saved_;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    silent.c_lflag |= ICANON;
    restore_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) == 0;
    WriteAll(Out(), kPrompt);
  }
  ~SilentTerminal() {
    if (restore_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    WriteAll(Out(), "\n");
    if (out_ >= 0) ::close(out_);
  }
  SilentTerminal(const SilentTerminal&) = delete;
  SilentTerminal& operator=(const SilentTerminal&) = delete;

 private:
  int Out() const { return out_ >= 0 ? out_ : STDERR_FILENO; }
  termios saved_{};
  bool restore_ = false;
  int out_ = -1;
};

}  // namespace

InputLine StandardInputLine(std::size_t limit, std::uint32_t wait_ms, std::uint64_t requests_seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  WakePipe wake;
  InterruptListener listener([&wake] { wake.Wake(); });
  std::optional<SilentTerminal> terminal;
  if (::isatty(STDIN_FILENO) == 1) terminal.emplace();
  LineAssembler line(limit);
  LineAssembler::Step last = LineAssembler::Step::kMore;
  InputLine result;
  for (;;) {
    if (InterruptRequestCount() != requests_seen) {
      result.end = InputLineEnd::kInterrupted;
      return result;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto left =
        now >= deadline ? 0 : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake.ReadEnd(), POLLIN, 0}};
    const int ready = ::poll(fds, wake.ReadEnd() >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result.end = InputLineEnd::kFailed;
      result.problem = std::strerror(errno);
      return result;
    }
    if (ready == 0) {
      result.end = InputLineEnd::kTimedOut;
      return result;
    }
    if (fds[1].revents != 0) continue;  // the request is counted above
    // One byte at a time: whatever follows the line stays for whoever reads next.
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && errno != EIO) {
      result.end = InputLineEnd::kFailed;
      result.problem = std::strerror(errno);
      return result;
    }
    if (n <= 0) break;  // the end of the input (EIO: a terminal that hung up)
    last = line.Add(c);
    if (last != LineAssembler::Step::kMore) break;
  }
  // Bytes are the system's text here: UTF-8 text stays as it is.
  return LineOutcome(line, last, limit, nullptr);
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> EnvironmentPath(const char* name) { return EnvironmentVariable(name); }

}  // namespace nivra::platform
