// TCP connections of the network ports on real sockets, on 127.0.0.1 only.
#include "platform/network_socket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.hpp"
#include "pty/blocked_in_poll.hpp"

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;
using posix::UniqueFd;

// How long a test waits for anything that should come at once.
constexpr auto kWaitLimit = 10s;

// A socket listening on 127.0.0.1 with a backlog of `backlog`; its port in `port`.
UniqueFd Listener(int backlog, std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  port = ntohs(address.sin_port);
  return fd;
}

TEST(NetworkSocket, NothingListeningIsRefusedAtOnce) {
  std::uint16_t port = 0;
  { UniqueFd gone = Listener(1, port); }  // a port that was just free
  std::uint32_t error = 0;
  EXPECT_EQ(ConnectStream("127.0.0.1", port, 5000ms, nullptr, error), nullptr);
  EXPECT_EQ(error, kNetErrorConnectionRefused);
}

TEST(NetworkSocket, AHostThatDoesNotAnswerTimesOutWithinTheLimit) {
  // A listener whose queue is full drops further connection requests unanswered, as a host
  // that is not there does.
  std::uint16_t port = 0;
  UniqueFd listener = Listener(0, port);
  std::uint32_t error = 0;
  std::vector<std::unique_ptr<StreamSocket>> queued;
  for (int i = 0; i < 8; ++i) {
    auto connecting = std::async(std::launch::async, [&] {
      std::uint32_t e = 0;
      auto socket = ConnectStream("127.0.0.1", port, 300ms, nullptr, e);
      return std::make_pair(std::move(socket), e);
    });
    if (connecting.wait_for(kWaitLimit) != std::future_status::ready) {
      // Without its listener the port refuses the next try of the connection request.
      listener.reset();
      connecting.wait();
      FAIL() << "the connect went on past its limit";
    }
    auto [socket, e] = connecting.get();
    error = e;
    if (!socket) break;
    queued.push_back(std::move(socket));
  }
  ASSERT_LT(queued.size(), 8u) << "the queue never filled";
  EXPECT_EQ(error, kNetErrorTimedOut);
}

// A connect to an address that does not answer ends at once when it is stopped, also when the
// stop came before it began.
TEST(NetworkSocket, AStopEndsAConnectThatWaits) {
  std::uint16_t port = 0;
  UniqueFd listener = Listener(0, port);
  std::vector<std::unique_ptr<StreamSocket>> queued;
  for (int i = 0; i < 8; ++i) {
    ConnectStop stop;
    std::promise<pid_t> connector;
    auto connecting = std::async(std::launch::async, [&] {
      connector.set_value(testing::CurrentThreadId());
      std::uint32_t e = 0;
      auto socket = ConnectStream("127.0.0.1", port, 24h, &stop, e);
      return std::make_pair(std::move(socket), e);
    });
    const pid_t tid = connector.get_future().get();
    // A connect the queue still took returns at once; one that sleeps in its poll (seen twice
    // in a row, a millisecond apart) is stopped.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (int seen = 0; connecting.wait_for(1ms) != std::future_status::ready;) {
      seen = testing::BlockedInPoll(tid) ? seen + 1 : 0;
      if (seen == 2 || std::chrono::steady_clock::now() >= deadline) {
        stop.Stop();
        break;
      }
    }
    if (connecting.wait_for(kWaitLimit) != std::future_status::ready) {
      listener.reset();
      connecting.wait();
      FAIL() << "the stop did not end the connect";
    }
    auto [socket, e] = connecting.get();
    if (!socket) {
      EXPECT_EQ(e, kErrorOperationAborted);
      break;
    }
    queued.push_back(std::move(socket));
  }
  ASSERT_LT(queued.size(), 8u) << "the queue never filled";

  ConnectStop stopped;
  stopped.Stop();
  std::uint32_t error = 0;
  EXPECT_EQ(ConnectStream("127.0.0.1", port, 24h, &stopped, error), nullptr);
  EXPECT_EQ(error, kErrorOperationAborted);
}

// Receives what comes next, waiting for it; -2 (kNothingYet) when the wait ran out.
std::ptrdiff_t ReceiveNext(StreamSocket& socket, char* buffer, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    std::uint32_t error = 0;
    const std::ptrdiff_t n = socket.Receive(buffer, size, error);
    if (n != StreamSocket::kNothingYet) return n;
    if (socket.Wait(true, deadline) == StreamSocket::Woken::kTimedOut) return n;
  }
}

struct Connected {
  UniqueFd listener;
  std::unique_ptr<StreamSocket> socket;
  UniqueFd peer;
};

Connected Connect() {
  Connected c;
  std::uint16_t port = 0;
  c.listener = Listener(1, port);
  std::uint32_t error = 0;
  c.socket = ConnectStream("127.0.0.1", port, 5000ms, nullptr, error);
  EXPECT_NE(c.socket, nullptr) << error;
  c.peer = UniqueFd(::accept(c.listener.get(), nullptr, nullptr));
  EXPECT_TRUE(c.peer.valid());
  return c;
}

TEST(NetworkSocket, BytesBothWaysAndAReceiveNeverWaits) {
  Connected c = Connect();
  ASSERT_NE(c.socket, nullptr);
  std::size_t sent = 0;
  std::uint32_t error = 0;
  const std::string bytes("a\xff\0b", 4);
  ASSERT_TRUE(c.socket->Send(bytes, 1000ms, sent, error));
  EXPECT_EQ(sent, 4u);
  char buffer[16] = {};
  EXPECT_EQ(::recv(c.peer.get(), buffer, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buffer, 4), bytes);

  EXPECT_EQ(c.socket->Receive(buffer, sizeof buffer, error), StreamSocket::kNothingYet);
  ASSERT_EQ(::send(c.peer.get(), "xy", 2, 0), 2);
  EXPECT_EQ(ReceiveNext(*c.socket, buffer, sizeof buffer), 2);
  EXPECT_EQ(c.socket->Receive(buffer, sizeof buffer, error), StreamSocket::kNothingYet);
}

// What ends a wait that sleeps in its poll on another thread, nothing coming from the peer.
enum class Ender { kShutdown, kWake };

struct EndCase {
  const char* name;
  Ender ender;
  bool readable;                // the wait is for the stream too
  StreamSocket::Woken expected;
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class NetworkSocketWait : public ::testing::TestWithParam<EndCase> {};

TEST_P(NetworkSocketWait, EndsOnAnotherThread) {
  const EndCase& t = GetParam();
  Connected c = Connect();
  ASSERT_NE(c.socket, nullptr);
  std::promise<pid_t> waiter;
  auto pending = std::async(std::launch::async, [&] {
    waiter.set_value(testing::CurrentThreadId());
    return c.socket->Wait(t.readable, std::nullopt);
  });
  ASSERT_TRUE(testing::WaitUntilBlockedInPoll(waiter.get_future().get()));
  if (t.ender == Ender::kShutdown) {
    c.socket->Shutdown();
  } else {
    c.socket->Wake();
  }
  const bool ended = pending.wait_for(kWaitLimit) == std::future_status::ready;
  if (!ended) {
    c.socket->Wake();  // so that the test can fail instead of hanging
    c.socket->Shutdown();
  }
  ASSERT_TRUE(ended) << "the wait went on";
  EXPECT_EQ(pending.get(), t.expected);
  if (t.ender == Ender::kShutdown) {
    char b[4];
    std::uint32_t e = 0;
    std::size_t sent = 0;
    EXPECT_EQ(c.socket->Receive(b, sizeof b, e), 0) << "a shut connection's stream has ended";
    EXPECT_FALSE(c.socket->Send("z", 1000ms, sent, e));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkSocketWait,
    ::testing::Values(EndCase{"ShutdownEndsAReadersWait", Ender::kShutdown, true,
                              StreamSocket::Woken::kReadable},
                      EndCase{"ShutdownEndsAWaitWithoutRoom", Ender::kShutdown, false,
                              StreamSocket::Woken::kWake},
                      EndCase{"WakeEndsAReadersWait", Ender::kWake, true,
                              StreamSocket::Woken::kWake},
                      EndCase{"WakeEndsAWaitWithoutRoom", Ender::kWake, false,
                              StreamSocket::Woken::kWake}),
    [](const auto& info) { return std::string(info.param.name); });

// A wake that comes before the wait is not lost: the waiter looked at its state, then sleeps.
TEST(NetworkSocket, AWakeBeforeTheWaitEndsItAtOnceAndOnlyOnce) {
  Connected c = Connect();
  ASSERT_NE(c.socket, nullptr);
  c.socket->Wake();
  const auto later = std::chrono::steady_clock::now() + kWaitLimit;
  EXPECT_EQ(c.socket->Wait(true, later), StreamSocket::Woken::kWake);
  EXPECT_EQ(c.socket->Wait(true, std::chrono::steady_clock::now()),
            StreamSocket::Woken::kTimedOut)
      << "one wake ends one wait";
  ASSERT_EQ(::send(c.peer.get(), "x", 1, 0), 1);
  EXPECT_EQ(c.socket->Wait(false, std::chrono::steady_clock::now()),
            StreamSocket::Woken::kTimedOut)
      << "a wait without room does not look at the stream";
  EXPECT_EQ(c.socket->Wait(true, later), StreamSocket::Woken::kReadable);
}

TEST(NetworkSocket, APeerThatClosesEndsTheStream) {
  Connected c = Connect();
  ASSERT_NE(c.socket, nullptr);
  ASSERT_EQ(::send(c.peer.get(), "last", 4, 0), 4);
  c.peer.reset();
  char buffer[16];
  // Bounded: a close taken for silence would wait for ever.
  EXPECT_EQ(ReceiveNext(*c.socket, buffer, sizeof buffer), 4);
  EXPECT_EQ(ReceiveNext(*c.socket, buffer, sizeof buffer), 0)
      << "the receive did not end: the peer's close was not seen";
}

}  // namespace
}  // namespace nivra::platform
