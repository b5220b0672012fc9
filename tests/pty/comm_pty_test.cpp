#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.hpp"
#include "comm/comm_watch.hpp"
#include "platform/serial_driver.hpp"
#include "pty/bounded_call.hpp"
#include "pty/comm_receiver.hpp"
#include "pty/pty_device.hpp"
#include "pty/watched_driver.hpp"

namespace nivra {
namespace {

using namespace std::chrono_literals;
using testing::CommReceiver;
using testing::InBackground;
using testing::PtyDevice;
using testing::WatchedDriver;

class CommPtyTest : public ::testing::Test {
 protected:
  CommPtyTest()
      : real_driver_(platform::MakeSerialDriver([this](const std::string& name) {
          return name == "COM2" ? device_.path() : std::string();
        })),
        driver_(*real_driver_),
        comm_(driver_, [this](std::exception_ptr error) {
          std::lock_guard lock(errors_mutex_);
          errors_.push_back(error);
          errors_changed_.notify_all();
        }) {
    comm_.SetPort(2);
    comm_.SetFlowControls({});  // as the program's port
    receiver_.Attach(comm_);
  }

  // Close ends and joins the watcher, which is asleep in the driver: a Close that waits for good
  // fails the test instead of hanging it.
  void Close() {
    auto close = InBackground([this] { comm_.Close(); }, "TComm::Close");
    ASSERT_EQ(close.wait_for(10s), std::future_status::ready) << "Close did not end the watcher";
    close.get();
  }

  std::size_t ReportedErrors() {
    std::lock_guard lock(errors_mutex_);
    return errors_.size();
  }

  bool WaitForReports(std::size_t count) {
    std::unique_lock lock(errors_mutex_);
    return errors_changed_.wait_for(lock, 10s, [&] { return errors_.size() >= count; });
  }

  PtyDevice device_;
  std::unique_ptr<platform::SerialDriver> real_driver_;
  WatchedDriver driver_;  // the watcher's waits tell when a watcher runs
  std::mutex errors_mutex_;
  std::condition_variable errors_changed_;
  std::vector<std::exception_ptr> errors_;
  CommReceiver receiver_;  // outlives the component, whose watcher calls it until joined
  TComm comm_;
};

TEST_F(CommPtyTest, WriteStringArrivesAtTheDevice) {
  ASSERT_NO_THROW(comm_.Open());
  EXPECT_TRUE(comm_.IsOpen());
  comm_.WriteString("secret\r");
  EXPECT_EQ(device_.Receive(7), "secret\r");
  comm_.WriteString("");
  comm_.WriteString("BL\r");
  EXPECT_EQ(device_.Receive(3), "BL\r");
}

TEST_F(CommPtyTest, SecondOpenOfTheSamePortFails) {
  comm_.Open();
  TComm other(driver_, [](std::exception_ptr) {});
  other.SetPort(2);
  try {
    other.Open();
    FAIL() << "the port was opened twice";
  } catch (const ECommOpenError& e) {
    EXPECT_EQ(e.ErrorCode, -1);
  }
  EXPECT_FALSE(other.IsOpen());
}

TEST_F(CommPtyTest, DeviceBytesReachOnCommReceiveOnTheWatcherThread) {
  comm_.Open();
  const std::string reply = "KD-7300 Connect\r\nClear\r\nEnd\r\n";
  device_.Send(reply);
  ASSERT_TRUE(receiver_.WaitFor(reply.size()));
  EXPECT_EQ(receiver_.data(), reply);
  std::size_t announced = 0;
  for (std::uint16_t size : receiver_.sizes()) announced += size;
  EXPECT_EQ(announced, reply.size());
  for (std::thread::id id : receiver_.threads()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(ReportedErrors(), 0u);
}

TEST_F(CommPtyTest, CloseEndsTheWatcherAndLaterWritesRaise) {
  comm_.Open();
  ASSERT_TRUE(driver_.WaitForWaiting(1));
  ASSERT_NO_FATAL_FAILURE(Close());
  EXPECT_FALSE(comm_.IsOpen());
  // Close has ended the watcher: its wait is over, and no other began.
  EXPECT_EQ(driver_.waiting(), 0);
  EXPECT_EQ(driver_.waits(), 1);
  EXPECT_EQ(driver_.waiting_threads(), 1u);
  try {
    comm_.WriteString("late");
    FAIL() << "a write after Close went through";
  } catch (const ECommError& e) {
    EXPECT_STREQ(e.what(), kCommNotStartedMessage);
  }
}

TEST_F(CommPtyTest, ReopenStartsExactlyOneNewWatcher) {
  comm_.Open();
  ASSERT_TRUE(driver_.WaitForWaiting(1));
  ASSERT_NO_FATAL_FAILURE(Close());
  comm_.Open();
  comm_.Open();  // already open: nothing happens
  ASSERT_TRUE(driver_.WaitForWaiting(1));
  device_.Send("again");
  ASSERT_TRUE(receiver_.WaitFor(5));
  EXPECT_EQ(receiver_.data(), "again");
  comm_.WriteString("ok");
  EXPECT_EQ(device_.Receive(2), "ok");
  // The second Open started no watcher of its own: one wait at a time.
  ASSERT_TRUE(driver_.WaitForWaiting(1));
  ASSERT_NO_FATAL_FAILURE(Close());
  EXPECT_EQ(driver_.waiting(), 0);
}

TEST_F(CommPtyTest, TooLongWriteRaisesAndSendsNothing) {
  comm_.Open();
  const std::string block(comm_.OutQueueSize() + 1u, 'x');
  try {
    comm_.WriteString(block);
    FAIL() << "a write longer than the output queue went through";
  } catch (const ECommError& e) {
    EXPECT_STREQ(e.what(), kCommTooLongMessage);
  }
  // Whatever reaches the device first is what was sent next.
  comm_.WriteString(std::string(comm_.OutQueueSize(), 'y'));
  comm_.WriteString("END");
  const std::string got = device_.Receive(comm_.OutQueueSize() + 3u);
  EXPECT_EQ(got, std::string(comm_.OutQueueSize(), 'y') + "END");
}

TEST_F(CommPtyTest, HangUpEndsTheWatcherWithOneReportWithoutSpinning) {
  comm_.Open();
  ASSERT_TRUE(driver_.WaitForWaiting(1));
  device_.HangUp();
  // The watcher's wait fails on the hang-up. It tries again a bounded number of times, tells
  // the user once, with the system's reason, and ends: a wait that woke again and again instead
  // would show as more waits, or as a report that never comes.
  ASSERT_TRUE(WaitForReports(1));
  ASSERT_NO_FATAL_FAILURE(Close());
  EXPECT_EQ(driver_.waits(), kWaitFailureLimit);
  EXPECT_FALSE(driver_.last_wait_ok());
  ASSERT_EQ(ReportedErrors(), 1u);
  try {
    std::rethrow_exception(errors_.front());
  } catch (const ECommReadWriteError& e) {
    EXPECT_NE(e.SystemError, 0u);
  } catch (...) {
    ADD_FAILURE() << "the hang-up was reported as something else than an I/O error";
  }
  EXPECT_FALSE(comm_.IsOpen());
}

TEST_F(CommPtyTest, WriteToADeviceThatReadsNothingRaisesInsteadOfSendingPart) {
  // 1 ms a byte on top of a second: each attempt at a block may take 1.5 s; the device taking no
  // byte for 1.5 s counts as stuck (10 s in a run), so that the test ends within seconds.
  comm_.SetBaudRate(115200);
  comm_.SetWriteRoomTimeout(std::chrono::milliseconds(1500));
  comm_.Open();
  const std::string block(512, 'x');
  std::size_t sent = 0;
  bool raised = false;
  // The terminal's buffers hold some KiB; a device that reads nothing stops the line there.
  for (int i = 0; i < 256 && !raised; ++i) {
    try {
      comm_.WriteString(block);
      sent += block.size();
    } catch (const ECommReadWriteError& e) {
      raised = true;
      EXPECT_NE(e.ErrorCode & static_cast<std::int32_t>(platform::CE_TXFULL), 0);
    }
  }
  EXPECT_TRUE(raised) << sent << " bytes sent without a failure";
  // Every block that counted as sent reaches the device; the failed one may follow in part.
  const std::string got = device_.Receive(sent);
  EXPECT_GE(got.size(), sent);
  EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
}

}  // namespace
}  // namespace nivra
