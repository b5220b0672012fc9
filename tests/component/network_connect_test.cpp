// Making a network port's connection: a name lookup that does not answer is left behind at the
// connect limit or an interrupt, and only a name gets a thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "netport/network_serial_driver.hpp"
#include "platform/interrupts.hpp"
#include "support/memory_server.hpp"

namespace nivra::netport {
namespace {

using namespace platform;

using namespace std::chrono_literals;
using testing::MemoryServer;

// How long a test waits for anything that should come at once: far above any machine's delay,
// far below the suite's limit for one test.
constexpr auto kWaitLimit = 10s;

// A connection whose name lookup does not answer until the test lets it: the system's lookup
// has no limit of its own.
struct StuckLookup {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  void Release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWaitLimit, [&] { return entered; });
  }
};

enum class InterruptAt { kNone, kBeforeTheOpen, kDuringTheLookup };

struct StuckOpenCase {
  const char* name;
  std::chrono::milliseconds connect_limit;
  InterruptAt interrupt;
  std::uint32_t error;
};

std::ostream& operator<<(std::ostream& out, const StuckOpenCase& c) { return out << c.name; }

class NetworkDriverStuckOpen : public ::testing::TestWithParam<StuckOpenCase> {};

TEST_P(NetworkDriverStuckOpen, EndsAtTheConnectLimitOrAtAnInterrupt) {
  const StuckOpenCase& c = GetParam();
  auto server = MemoryServer::Make();
  server->rfc2217 = false;
  auto lookup = std::make_shared<StuckLookup>();
  NetworkOptions options = server->Options();
  options.connect_limit = c.connect_limit;
  options.connect = [lookup, to_server = options.connect](
                        const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds limit, ConnectStop* stop,
                        std::uint32_t& error) {
    {
      std::unique_lock lock(lookup->mutex);
      lookup->entered = true;
      lookup->changed.notify_all();
      lookup->changed.wait(lock, [&] { return lookup->released; });
    }
    return to_server(host, port, limit, stop, error);
  };
  auto driver = MakeNetworkSerialDriver(
      [](const std::string&) { return std::string("socket://kd7300.example.net:4001"); },
      std::move(options));
  if (c.interrupt == InterruptAt::kBeforeTheOpen) NoteInterruptRequest();
  auto open = std::async(std::launch::async, [&] {
    const CommHandle handle = driver->CreateFileA("COM5");
    return std::make_pair(handle, driver->GetLastError());
  });
  if (c.interrupt == InterruptAt::kDuringTheLookup) {
    ASSERT_TRUE(lookup->WaitEntered());
    NoteInterruptRequest();
  }
  const bool ended = open.wait_for(kWaitLimit) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the open waited for the lookup";
  // The lookup answers at last: a connection made after the open gave up is closed again.
  lookup->Release();
  const auto [handle, error] = open.get();
  EXPECT_EQ(handle, kInvalidHandle);
  EXPECT_EQ(error, c.error);
  if (server->Connections() > 0) {
    EXPECT_TRUE(server->WaitUntil([&] { return server->ClientGone(); }, kWaitLimit))
        << "a connection that came too late is left open";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkDriverStuckOpen,
    ::testing::Values(
        StuckOpenCase{"SlowLookupEndsAtTheConnectLimit", 300ms, InterruptAt::kNone,
                      kNetErrorTimedOut},
        StuckOpenCase{"InterruptDuringTheLookup", 24h, InterruptAt::kDuringTheLookup,
                      kErrorOperationAborted},
        StuckOpenCase{"InterruptBeforeTheOpen", 24h, InterruptAt::kBeforeTheOpen,
                      kErrorOperationAborted}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a name lookup, which nothing can end, is left to a thread of its own; an address is
// connected on the opening thread, and an interrupt can stop that connect.
TEST(NetworkPortConnect, AnAddressOnTheOpeningThreadAndANameOnAThreadOfItsOwn) {
  for (const std::string host : {"127.0.0.1", "[::1]", "kd7300.example.net"}) {
    SCOPED_TRACE(host);
    auto server = MemoryServer::Make();
    server->rfc2217 = false;
    auto driver = MakeNetworkSerialDriver(
        [host](const std::string&) { return "socket://" + host + ":4001"; }, server->Options());
    const CommHandle handle = driver->CreateFileA("COM5");
    ASSERT_NE(handle, kInvalidHandle);
    const bool address = host != "kd7300.example.net";
    ASSERT_EQ(server->ConnectThreads().size(), 1u);
    EXPECT_EQ(server->ConnectThreads()[0] == std::this_thread::get_id(), address);
    EXPECT_EQ(server->ConnectStops()[0], address);
    EXPECT_TRUE(driver->CloseHandle(handle));
  }
}

}  // namespace
}  // namespace nivra::netport
