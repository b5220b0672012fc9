// nivra-sim: a KD-7300 on a pseudo-terminal, for trying nivra and its scripts without a device
// and for the tests. See `nivra-sim --help` and the manual page nivra-sim(1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "device.hpp"
#include "options.hpp"
#include "replay.hpp"

namespace nivra::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

volatile sig_atomic_t g_signal = 0;
void OnSignal(int signal) { g_signal = signal; }

// Closes a descriptor at the end of its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool g_timestamps = false;

void Event(const std::string& line) {
  if (g_timestamps) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("[%lld.%09ld] ", static_cast<long long>(now.tv_sec), now.tv_nsec);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "nivra-sim: %s\n", message.c_str());
  return 1;
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes all bytes to a record file; a record that cannot be written ends the run, since a test
// that reads it would be misled.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The symlink to the device side: made by renaming a fresh link over the path, so a link left
// behind by an earlier run is replaced; anything else in the way is refused. Removed at the end
// while it still points to our device.
class Link {
 public:
  bool Make(const std::string& path, const std::string& target, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      error = path + " exists and is not a symlink; not replacing it";
      return false;
    }
    const std::string temporary = path + ".nivra-sim-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
      error = SystemError("cannot create the symlink " + path);
      return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      error = SystemError("cannot create the symlink " + path);
      ::unlink(temporary.c_str());
      return false;
    }
    path_ = path;
    target_ = target;
    return true;
  }
  ~Link() { Remove(); }
  void Remove() {
    if (path_.empty()) return;
    char buffer[4096];
    const ssize_t n = ::readlink(path_.c_str(), buffer, sizeof buffer);
    if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == target_) {
      ::unlink(path_.c_str());
    }
    path_.clear();
  }

 private:
  std::string path_;
  std::string target_;
};

// The device's side of the line: its own behaviour, or a recorded dialogue played back.
class Side {
 public:
  Side(const Options& options, std::unique_ptr<Replay> replay)
      : device_(options), replay_(std::move(replay)) {}
  Replay* replay() { return replay_.get(); }
  void Open() { replay_ ? replay_->Open() : device_.Open(); }
  void Receive(std::string_view bytes) {
    replay_ ? replay_->Receive(bytes) : device_.Receive(bytes);
  }
  void Reset() {
    if (!replay_) device_.Reset();
  }
  bool HasOutput() const { return replay_ ? replay_->HasOutput() : device_.HasOutput(); }
  Piece TakePiece() { return replay_ ? replay_->TakePiece() : device_.TakePiece(); }
  std::vector<std::string> TakeEvents() {
    return replay_ ? replay_->TakeEvents() : device_.TakeEvents();
  }

 private:
  Device device_;
  std::unique_ptr<Replay> replay_;
};

// The replay of the trace file the options name; nothing without one.
bool LoadReplay(const Options& options, std::unique_ptr<Replay>& replay, std::string& error) {
  if (options.replay_file.empty()) return true;
  std::ifstream file(options.replay_file, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) {
    error = SystemError("cannot read " + options.replay_file);
    return false;
  }
  ReplayScript script;
  if (!ParseTrace(text.str(), script, error)) {
    error = options.replay_file + ": " + error;
    return false;
  }
  for (const std::string& warning : script.warnings) {
    std::fprintf(stderr, "nivra-sim: %s: %s\n", options.replay_file.c_str(), warning.c_str());
  }
  replay = std::make_unique<Replay>(std::move(script), options);
  return true;
}

// A replayed dialogue that went apart ends the simulator with a status of its own.
constexpr int kReplayApart = 4;

int WentApart(Replay& replay) {
  std::fprintf(stderr, "nivra-sim: replay: %s\n", replay.Apart().c_str());
  return kReplayApart;
}

// Is the device side open? The master reports a hang-up while no one holds the other side.
bool ClientPresent(int master) {
  pollfd p{master, 0, 0};
  return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

// The TCP port of --listen, listening; its port number goes to `port`.
bool Listen(const Options& options, Fd& listener, int& port, std::string& error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options.listen_port));
  if (::inet_pton(AF_INET, options.listen_host.c_str(), &address.sin_addr) != 1) {
    error = "--listen: not an IPv4 address: " + options.listen_host;
    return false;
  }
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (listener.fd < 0 || ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, 4) != 0) {
    error = SystemError("cannot listen on " + options.listen_host + ":" +
                        std::to_string(options.listen_port));
    return false;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return true;
}

// A client on the TCP port: it becomes the line, as the pseudo-terminal's master is otherwise.
bool AcceptClient(const Fd& listener, Fd& line) {
  const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  line.Reset();
  line.fd = fd;
  return true;
}

int Run(const Options& options) {
  g_timestamps = options.timestamps;
  const bool tcp = options.listen_port >= 0;
  Fd master;  // the line: the pseudo-terminal's device side, or the client on the TCP port
  Fd listener;
  int tcp_port = 0;
  int master_fd = -1;
  int slave_fd = -1;
  char name[256] = {};
  if (tcp) {
    std::string error;
    if (!Listen(options, listener, tcp_port, error)) return Fail(error);
  } else if (::openpty(&master_fd, &slave_fd, name, nullptr, nullptr) != 0) {
    return Fail(SystemError("cannot create a pseudo-terminal"));
  }
  master.fd = master_fd;
  if (!tcp) {
    Fd slave(slave_fd);
    // Raw line: bytes pass unchanged both ways, as on a serial line.
    termios tio{};
    if (::tcgetattr(slave.fd, &tio) != 0) return Fail(SystemError("tcgetattr"));
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(slave.fd, TCSANOW, &tio) != 0) return Fail(SystemError("tcsetattr"));
  }
  if (!tcp) {
    ::fcntl(master.fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(master.fd, F_SETFL, ::fcntl(master.fd, F_GETFL) | O_NONBLOCK);
  }

  Fd record;
  Fd sent;
  for (auto [file, fd] : {std::pair{&options.record_file, &record}, {&options.sent_file, &sent}}) {
    if (file->empty()) continue;
    fd->fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd->fd < 0) return Fail(SystemError("cannot write " + *file));
  }
  for (const std::string* list : {&options.bl_file, &options.sl_file}) {
    if (!list->empty() && ::access(list->c_str(), R_OK) != 0) {
      return Fail(SystemError("cannot read " + *list));
    }
  }

  std::string error;
  std::unique_ptr<Replay> replay;
  if (!LoadReplay(options, replay, error)) return Fail(error);

  Link link;
  if (tcp) {
    Event("ready " + options.listen_host + ":" + std::to_string(tcp_port));
  } else {
    if (!link.Make(options.link, name, error)) return Fail(error);
    Event("ready " + options.link + " -> " + name);
  }

  Side device(options, std::move(replay));
  const auto start = Clock::now();
  const auto time_limit = options.time_limit > 0
                              ? start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(options.time_limit))
                              : Clock::time_point::max();
  bool client = false;
  int sessions = 0;
  std::int64_t bytes_sent = 0;
  Piece piece;
  std::size_t piece_offset = 0;
  bool have_piece = false;
  auto next_write = Clock::now();
  auto hangup_at = Clock::time_point::max();
  auto last_write = Clock::now();
  const std::size_t paced_write =
      options.bps > 0 ? static_cast<std::size_t>(std::max<std::int64_t>(1, options.bps / 1000)) : 0;

  sigset_t blocked{};
  sigset_t during_wait{};
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  sigprocmask(SIG_BLOCK, &blocked, &during_wait);
  sigdelset(&during_wait, SIGINT);
  sigdelset(&during_wait, SIGTERM);
  sigdelset(&during_wait, SIGHUP);

  for (;;) {
    const auto now = Clock::now();
    if (now >= time_limit) {
      Event("time-limit");
      return 3;
    }
    if (now >= hangup_at) {
      Event("hangup");
      master.Reset();
      return 0;
    }
    if (!client && (tcp ? AcceptClient(listener, master) : ClientPresent(master.fd))) {
      client = true;
      last_write = Clock::now();  // pauses count from the client's opening
      device.Open();
      if (options.hangup_after == 0) hangup_at = Clock::now() + milliseconds(100);
    }
    for (const auto& e : device.TakeEvents()) Event(e);

    if (Replay* r = device.replay(); r != nullptr && client && !have_piece &&
                                     hangup_at == Clock::time_point::max() && r->HangupDue()) {
      // The recorded line went away here: what was sent before it has had its moment.
      hangup_at = Clock::now() + milliseconds(100);
    }

    // Next piece of output, once its pause has passed.
    if (client && !have_piece && device.HasOutput() && hangup_at == Clock::time_point::max()) {
      piece = device.TakePiece();
      piece_offset = 0;
      have_piece = true;
      next_write = std::max(next_write, last_write + milliseconds(piece.pause_ms));
    }
    bool want_write = false;
    if (have_piece && Clock::now() >= next_write) {
      std::size_t count = piece.bytes.size() - piece_offset;
      if (paced_write != 0) count = std::min(count, paced_write);
      if (options.hangup_after >= 0) {
        count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count),
                                                                options.hangup_after - bytes_sent));
      }
      ssize_t n = count == 0 ? 0 : ::write(master.fd, piece.bytes.data() + piece_offset, count);
      // A client that went away is seen by the read below.
      if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO && errno != EPIPE &&
          errno != ECONNRESET) {
        return Fail(SystemError("write to the pseudo-terminal"));
      }
      if (n > 0) {
        if (sent.fd >= 0 &&
            !WriteAll(sent.fd, piece.bytes.data() + piece_offset, static_cast<std::size_t>(n))) {
          return Fail(SystemError("cannot write " + options.sent_file));
        }
        piece_offset += static_cast<std::size_t>(n);
        bytes_sent += n;
        last_write = Clock::now();
        if (options.bps > 0) {
          next_write = std::max(next_write, last_write - milliseconds(20)) +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           10.0 * static_cast<double>(n) / static_cast<double>(options.bps)));
        }
        if (piece_offset == piece.bytes.size()) {
          have_piece = false;
          if (!piece.done_event.empty()) Event(piece.done_event);
        }
      }
      if (options.hangup_after >= 0 && bytes_sent >= options.hangup_after) {
        // Give the client a moment to read what is on the line: a hang-up discards it.
        hangup_at = Clock::now() + milliseconds(100);
        have_piece = false;
      }
      want_write = have_piece && n <= 0;
      if (n > 0) continue;  // the rest of the piece, or the next one
    }

    // Wait for bytes, room to write, the next due time, a signal or a client.
    auto wake = std::min(time_limit, hangup_at);
    if (have_piece && !want_write) wake = std::min(wake, next_write);
    if (!client && !tcp) wake = std::min(wake, Clock::now() + milliseconds(10));
    pollfd p{master.fd, 0, 0};
    if (client) p.events = POLLIN | (want_write ? POLLOUT : 0);
    const bool await_client = tcp && !client;  // a client connecting wakes the wait at once
    if (await_client) p = pollfd{listener.fd, POLLIN, 0};
    timespec timeout{};
    timespec* timeout_ptr = nullptr;
    if (wake != Clock::time_point::max()) {
      const auto left = std::max(Clock::duration::zero(), wake - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout_ptr = &timeout;
    }
    const bool watch = client || await_client;
    const int ready = ::ppoll(watch ? &p : nullptr, watch ? 1 : 0, timeout_ptr, &during_wait);
    if (g_signal != 0) {
      Event("interrupted");
      return 128 + g_signal;
    }
    if (ready <= 0 || !client) continue;

    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      bool closed = false;
      for (;;) {
        char buffer[65536];
        const ssize_t n = ::read(master.fd, buffer, sizeof buffer);
        if (n > 0) {
          if (record.fd >= 0 && !WriteAll(record.fd, buffer, static_cast<std::size_t>(n))) {
            return Fail(SystemError("cannot write " + options.record_file));
          }
          device.Receive(std::string_view(buffer, static_cast<std::size_t>(n)));
          // A replayed chunk's pause counts from the last thing on the line, either way.
          if (device.replay() != nullptr) last_write = Clock::now();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EIO: no one holds the other side any more, and everything it wrote has been read.
        closed = n == 0 || errno == EIO || errno == ECONNRESET || (p.revents & POLLHUP);
        break;
      }
      if (closed && device.replay() != nullptr) device.replay()->Closed();
      for (const auto& e : device.TakeEvents()) Event(e);
      if (device.replay() != nullptr && device.replay()->WentApart()) {
        return WentApart(*device.replay());
      }
      if (closed) {
        Event("close");
        client = false;
        have_piece = false;
        device.Reset();
        if (tcp) master.Reset();
        if (options.sessions > 0 && ++sessions >= options.sessions) return 0;
      }
    }
  }
}

}  // namespace
}  // namespace nivra::sim

int main(int argc, char** argv) {
  std::string error;
  bool help = false;
  const auto options = nivra::sim::ParseOptions(argc, argv, error, help);
  if (help) {
    std::fputs(nivra::sim::kUsage, stdout);
    return 0;
  }
  if (!options) {
    std::fprintf(stderr, "nivra-sim: %s\n", error.c_str());
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = nivra::sim::OnSignal;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return nivra::sim::Run(*options);
}
