// What a received chunk costs the termios driver: one count of the input queue from the line,
// the wait's. Counted by tests/support/out_queue_override.c, linked into this program, which
// stands in front of ioctl().
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/serial_driver.hpp"
#include "pty/bounded_call.hpp"
#include "pty/pty_device.hpp"

extern "C" long nivra_test_in_queue_asks(void);

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;
using testing::InBackground;
using testing::PtyDevice;

constexpr auto kDeadline = 5s;

// The notification's look before its handler reports what the wait found, and the look after
// the handler's read what the read left; each such count answers one look only, and the next
// look asks the line again (and finds the bytes that came meanwhile).
TEST(ReceiveCountPty, TheLooksAroundAReadRideOnTheWaitsCount) {
  PtyDevice device;
  const std::unique_ptr<SerialDriver> driver = MakeSerialDriver(
      [&](const std::string& name) { return name == "COM1" ? device.path() : std::string(); });
  const CommHandle handle = driver->CreateFileA("COM1");
  ASSERT_NE(handle, kInvalidHandle);
  COMMTIMEOUTS timeouts;  // as the port component sets them
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = 1000;
  timeouts.WriteTotalTimeoutConstant = 1000;
  ASSERT_TRUE(driver->SetCommTimeouts(handle, timeouts));
  ASSERT_TRUE(driver->SetCommMask(handle, EV_RXCHAR));
  const std::string text = "KD-7300 Connect\r\n";
  device.Send(text);
  auto wait = InBackground(
      [&] {
        std::uint32_t word = 0;
        const bool ok = driver->WaitCommEvent(handle, word);
        return std::pair{ok, word};
      },
      "WaitCommEvent");
  ASSERT_EQ(wait.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(wait.get(), std::pair(true, EV_RXCHAR));
  const long asked = nivra_test_in_queue_asks();

  std::uint32_t errors = 0;
  COMSTAT status;
  ASSERT_TRUE(driver->ClearCommError(handle, errors, status));
  const std::uint32_t announced = status.cbInQue;
  ASSERT_GT(announced, 0u);
  char buffer[32] = {};
  std::uint32_t read = 0;
  OVERLAPPED overlapped;
  ASSERT_TRUE(driver->ReadFile(handle, buffer, announced, read, overlapped));
  EXPECT_EQ(std::string(buffer, read), text.substr(0, announced));
  ASSERT_TRUE(driver->ClearCommError(handle, errors, status));
  EXPECT_EQ(status.cbInQue, 0u);
  EXPECT_EQ(nivra_test_in_queue_asks(), asked) << "a look asked the line for the input queue";

  // The next look asks: every byte sent is counted.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    ASSERT_TRUE(driver->ClearCommError(handle, errors, status));
    if (read + status.cbInQue == text.size()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the rest was never counted";
    std::this_thread::yield();
  }
  EXPECT_GT(nivra_test_in_queue_asks(), asked);
  driver->CloseHandle(handle);
}

}  // namespace
}  // namespace nivra::platform
