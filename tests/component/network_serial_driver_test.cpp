// The network driver against a server in memory: the raw and the RFC 2217 forms, the server's
// answers checked, bounded waits, a connection that ends, and the routing beside a local driver.
#include "netport/network_serial_driver.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "comm/comm.hpp"
#include "support/fake_serial_driver.hpp"
#include "platform/interrupts.hpp"
#include "netport/messages.hpp"
#include "netport/port_router.hpp"
#include "netport/telnet.hpp"
#include "support/memory_server.hpp"

namespace nivra::netport {
namespace {

using namespace platform;

using namespace std::chrono_literals;
using testing::MemoryServer;

// How long a test waits for anything that should come at once: far above any machine's delay,
// far below the suite's limit for one test.
constexpr auto kWaitLimit = 10s;

std::string AllBytes() {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  return all;
}

std::string Byte(int value) { return std::string(1, static_cast<char>(value)); }

class NetworkDriver : public ::testing::Test {
 protected:
  // Opens COM5 mapped to `url` on `server_`.
  CommHandle Open(const std::string& url, std::chrono::milliseconds reply_limit = 5000ms) {
    driver_ = MakeNetworkSerialDriver([url](const std::string&) { return url; },
                                      server_->Options(reply_limit));
    const CommHandle handle = driver_->CreateFileA("COM5");
    if (handle != kInvalidHandle) {
      COMMTIMEOUTS timeouts;
      timeouts.ReadIntervalTimeout = MAXDWORD;
      timeouts.ReadTotalTimeoutConstant = 1000;
      timeouts.WriteTotalTimeoutConstant = 1000;
      driver_->SetCommTimeouts(handle, timeouts);
    }
    return handle;
  }

  bool Write(CommHandle handle, const std::string& bytes) {
    std::uint32_t written = 0;
    OVERLAPPED overlapped;
    const bool ok = driver_->WriteFile(
        handle, bytes.data(), static_cast<std::uint32_t>(bytes.size()), written, overlapped);
    EXPECT_TRUE(!ok || written == bytes.size());
    return ok;
  }

  struct Waited {
    bool ok = false;
    std::uint32_t word = 0;
    std::uint32_t error = 0;  // the driver's last error when the wait failed
  };

  // WaitCommEvent, but never for ever: a wait that has not ended within the limit fails the
  // test and is then ended by a change of the mask, so that a broken driver fails fast.
  Waited WaitEvent(CommHandle handle, std::chrono::milliseconds limit = kWaitLimit) {
    auto wait = std::async(std::launch::async, [&] {
      Waited waited;
      waited.ok = driver_->WaitCommEvent(handle, waited.word);
      if (!waited.ok) waited.error = driver_->GetLastError();
      return waited;
    });
    if (wait.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the event wait did not end within " << limit.count() << " ms";
      std::uint32_t mask = 0;
      driver_->GetCommMask(handle, mask);
      while (wait.wait_for(10ms) != std::future_status::ready) driver_->SetCommMask(handle, mask);
    }
    return wait.get();
  }

  // Waits for the event that announces bytes, then reads all that the port holds.
  std::string ReadAnnounced(CommHandle handle) {
    const Waited waited = WaitEvent(handle);
    EXPECT_TRUE(waited.ok) << "error " << waited.error;
    EXPECT_EQ(waited.word & EV_RXCHAR, EV_RXCHAR);
    std::uint32_t errors = 0;
    COMSTAT status;
    EXPECT_TRUE(driver_->ClearCommError(handle, errors, status));
    std::string bytes(status.cbInQue, '\0');
    std::uint32_t read = 0;
    OVERLAPPED overlapped;
    EXPECT_TRUE(driver_->ReadFile(handle, bytes.data(), status.cbInQue, read, overlapped));
    bytes.resize(read);
    return bytes;
  }

  // Reads until `count` bytes have come.
  std::string ReadCount(CommHandle handle, std::size_t count) {
    std::string got;
    while (got.size() < count) {
      const std::string more = ReadAnnounced(handle);
      if (more.empty()) break;
      got += more;
    }
    return got;
  }

  std::shared_ptr<MemoryServer> server_ = MemoryServer::Make();
  std::unique_ptr<SerialDriver> driver_;
};

// ---- raw TCP ------------------------------------------------------------------------------------

TEST_F(NetworkDriver, RawPassesEveryByteUnchangedBothWays) {
  server_->rfc2217 = false;
  const CommHandle handle = Open("socket://127.0.0.1:4001");
  ASSERT_NE(handle, kInvalidHandle);
  std::uint32_t mask = EV_RXCHAR;
  ASSERT_TRUE(driver_->SetCommMask(handle, mask));

  ASSERT_TRUE(Write(handle, AllBytes()));
  EXPECT_EQ(server_->Raw(), AllBytes());

  server_->Push(AllBytes());
  EXPECT_EQ(ReadCount(handle, 256), AllBytes());
}

TEST_F(NetworkDriver, RawKeepsLineSettingsWithoutSendingThem) {
  server_->rfc2217 = false;
  const CommHandle handle = Open("socket://127.0.0.1:4001");
  ASSERT_NE(handle, kInvalidHandle);
  DCB dcb;
  ASSERT_TRUE(driver_->GetCommState(handle, dcb));
  dcb.BaudRate = 1200;
  dcb.Parity = EVENPARITY;
  EXPECT_TRUE(driver_->SetCommState(handle, dcb));
  DCB now;
  ASSERT_TRUE(driver_->GetCommState(handle, now));
  EXPECT_EQ(now.BaudRate, 1200u);
  EXPECT_EQ(server_->Raw(), "") << "nothing but line data goes to a raw port";
  std::uint32_t status = 0;
  EXPECT_FALSE(driver_->GetCommModemStatus(handle, status)) << "no modem lines to report";
  EXPECT_EQ(driver_->GetLastError(), kNetErrorNotSupported);
}

// ---- RFC 2217: opening and the line
// ---------------------------------------------------------------

TEST_F(NetworkDriver, OpenNegotiatesAndTakesTheServersLine) {
  const CommHandle handle = Open("rfc2217://127.0.0.1:2217");
  ASSERT_NE(handle, kInvalidHandle);
  DCB dcb;
  ASSERT_TRUE(driver_->GetCommState(handle, dcb));
  EXPECT_EQ(dcb.BaudRate, 115200u);
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_EQ(dcb.Parity, EVENPARITY);
  EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
  EXPECT_NE(dcb.Flags & kDcbOutxCtsFlow, 0u);

  using namespace telnet;
  const std::string raw = server_->Raw();
  // The options, then the questions about the line, then the line-state mask.
  EXPECT_NE(raw.find(Command(kWill, kOptionBinary) + Command(kDo, kOptionBinary) +
                     Command(kWill, kOptionComPort)),
            std::string::npos);
  EXPECT_EQ(server_->Refusals(), Command(kDont, 3) + Command(kWont, 3) + Command(kDont, 1))
      << "the server's offers of echo and go-ahead suppression refused, nothing else";
  const std::vector<std::pair<std::uint8_t, std::string>> expected = {
      {kSetBaudRate, BigEndian32(0)}, {kSetDataSize, Byte(0)}, {kSetParity, Byte(0)},
      {kSetStopSize, Byte(0)},        {kSetControl, Byte(0)},  {kSetLineStateMask, Byte(0x1E)}};
  EXPECT_EQ(server_->Requests(), expected);
}

TEST_F(NetworkDriver, SetCommStateSendsWhatChangedAndKeepsWhatTheServerConfirmed) {
  const CommHandle handle = Open("rfc2217://127.0.0.1:2217");
  ASSERT_NE(handle, kInvalidHandle);
  DCB dcb;
  ASSERT_TRUE(driver_->GetCommState(handle, dcb));
  const std::size_t before = server_->Requests().size();
  dcb.BaudRate = 9600;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.Flags = (dcb.Flags & ~(kDcbOutxCtsFlow | kDcbRtsControlMask)) |
              (RTS_CONTROL_ENABLE << kDcbRtsControlShift);
  ASSERT_TRUE(driver_->SetCommState(handle, dcb));

  using namespace telnet;
  auto requests = server_->Requests();
  requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
  const std::vector<std::pair<std::uint8_t, std::string>> expected = {
      {kSetBaudRate, BigEndian32(9600)},
      {kSetDataSize, Byte(8)},
      {kSetParity, Byte(kParityNone)},
      {kSetStopSize, Byte(kStopOne)},
      {kSetControl, Byte(kControlNoFlow)}};
  EXPECT_EQ(requests, expected);

  // The same block again changes nothing and sends nothing.
  ASSERT_TRUE(driver_->SetCommState(handle, dcb));
  EXPECT_EQ(server_->Requests().size(), before + expected.size());
  DCB now;
  ASSERT_TRUE(driver_->GetCommState(handle, now));
  EXPECT_EQ(now.BaudRate, 9600u);
  EXPECT_EQ(now.ByteSize, 8);
}

struct RefusalCase {
  const char* name;
  std::uint32_t refused_rate;  // 0: none
  std::uint8_t silent;         // a request never answered, 0: none
  std::uint32_t error;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

class NetworkDriverRefusal : public NetworkDriver,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(NetworkDriverRefusal, FailsTheSettingAndKeepsTheLineTheServerHas) {
  const RefusalCase& c = GetParam();
  if (c.refused_rate != 0) server_->refused_rates.insert(c.refused_rate);
  const CommHandle handle = Open("rfc2217://127.0.0.1:2217", 300ms);
  ASSERT_NE(handle, kInvalidHandle);
  if (c.silent != 0) server_->silent.insert(c.silent);
  DCB dcb;
  ASSERT_TRUE(driver_->GetCommState(handle, dcb));
  dcb.BaudRate = 256000;
  dcb.Parity = ODDPARITY;
  EXPECT_FALSE(driver_->SetCommState(handle, dcb));
  EXPECT_EQ(driver_->GetLastError(), c.error);
  DCB now;
  ASSERT_TRUE(driver_->GetCommState(handle, now));
  EXPECT_EQ(now.BaudRate, 115200u) << "the rate the server kept";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkDriverRefusal,
    ::testing::Values(RefusalCase{"RateRefused", 256000, 0, 87},
                      RefusalCase{"RateNeverAnswered", 0, telnet::kSetBaudRate, kNetErrorNoReply},
                      RefusalCase{"ParityNeverAnswered", 0, telnet::kSetParity, kNetErrorNoReply}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkDriver, AServerWithoutTheComPortOptionIsRefusedAtOpen) {
  server_->refuse_com_port = true;
  EXPECT_EQ(Open("rfc2217://127.0.0.1:2217"), kInvalidHandle);
  EXPECT_EQ(driver_->GetLastError(), kNetErrorNotSupported);
  EXPECT_TRUE(server_->ClientGone());
}

TEST_F(NetworkDriver, AServerThatNeverTellsItsLineFailsTheOpenInBoundedTime) {
  server_->silent.insert(telnet::kSetDataSize);
  EXPECT_EQ(Open("rfc2217://127.0.0.1:2217", 200ms), kInvalidHandle);
  EXPECT_EQ(driver_->GetLastError(), kNetErrorNoReply);
}

TEST_F(NetworkDriver, AFailedConnectionFailsTheOpenWithItsReason) {
  server_->connect_error = kNetErrorConnectionRefused;
  EXPECT_EQ(Open("rfc2217://127.0.0.1:2217"), kInvalidHandle);
  EXPECT_EQ(driver_->GetLastError(), kNetErrorConnectionRefused);
  EXPECT_EQ(NetworkErrorReason(kNetErrorConnectionRefused).value_or(""),
            "connection refused - nothing listens on that port");
}

TEST_F(NetworkDriver, AMalformedUrlIsNoPort) {
  EXPECT_EQ(Open("rfc2217://127.0.0.1"), kInvalidHandle);
  EXPECT_EQ(driver_->GetLastError(), kNetErrorInvalidName);
  EXPECT_EQ(server_->Connections(), 0);
}

// ---- RFC 2217: data
// --------------------------------------------------------------------------------

TEST_F(NetworkDriver, ByteTwoFiftyFiveIsDoubledOnTheWayOutAndUndoubledOnTheWayIn) {
  const CommHandle handle = Open("rfc2217://127.0.0.1:2217");
  ASSERT_NE(handle, kInvalidHandle);
  ASSERT_TRUE(driver_->SetCommMask(handle, EV_RXCHAR));
  const std::string list = "B1=" + Byte(255) + Byte(0) + "\r\n" + Byte(255) + Byte(255);
  ASSERT_TRUE(Write(handle, list));
  EXPECT_EQ(server_->Data(), list);
  EXPECT_NE(server_->Raw().find("B1=" + Byte(255) + Byte(255) + Byte(0)), std::string::npos);

  server_->PushData(AllBytes());
  EXPECT_EQ(ReadCount(handle, 256), AllBytes());
}

TEST_F(NetworkDriver, PurgeDropsWhatTheServerSentBeforeItPurged) {
  const CommHandle handle = Open("rfc2217://127.0.0.1:2217");
  ASSERT_NE(handle, kInvalidHandle);
  ASSERT_TRUE(driver_->SetCommMask(handle, EV_RXCHAR));
  server_->PushData("stale");
  ASSERT_TRUE(driver_->PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR));
  EXPECT_EQ(server_->Requests().back(),
            std::make_pair(std::uint8_t{telnet::kPurgeData}, Byte(telnet::kPurgeReceived)));
  server_->PushData("fresh");
  EXPECT_EQ(ReadCount(handle, 5), "fresh");
}

TEST_F(NetworkDriver, ModemAndLineNotificationsBecomeLineEvents) {
  using namespace telnet;
  const CommHandle handle = Open("rfc2217://127.0.0.1:2217");
  ASSERT_NE(handle, kInvalidHandle);
  ASSERT_TRUE(driver_->SetCommMask(handle, EV_CTS | EV_DSR | EV_RLSD | EV_ERR | EV_BREAK));
  const auto notify = [&](std::uint8_t command, std::uint8_t value) {
    server_->Push(ComPortRequest(static_cast<std::uint8_t>(command + kServerOffset), value));
  };
  // The first report is how the lines are; the change after it is an event.
  notify(kNotifyModemState, kModemCd | kModemDsr | kModemCts | kModemDeltaCd);
  notify(kNotifyModemState, kModemCd | kModemDsr | kModemDeltaCts);
  Waited waited = WaitEvent(handle);
  ASSERT_TRUE(waited.ok);
  EXPECT_EQ(waited.word, EV_CTS);
  std::uint32_t status = 0;
  ASSERT_TRUE(driver_->GetCommModemStatus(handle, status));
  EXPECT_EQ(status, MS_DSR_ON | MS_RLSD_ON);

  notify(kNotifyLineState, kLineFraming | kLineOverrun);
  waited = WaitEvent(handle);
  ASSERT_TRUE(waited.ok);
  EXPECT_EQ(waited.word, EV_ERR);
  std::uint32_t errors = 0;
  COMSTAT queues;
  ASSERT_TRUE(driver_->ClearCommError(handle, errors, queues));
  EXPECT_EQ(errors, CE_FRAME | CE_OVERRUN);
  ASSERT_TRUE(driver_->ClearCommError(handle, errors, queues));
  EXPECT_EQ(errors, 0u) << "cleared by the look";

  notify(kNotifyModemState, kModemDsr | kModemDeltaCd);  // carrier lost: the line hung up
  waited = WaitEvent(handle);
  ASSERT_TRUE(waited.ok);
  EXPECT_EQ(waited.word, EV_RLSD);

  // Each report counts, also two of them before one look; the data after them is there once
  // they have been taken.
  ASSERT_TRUE(driver_->SetCommMask(handle, EV_RXCHAR));
  notify(kNotifyLineState, kLineBreak);
  notify(kNotifyLineState, kLineBreak | kLineFraming);
  server_->PushData("x");
  EXPECT_EQ(ReadCount(handle, 1), "x");
  LineErrorCounts counts;
  ASSERT_TRUE(driver_->GetLineErrorCounts(handle, counts));
  EXPECT_EQ(counts.breaks, 2u);
  EXPECT_EQ(counts.framing, 2u) << "the earlier report's framing error counts too";
  EXPECT_EQ(counts.overruns, 1u);
}

// A read that takes fewer bytes than were announced leaves the rest to the next wait, which
// announces them at once: after the server's last burst nothing else would ever wake it.
TEST_F(NetworkDriver, BytesLeftByAReadAreAnnouncedAgain) {
  server_->rfc2217 = false;
  const CommHandle handle = Open("socket://127.0.0.1:4001");
  ASSERT_NE(handle, kInvalidHandle);
  ASSERT_TRUE(driver_->SetCommMask(handle, EV_RXCHAR));
  server_->Push("ABCD");
  for (;;) {
    const Waited waited = WaitEvent(handle);
    ASSERT_TRUE(waited.ok) << "error " << waited.error;
    ASSERT_EQ(waited.word, EV_RXCHAR);
    std::uint32_t errors = 0;
    COMSTAT status;
    ASSERT_TRUE(driver_->ClearCommError(handle, errors, status));
    if (status.cbInQue == 4) break;
  }
  char buffer[4] = {};
  std::uint32_t read = 0;
  OVERLAPPED overlapped;
  ASSERT_TRUE(driver_->ReadFile(handle, buffer, 2, read, overlapped));
  ASSERT_EQ(std::string(buffer, read), "AB");

  const Waited again = WaitEvent(handle);
  EXPECT_TRUE(again.ok) << "error " << again.error;
  EXPECT_EQ(again.word, EV_RXCHAR) << "the bytes the read left were never announced again";
  ASSERT_TRUE(driver_->ReadFile(handle, buffer, 2, read, overlapped));
  EXPECT_EQ(std::string(buffer, read), "CD");
}

// The watcher's wait reads the stream; an exchange on another thread meanwhile sleeps until the
// reader has handed over its answer, and the wait goes on reading for the data after it.
TEST_F(NetworkDriver, AnExchangeWhileTheWatcherReadsGetsItsAnswerFromTheReader) {
  const CommHandle handle = Open("rfc2217://127.0.0.1:2217");
  ASSERT_NE(handle, kInvalidHandle);
  ASSERT_TRUE(driver_->SetCommMask(handle, EV_RXCHAR));
  auto waiting = std::async(std::launch::async, [&] { return WaitEvent(handle); });
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->ClientWaits() == 1; }, kWaitLimit))
      << "the event wait does not read the stream";
  DCB dcb;
  ASSERT_TRUE(driver_->GetCommState(handle, dcb));
  dcb.BaudRate = 9600;
  EXPECT_TRUE(driver_->SetCommState(handle, dcb)) << "error " << driver_->GetLastError();
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout)
      << "an answer is no event of the line";
  EXPECT_TRUE(server_->WaitUntil([&] { return server_->ClientWaits() == 1; }, kWaitLimit))
      << "the event wait no longer reads the stream";
  EXPECT_EQ(server_->MostClientWaits(), 1) << "two callers read the stream at once";
  server_->PushData("x");
  const Waited waited = waiting.get();
  EXPECT_TRUE(waited.ok) << "error " << waited.error;
  EXPECT_EQ(waited.word, EV_RXCHAR);
}

// ---- the connection ends ------------------------------------------------------------------------

class NetworkDriverHangup : public NetworkDriver, public ::testing::WithParamInterface<bool> {};

TEST_P(NetworkDriverHangup, AnnouncesWhatCameThenFailsLikeALineThatHungUp) {
  server_->rfc2217 = GetParam();
  const CommHandle handle = Open(GetParam() ? "rfc2217://h:1" : "socket://h:1");
  ASSERT_NE(handle, kInvalidHandle);
  ASSERT_TRUE(driver_->SetCommMask(handle, EV_RXCHAR));
  server_->PushData("B00001=1\r\n");
  server_->Hangup();
  EXPECT_EQ(ReadCount(handle, 10), "B00001=1\r\n");
  const Waited waited = WaitEvent(handle);
  EXPECT_FALSE(waited.ok);
  EXPECT_EQ(waited.error, kNetErrorConnectionReset);
  char byte = 0;
  std::uint32_t read = 0;
  OVERLAPPED overlapped;
  EXPECT_FALSE(driver_->ReadFile(handle, &byte, 1, read, overlapped));
  EXPECT_FALSE(Write(handle, "BL\r"));
  EXPECT_EQ(driver_->GetLastError(), kNetErrorConnectionReset);
  EXPECT_TRUE(driver_->CloseHandle(handle));
}

INSTANTIATE_TEST_SUITE_P(Protocols, NetworkDriverHangup, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Rfc2217" : "Raw"; });

TEST_F(NetworkDriver, ABlockWithoutEndIsAProtocolErrorThatEndsTheConnection) {
  const CommHandle handle = Open("rfc2217://127.0.0.1:2217");
  ASSERT_NE(handle, kInvalidHandle);
  ASSERT_TRUE(driver_->SetCommMask(handle, EV_RXCHAR));
  server_->PushData("B00001=1\r\n");
  // IAC SB COM-PORT and then 8 MiB that never end the block: nothing of it is held.
  std::string flood("\xff\xfa\x2c");
  flood.append(8u << 20, 'x');
  server_->Push(flood);
  EXPECT_EQ(ReadCount(handle, 10), "B00001=1\r\n");
  const Waited waited = WaitEvent(handle);
  EXPECT_FALSE(waited.ok);
  EXPECT_EQ(waited.error, kNetErrorProtocol);
  EXPECT_TRUE(server_->WaitUntil([&] { return server_->ClientGone(); }))
      << "the connection is ended";
  EXPECT_GT(server_->Unsent(), 8u << 19) << "the server's flood was not read on";
  EXPECT_FALSE(Write(handle, "BL\r"));
  EXPECT_EQ(driver_->GetLastError(), kNetErrorProtocol);
  EXPECT_EQ(NetworkErrorReason(kNetErrorProtocol).value_or(""),
            "the server broke the Telnet protocol");
}

TEST_F(NetworkDriver, AMaskChangeOrACloseEndsAWaitOnAnotherThread) {
  const CommHandle handle = Open("rfc2217://127.0.0.1:2217");
  ASSERT_NE(handle, kInvalidHandle);
  ASSERT_TRUE(driver_->SetCommMask(handle, EV_RXCHAR));
  auto masked = std::async(std::launch::async, [&] {
    std::uint32_t word = 1;
    const bool ok = driver_->WaitCommEvent(handle, word);
    return std::make_pair(ok, word);
  });
  // Rung until the wait has seen it: a change before the wait began would make it fail instead.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (masked.wait_for(10ms) != std::future_status::ready) {
    ASSERT_TRUE(driver_->SetCommMask(handle, EV_RXCHAR));
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a mask change never ends the wait";
  }
  EXPECT_EQ(masked.get(), std::make_pair(true, 0u));

  auto closed = std::async(std::launch::async, [&] {
    std::uint32_t word = 1;
    return driver_->WaitCommEvent(handle, word);
  });
  EXPECT_TRUE(driver_->CloseHandle(handle));
  ASSERT_EQ(closed.wait_for(kWaitLimit), std::future_status::ready) << "the close left it waiting";
  EXPECT_FALSE(closed.get());
  EXPECT_TRUE(server_->ClientGone());
}

// ---- beside a local driver
// ------------------------------------------------------------------------

TEST(NetworkPortRouting, UrlsGoToTheNetworkAndEverythingElseToTheLocalDriver) {
  auto server = MemoryServer::Make();
  server->rfc2217 = false;
  auto local = std::make_unique<fake::FakeSerialDriver>();
  fake::FakeSerialDriver& fake = *local;
  auto driver = WithNetworkPorts(
      std::move(local),
      [](const std::string& name) {
        return name == "COM5" ? std::string("socket://127.0.0.1:4001") : "/dev/ttyS0";
      },
      server->Options());

  const CommHandle remote = driver->CreateFileA("COM5");
  const CommHandle serial = driver->CreateFileA("COM1");
  ASSERT_NE(remote, kInvalidHandle);
  ASSERT_NE(serial, kInvalidHandle);
  EXPECT_NE(remote, serial);
  EXPECT_EQ(server->Connections(), 1);
  EXPECT_EQ(fake.Count("CreateFileA"), 1);
  EXPECT_EQ(driver->DevicePath("COM5"), "socket://127.0.0.1:4001");

  std::uint32_t status = 0;
  EXPECT_FALSE(driver->GetCommModemStatus(remote, status));
  EXPECT_EQ(driver->GetLastError(), kNetErrorNotSupported) << "the network driver's own error";
  std::uint32_t written = 0;
  OVERLAPPED overlapped;
  ASSERT_TRUE(driver->WriteFile(remote, "N", 1, written, overlapped));
  ASSERT_TRUE(driver->WriteFile(serial, "L", 1, written, overlapped));
  EXPECT_EQ(server->Data(), "N");
  EXPECT_EQ(fake.Written(), "L");

  EXPECT_TRUE(driver->CloseHandle(remote));
  EXPECT_TRUE(driver->CloseHandle(serial));
  EXPECT_FALSE(driver->CloseHandle(remote)) << "a handle is closed once";
}

// ---- the port component over the network
// ----------------------------------------------------------

TEST(NetworkPortComponent, ARateTheServerRefusesFailsTheOpenAsOnALocalPort) {
  auto server = MemoryServer::Make();
  server->refused_rates.insert(9600);
  auto driver = MakeNetworkSerialDriver(
      [](const std::string&) { return std::string("rfc2217://127.0.0.1:2217"); },
      server->Options());
  TComm comm(*driver, [](std::exception_ptr) {});
  comm.SetPort(5);
  comm.SetBaudRate(9600);
  try {
    comm.Open();
    FAIL() << "opened with a refused rate";
  } catch (const ECommOpenError& e) {
    EXPECT_EQ(e.ErrorCode, kOpenSettingRefused);
    EXPECT_NE(std::string(e.what()).find("BaudRate = 9600"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_TRUE(server->ClientGone()) << "the connection is given back";
}

// A device with a network interface of its own sends a whole list in one burst: far more than
// the receive handler can be told of at once. Every byte must come through the handler, as the
// program reads it: `Size` bytes at each notification.
class NetworkPortBurst : public ::testing::TestWithParam<bool> {};

TEST_P(NetworkPortBurst, AListSentInOneBurstArrivesWhole) {
  auto server = MemoryServer::Make();
  server->rfc2217 = GetParam();
  auto driver = MakeNetworkSerialDriver(
      [rfc2217 = GetParam()](const std::string&) {
        return std::string(rfc2217 ? "rfc2217://127.0.0.1:2217" : "socket://127.0.0.1:4001");
      },
      server->Options());
  TComm comm(*driver, [](std::exception_ptr) {});
  comm.SetPort(5);
  std::mutex mutex;
  std::condition_variable arrived;
  std::string got;
  comm.SetOnCommReceive([&](TComm& sender, std::uint16_t size) {
    std::string chunk(size, '\0');
    const std::int32_t read = sender.Read(chunk.data(), size);
    chunk.resize(static_cast<std::size_t>(std::max(read, 0)));
    {
      std::lock_guard lock(mutex);
      got += chunk;
    }
    arrived.notify_all();
  });
  comm.Open();

  // 1 MiB of list lines, with bytes 255 among them for the RFC 2217 form.
  std::string list;
  for (int i = 0; list.size() < (1u << 20); ++i) {
    list += 'B';
    list += std::to_string(100000 + i);
    list += "=\xff\r\n";
  }
  server->PushData(list);
  std::unique_lock lock(mutex);
  const bool whole = arrived.wait_for(lock, 30s, [&] { return got.size() >= list.size(); });
  EXPECT_TRUE(whole) << got.size() << " of " << list.size() << " bytes came";
  EXPECT_TRUE(got == list) << "the bytes differ";
  lock.unlock();
  comm.Close();
}

INSTANTIATE_TEST_SUITE_P(Protocols, NetworkPortBurst, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Rfc2217" : "Raw"; });

}  // namespace
}  // namespace nivra::netport
