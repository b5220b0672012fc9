// TCP connections of the network ports on real sockets, on 127.0.0.1 only.
#include "platform/network_socket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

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
  EXPECT_EQ(ConnectStream("127.0.0.1", port, 5000ms, error), nullptr);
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
      auto socket = ConnectStream("127.0.0.1", port, 300ms, e);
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

TEST(NetworkSocket, BytesBothWaysAndShutdownEndsAReceiveOnAnotherThread) {
  std::uint16_t port = 0;
  UniqueFd listener = Listener(1, port);
  std::uint32_t error = 0;
  auto socket = ConnectStream("127.0.0.1", port, 5000ms, error);
  ASSERT_NE(socket, nullptr) << error;
  UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(peer.valid());

  std::size_t sent = 0;
  const std::string bytes("a\xff\0b", 4);
  ASSERT_TRUE(socket->Send(bytes, 1000ms, sent, error));
  EXPECT_EQ(sent, 4u);
  char buffer[16] = {};
  EXPECT_EQ(::recv(peer.get(), buffer, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buffer, 4), bytes);

  ASSERT_EQ(::send(peer.get(), "xy", 2, 0), 2);
  EXPECT_EQ(socket->Receive(buffer, sizeof buffer, error), 2);

  // Nothing more comes: only Shutdown ends this receive, once it sleeps in its wait.
  std::promise<pid_t> receiver;
  auto pending = std::async(std::launch::async, [&] {
    receiver.set_value(testing::CurrentThreadId());
    std::uint32_t e = 0;
    char b[4];
    return socket->Receive(b, sizeof b, e);
  });
  ASSERT_TRUE(testing::WaitUntilBlockedInPoll(receiver.get_future().get()));
  socket->Shutdown();
  const bool ended = pending.wait_for(kWaitLimit) == std::future_status::ready;
  if (!ended) peer.reset();  // the peer's end lets the receive return, so the test can fail
  EXPECT_TRUE(ended) << "Shutdown did not end the receive";
  EXPECT_EQ(pending.get(), 0);
  EXPECT_FALSE(socket->Send("z", 1000ms, sent, error));
}

TEST(NetworkSocket, APeerThatClosesEndsTheStream) {
  std::uint16_t port = 0;
  UniqueFd listener = Listener(1, port);
  std::uint32_t error = 0;
  auto socket = ConnectStream("127.0.0.1", port, 5000ms, error);
  ASSERT_NE(socket, nullptr);
  {
    UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
    ASSERT_EQ(::send(peer.get(), "last", 4, 0), 4);
  }
  // Bounded: a close taken for silence would wait for ever; Shutdown then ends the receive.
  const auto receive = [&] {
    auto received = std::async(std::launch::async, [&] {
      std::uint32_t e = 0;
      char buffer[16];
      return socket->Receive(buffer, sizeof buffer, e);
    });
    if (received.wait_for(kWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the receive did not end: the peer's close was not seen";
      socket->Shutdown();
      return std::ptrdiff_t{-2};
    }
    return received.get();
  };
  EXPECT_EQ(receive(), 4);
  EXPECT_EQ(receive(), 0);
}

}  // namespace
}  // namespace nivra::platform
