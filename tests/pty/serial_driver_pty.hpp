// The fixture of the POSIX serial driver's tests on a pseudo-terminal: the driver opens "COM1",
// which names the slave side; the test plays the device on the master side.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "platform/serial_driver.hpp"
#include "pty/blocked_in_poll.hpp"
#include "pty/bounded_call.hpp"
#include "pty/pty_device.hpp"

namespace nivra::platform {

inline constexpr auto kDeadline = std::chrono::seconds(5);

// The timeouts the port component gives every port.
inline COMMTIMEOUTS ComponentTimeouts() {
  COMMTIMEOUTS t;
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutConstant = 1000;
  t.WriteTotalTimeoutConstant = 1000;
  return t;
}

class SerialDriverPtyTest : public ::testing::Test {
 protected:
  SerialDriverPtyTest()
      : driver_(MakeSerialDriver([this](const std::string& name) {
          return name == "COM1" ? device_.path() : std::string();
        })) {}

  ~SerialDriverPtyTest() override {
    if (handle_ != kInvalidHandle) driver_->CloseHandle(handle_);
  }

  void Open() {
    handle_ = driver_->CreateFileA("COM1");
    ASSERT_NE(handle_, kInvalidHandle);
    ASSERT_TRUE(driver_->SetCommTimeouts(handle_, ComponentTimeouts()));
  }

  testing::BoundedCall<std::pair<bool, std::uint32_t>> WaitInBackground() {
    std::promise<pid_t> tid;
    auto started = tid.get_future();
    auto wait = testing::InBackground(
        [this, tid = std::move(tid)]() mutable {
          tid.set_value(testing::CurrentThreadId());
          std::uint32_t word = 0xFFFF;
          const bool ok = driver_->WaitCommEvent(handle_, word);
          return std::pair{ok, word};
        },
        "WaitCommEvent");
    waiter_ = started.get();
    return wait;
  }

  // The last wait started is asleep in the driver: it did not return at once.
  ::testing::AssertionResult WaiterBlocked() {
    if (testing::WaitUntilBlockedInPoll(waiter_)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the wait did not block";
  }

  // Waits for EV_RXCHAR until `count` bytes are in the input queue.
  void WaitForInput(std::uint32_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      std::uint32_t errors = 0;
      COMSTAT status;
      ASSERT_TRUE(driver_->ClearCommError(handle_, errors, status));
      if (status.cbInQue >= count) {
        EXPECT_EQ(status.cbInQue, count);
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "input did not arrive";
      auto wait = WaitInBackground();
      ASSERT_EQ(wait.wait_for(kDeadline), std::future_status::ready);
      const auto [ok, word] = wait.get();
      ASSERT_TRUE(ok);
      ASSERT_EQ(word, EV_RXCHAR);
    }
  }

  testing::PtyDevice device_;
  std::unique_ptr<SerialDriver> driver_;
  CommHandle handle_ = kInvalidHandle;
  pid_t waiter_ = 0;
};

}  // namespace nivra::platform
