// Runs under Wine against a COM port that tests/wine/wine_port_test.py maps to a pseudo-terminal. The
// script reads what we send on the other end and answers; see the script for the exchange.
//
// What Wine cannot do on a pseudo-terminal: deliver line events. Its event wait needs the modem
// lines, which a pseudo-terminal lacks: an overlapped wait is accepted (ERROR_IO_PENDING) and
// then completes at once with ERROR_OPERATION_ABORTED, so the watcher of an open component
// reports its failing wait once and stops. Received bytes are therefore read here directly with
// Read; the watcher's receive path is covered by the fake-driver tests. For the same reason the
// waits below end on their own under Wine: there they show that no wait outlives a mask change or a
// close, while the wake-up of a wait that is still pending only happens on a real port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.hpp"
#include "platform/win32/serial_records.hpp"

namespace nivra {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

const std::string kPortName = Env("NIVRA_WINE_PORT", "COM9");
constexpr auto kDeadline = 20s;

std::uint8_t PortNumber() { return static_cast<std::uint8_t>(std::stoi(kPortName.substr(3))); }

class WinePort : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = driver->CreateFileA(kPortName);
    ASSERT_NE(handle, platform::kInvalidHandle)
        << kPortName << " did not open, system error " << driver->GetLastError();
  }
  void TearDown() override {
    if (handle != platform::kInvalidHandle) driver->CloseHandle(handle);
  }

  std::unique_ptr<platform::SerialDriver> driver = platform::MakeSerialDriver({});
  platform::CommHandle handle = platform::kInvalidHandle;
};

TEST_F(WinePort, LineSettingsRoundTrip) {
  platform::DCB dcb;
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(driver->GetCommState(handle, dcb)) << driver->GetLastError();
  dcb.BaudRate = 9600;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.Flags = (dcb.Flags & 0xFEC0C003u) | platform::kDcbBinary | platform::kDcbParity |
              (DTR_CONTROL_ENABLE << platform::kDcbDtrControlShift) |
              (RTS_CONTROL_ENABLE << platform::kDcbRtsControlShift);
  dcb.XonChar = 17;
  dcb.XoffChar = 19;
  ASSERT_TRUE(driver->SetCommState(handle, dcb)) << driver->GetLastError();

  platform::DCB back;
  back.DCBlength = sizeof back;
  ASSERT_TRUE(driver->GetCommState(handle, back)) << driver->GetLastError();
  EXPECT_EQ(back.BaudRate, 9600u);
  EXPECT_EQ(back.ByteSize, 8);
  EXPECT_EQ(back.Parity, NOPARITY);
  EXPECT_EQ(back.StopBits, ONESTOPBIT);
  EXPECT_EQ(back.Flags & platform::kDcbOutxCtsFlow, 0u);
  EXPECT_EQ(back.Flags & (platform::kDcbOutX | platform::kDcbInX), 0u);

  platform::COMMTIMEOUTS timeouts;
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = 1000;
  timeouts.WriteTotalTimeoutConstant = 1000;
  EXPECT_TRUE(driver->SetCommTimeouts(handle, timeouts)) << driver->GetLastError();
}

// A pending or failing event wait must come back once the mask is cleared or the port closed;
// a wait that hung here would hang every Close of the component.
struct WaitEnd {
  const char* name;
  bool close;  // end it by closing the port rather than clearing the mask
};

class WinePortWait : public WinePort, public ::testing::WithParamInterface<WaitEnd> {};

TEST_P(WinePortWait, EndsWithAnEmptyWord) {
  ASSERT_TRUE(driver->SetCommMask(handle, EV_RXCHAR)) << driver->GetLastError();
  auto waiter = std::async(std::launch::async, [this] {
    std::uint32_t word = 0xFFFF;
    driver->WaitCommEvent(handle, word);
    return word;
  });
  if (GetParam().close) {
    EXPECT_TRUE(driver->CloseHandle(handle));
    handle = platform::kInvalidHandle;
  } else {
    EXPECT_TRUE(driver->SetCommMask(handle, 0)) << driver->GetLastError();
  }
  ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, WinePortWait,
                         ::testing::Values(WaitEnd{"MaskCleared", false}, WaitEnd{"Closed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A transfer record whose transfer is still pending belongs to the system: a second transfer
// on it is refused instead of resetting it under the system's feet, and once the first has been
// collected the record serves again.
TEST_F(WinePort, APendingRecordIsNotReused) {
  platform::COMMTIMEOUTS timeouts;
  timeouts.ReadTotalTimeoutConstant = 300;  // a read of bytes that never come ends after 0.3 s
  ASSERT_TRUE(driver->SetCommTimeouts(handle, timeouts)) << driver->GetLastError();
  platform::OVERLAPPED record;
  record.hEvent = driver->CreateEventA();
  ASSERT_NE(record.hEvent, 0u);
  char first[16];
  char second[16] = {'x'};
  std::uint32_t count = 0;
  if (driver->ReadFile(handle, first, sizeof first, count, record)) {
    driver->CloseEvent(record.hEvent);
    GTEST_SKIP() << "the read completed at once: nothing was pending";
  }
  ASSERT_EQ(driver->GetLastError(), ERROR_IO_PENDING);

  EXPECT_FALSE(driver->ReadFile(handle, second, sizeof second, count, record));
  EXPECT_EQ(driver->GetLastError(), static_cast<std::uint32_t>(ERROR_BUSY));
  EXPECT_EQ(second[0], 'x');

  // Collected, with nothing or with its time-out (Wine reports ERROR_TIMEOUT where Windows
  // succeeds with fewer bytes): the next transfer may use the record.
  std::uint32_t got = 99;
  driver->GetOverlappedResult(handle, record, got, true);
  EXPECT_LE(got, sizeof first);
  if (!driver->ReadFile(handle, second, sizeof second, count, record)) {
    EXPECT_EQ(driver->GetLastError(), ERROR_IO_PENDING);
    driver->GetOverlappedResult(handle, record, got, true);
  }
  driver->CloseEvent(record.hEvent);
}

// A port left aborting on line errors by another program would end every wait after one
// framing error: the driver clears that at open.
TEST_F(WinePort, OpenClearsAbortOnError) {
  platform::DCB dcb;
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(driver->GetCommState(handle, dcb)) << driver->GetLastError();
  dcb.Flags |= platform::kDcbAbortOnError;
  ASSERT_TRUE(driver->SetCommState(handle, dcb)) << driver->GetLastError();
  ASSERT_TRUE(driver->GetCommState(handle, dcb)) << driver->GetLastError();
  if ((dcb.Flags & platform::kDcbAbortOnError) == 0) {
    GTEST_SKIP() << "this system does not keep fAbortOnError";
  }
  ASSERT_TRUE(driver->CloseHandle(handle));
  handle = driver->CreateFileA(kPortName);
  ASSERT_NE(handle, platform::kInvalidHandle) << driver->GetLastError();
  ASSERT_TRUE(driver->GetCommState(handle, dcb)) << driver->GetLastError();
  EXPECT_EQ(dcb.Flags & platform::kDcbAbortOnError, 0u);
}

// A line the port refuses fails the open, and the port is free again afterwards.
TEST(WineComm, ARefusedLineFailsTheOpen) {
  auto driver = platform::MakeSerialDriver({});
  TComm comm(*driver, [](std::exception_ptr) {});
  comm.SetPort(PortNumber());
  comm.SetFlowControls({});
  comm.SetByteSize(cbs4);
  {
    // Only a line that the system itself refuses can show anything.
    const platform::CommHandle handle = driver->CreateFileA(kPortName);
    ASSERT_NE(handle, platform::kInvalidHandle) << driver->GetLastError();
    platform::DCB dcb;
    dcb.DCBlength = sizeof dcb;
    const bool known = driver->GetCommState(handle, dcb);
    dcb.ByteSize = 4;
    const bool accepted = known && driver->SetCommState(handle, dcb);
    driver->CloseHandle(handle);
    if (accepted) GTEST_SKIP() << "this system accepts four data bits";
  }
  try {
    comm.Open();
    ADD_FAILURE() << "Open succeeded on a line the port refused";
  } catch (const ECommOpenError& e) {
    EXPECT_EQ(e.ErrorCode, kOpenSettingRefused);
    EXPECT_NE(e.SystemError, 0u);
    EXPECT_NE(std::string(e.what()).find("refused ByteSize = 4"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(comm.IsOpen());
  comm.SetByteSize(cbs8);
  EXPECT_NO_THROW(comm.Open());
  comm.Close();
}

// The component end to end: the payload goes out, the script answers with it reversed.
TEST(WineComm, WritesThePayloadAndReadsTheAnswer) {
  const std::string payload = Env("NIVRA_WINE_PAYLOAD", "NIVRA wine port test\r");
  auto driver = platform::MakeSerialDriver({});
  std::mutex reports_mutex;
  std::vector<std::exception_ptr> reports;
  TComm comm(*driver, [&](std::exception_ptr e) {
    std::lock_guard lock(reports_mutex);
    reports.push_back(e);
  });
  comm.SetPort(PortNumber());
  comm.SetBaudRate(9600);
  comm.SetFlowControls({});
  ASSERT_NO_THROW(comm.Open());
  ASSERT_TRUE(comm.IsOpen());
  comm.Open();  // already open: nothing happens
  ASSERT_NO_THROW(comm.WriteString(payload));

  const std::string expected(payload.rbegin(), payload.rend());
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (answer.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    // The read returns within the port's read time-out (1 s) with what has arrived.
    char buffer[256];
    const std::int32_t got = comm.Read(buffer, sizeof buffer);
    answer.append(buffer, buffer + got);
  }
  EXPECT_EQ(answer, expected);

  comm.Close();
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_THROW(comm.WriteString("x"), ECommError);
  // The watcher cannot wait on a pseudo-terminal here (see the top of this file): it says so
  // once, as an I/O error with the system's reason, and nothing else is reported.
  std::lock_guard lock(reports_mutex);
  EXPECT_LE(reports.size(), 1u);
  for (const auto& report : reports) {
    try {
      std::rethrow_exception(report);
    } catch (const ECommReadWriteError& e) {
      EXPECT_NE(e.SystemError, 0u) << e.what();
    } catch (...) {
      ADD_FAILURE() << "the watcher reported something else than its failing wait";
    }
  }
}

}  // namespace
}  // namespace nivra
