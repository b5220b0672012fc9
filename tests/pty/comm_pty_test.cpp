#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.hpp"
#include "platform/serial_driver.hpp"
#include "pty/comm_receiver.hpp"
#include "pty/pty_device.hpp"

namespace nivra {
namespace {

using namespace std::chrono_literals;
using testing::CommReceiver;
using testing::PtyDevice;
using testing::ThreadCount;

std::chrono::nanoseconds ProcessCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Waits until the process has `count` threads; false at the deadline. Nothing announces a
// thread's end, so this looks again every few milliseconds, asleep in between so that the
// looking costs no processor time of its own.
bool WaitForThreadCount(int count, std::chrono::milliseconds limit = 5s) {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ThreadCount() != count) {
    if (never.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 2ms),
                         [] { return false; }) ||
        std::chrono::steady_clock::now() >= deadline) {
      return ThreadCount() == count;
    }
  }
  return true;
}

class CommPtyTest : public ::testing::Test {
 protected:
  CommPtyTest()
      : driver_(platform::MakeSerialDriver([this](const std::string& name) {
          return name == "COM2" ? device_.path() : std::string();
        })),
        comm_(*driver_, [this](std::exception_ptr error) {
          std::lock_guard lock(errors_mutex_);
          errors_.push_back(error);
        }) {
    comm_.SetPort(2);
    comm_.SetFlowControls({});  // as the program's port
    receiver_.Attach(comm_);
    // Some runtimes (the thread sanitizer's among them) start a helper thread of their own with
    // the first thread the process creates: let that happen before any thread is counted.
    std::thread([] {}).join();
  }

  std::size_t ReportedErrors() {
    std::lock_guard lock(errors_mutex_);
    return errors_.size();
  }

  PtyDevice device_;
  std::unique_ptr<platform::SerialDriver> driver_;
  std::mutex errors_mutex_;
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
  TComm other(*driver_, [](std::exception_ptr) {});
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
  const int base = ThreadCount();
  comm_.Open();
  EXPECT_EQ(ThreadCount(), base + 1);
  comm_.Close();
  EXPECT_FALSE(comm_.IsOpen());
  // Close has joined the watcher: its thread is gone already.
  EXPECT_EQ(ThreadCount(), base);
  try {
    comm_.WriteString("late");
    FAIL() << "a write after Close went through";
  } catch (const ECommError& e) {
    EXPECT_STREQ(e.what(), kCommNotStartedMessage);
  }
}

TEST_F(CommPtyTest, ReopenStartsExactlyOneNewWatcher) {
  const int base = ThreadCount();
  comm_.Open();
  comm_.Close();
  comm_.Open();
  comm_.Open();  // already open: nothing happens
  EXPECT_EQ(ThreadCount(), base + 1);
  device_.Send("again");
  ASSERT_TRUE(receiver_.WaitFor(5));
  EXPECT_EQ(receiver_.data(), "again");
  comm_.WriteString("ok");
  EXPECT_EQ(device_.Receive(2), "ok");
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
  const int base = ThreadCount();
  comm_.Open();
  ASSERT_EQ(ThreadCount(), base + 1);
  const auto cpu_before = ProcessCpuTime();
  device_.HangUp();
  // The watcher's wait fails on the hang-up and the watcher ends; a wait that woke again and
  // again instead would keep its thread alive and burn processor time.
  ASSERT_TRUE(WaitForThreadCount(base));
  const auto cpu_used = ProcessCpuTime() - cpu_before;
  EXPECT_LT(cpu_used, 200ms);
  // The user learns that the line went away: once, with the system's reason.
  ASSERT_EQ(ReportedErrors(), 1u);
  try {
    std::rethrow_exception(errors_.front());
  } catch (const ECommReadWriteError& e) {
    EXPECT_NE(e.SystemError, 0u);
  } catch (...) {
    ADD_FAILURE() << "the hang-up was reported as something else than an I/O error";
  }
  comm_.Close();
  EXPECT_FALSE(comm_.IsOpen());
}

}  // namespace
}  // namespace nivra
