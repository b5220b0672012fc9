#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/serial_driver.hpp"
#include "pty/blocked_in_poll.hpp"
#include "pty/bounded_call.hpp"
#include "pty/pty_device.hpp"
#include "support/unprivileged_posix.hpp"

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;
using testing::BoundedCall;
using testing::CurrentThreadId;
using testing::InBackground;
using testing::PtyDevice;
using testing::WaitUntilBlockedInPoll;

constexpr auto kDeadline = 5s;

// The timeouts the port component gives every port.
COMMTIMEOUTS ComponentTimeouts() {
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

  BoundedCall<std::pair<bool, std::uint32_t>> WaitInBackground() {
    std::promise<pid_t> tid;
    auto started = tid.get_future();
    auto wait = InBackground(
        [this, tid = std::move(tid)]() mutable {
          tid.set_value(CurrentThreadId());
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
    if (WaitUntilBlockedInPoll(waiter_)) return ::testing::AssertionSuccess();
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

  PtyDevice device_;
  std::unique_ptr<SerialDriver> driver_;
  CommHandle handle_ = kInvalidHandle;
  pid_t waiter_ = 0;
};

TEST_F(SerialDriverPtyTest, WrittenBytesArriveAtTheDevice) {
  Open();
  OVERLAPPED overlapped;
  overlapped.hEvent = driver_->CreateEventA();
  ASSERT_NE(overlapped.hEvent, 0u);
  const std::string text = "PASSWORD\r";
  std::uint32_t written = 0;
  ASSERT_TRUE(driver_->WriteFile(handle_, text.data(), static_cast<std::uint32_t>(text.size()),
                                 written, overlapped));
  EXPECT_EQ(written, text.size());
  EXPECT_EQ(device_.Receive(text.size()), text);

  // The write completed within its call: no completion is left to ask for, and asking for one
  // says so at once rather than wait for what never comes.
  std::uint32_t transferred = 1;
  EXPECT_FALSE(driver_->GetOverlappedResult(handle_, overlapped, transferred, false));
  EXPECT_EQ(driver_->GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_FALSE(driver_->GetOverlappedResult(handle_, overlapped, transferred, true));
  EXPECT_EQ(transferred, 0u);
  driver_->CloseEvent(overlapped.hEvent);
}

TEST_F(SerialDriverPtyTest, ReceivedBytesWakeTheWaitAndAreCounted) {
  Open();
  ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR));
  auto wait = WaitInBackground();
  device_.Send("KD-7300 Connect\r\n");
  ASSERT_EQ(wait.wait_for(kDeadline), std::future_status::ready);
  const auto [ok, word] = wait.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(word, EV_RXCHAR);
  WaitForInput(17);

  char buffer[32] = {};
  std::uint32_t read = 0;
  OVERLAPPED overlapped;
  ASSERT_TRUE(driver_->ReadFile(handle_, buffer, 17, read, overlapped));
  EXPECT_EQ(read, 17u);
  EXPECT_EQ(std::string(buffer, read), "KD-7300 Connect\r\n");
}

TEST_F(SerialDriverPtyTest, BytesAnnouncedButUnreadWakeAgainOnlyWithNewBytes) {
  Open();
  ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR));
  device_.Send("A");
  auto first = WaitInBackground();
  ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(first.get(), std::pair(true, EV_RXCHAR));
  WaitForInput(1);
  // Nothing new yet: the next wait must not report the byte that is already announced, but a
  // further byte wakes it.
  auto wait = WaitInBackground();
  ASSERT_TRUE(WaiterBlocked());
  ASSERT_EQ(wait.wait_for(0s), std::future_status::timeout);
  device_.Send("B");
  ASSERT_EQ(wait.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(wait.get().second, EV_RXCHAR);
  WaitForInput(2);
}

// A byte that arrives while the announced ones are being handled is announced by the next wait
// at once, not only when yet another byte comes: reading takes the bytes it got off the count.
TEST_F(SerialDriverPtyTest, ByteArrivingBeforeTheReadIsAnnouncedByTheNextWait) {
  Open();
  ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR));
  device_.Send("ABC");
  WaitForInput(3);
  device_.Send("D");
  // In the input queue, not yet announced.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    std::uint32_t errors = 0;
    COMSTAT status;
    ASSERT_TRUE(driver_->ClearCommError(handle_, errors, status));
    if (status.cbInQue == 4) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the fourth byte did not arrive";
    std::this_thread::yield();
  }
  char buffer[4] = {};
  std::uint32_t read = 0;
  OVERLAPPED overlapped;
  ASSERT_TRUE(driver_->ReadFile(handle_, buffer, 3, read, overlapped));
  ASSERT_EQ(std::string(buffer, read), "ABC");

  auto wait = WaitInBackground();
  if (wait.wait_for(kDeadline) != std::future_status::ready) {
    driver_->SetCommMask(handle_, EV_RXCHAR);  // ends the wait, so the test can end
    FAIL() << "the byte that came before the read was never announced";
  }
  EXPECT_EQ(wait.get(), std::pair(true, EV_RXCHAR));
  ASSERT_TRUE(driver_->ReadFile(handle_, buffer, 1, read, overlapped));
  EXPECT_EQ(std::string(buffer, read), "D");
}

// A read that takes fewer bytes than were announced leaves the rest to the next wait, which
// announces them at once: nothing else may ever come to wake it.
TEST_F(SerialDriverPtyTest, BytesLeftByAReadAreAnnouncedAgain) {
  Open();
  ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR));
  device_.Send("ABCD");
  WaitForInput(4);
  char buffer[4] = {};
  std::uint32_t read = 0;
  OVERLAPPED overlapped;
  ASSERT_TRUE(driver_->ReadFile(handle_, buffer, 2, read, overlapped));
  ASSERT_EQ(std::string(buffer, read), "AB");

  auto wait = WaitInBackground();
  if (wait.wait_for(kDeadline) != std::future_status::ready) {
    driver_->SetCommMask(handle_, EV_RXCHAR);  // ends the wait, so the test can end
    FAIL() << "the bytes the read left were never announced again";
  }
  EXPECT_EQ(wait.get(), std::pair(true, EV_RXCHAR));
  ASSERT_TRUE(driver_->ReadFile(handle_, buffer, 2, read, overlapped));
  EXPECT_EQ(std::string(buffer, read), "CD");
}

TEST_F(SerialDriverPtyTest, DrainedOutputIsReportedOnceAfterAWrite) {
  Open();
  ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR | EV_TXEMPTY));
  std::uint32_t written = 0;
  OVERLAPPED overlapped;
  ASSERT_TRUE(driver_->WriteFile(handle_, "BL\r", 3, written, overlapped));
  ASSERT_EQ(device_.Receive(3), "BL\r");
  auto wait = WaitInBackground();
  ASSERT_EQ(wait.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(wait.get(), std::pair(true, EV_TXEMPTY));
  // Reported once: the next wake-up is the next received byte.
  wait = WaitInBackground();
  device_.Send("K");
  ASSERT_EQ(wait.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(wait.get(), std::pair(true, EV_RXCHAR));
}

// tests/support/out_queue_override.c, linked into this program.
extern "C" {
void nivra_test_force_out_queue(int count);
int nivra_test_await_out_queue_asks(long n, int timeout_ms);
}

// The output queue as a real port reports it while bytes are still going out; a
// pseudo-terminal's is always empty. Given back to the system at the end of the scope.
class ForcedOutQueue {
 public:
  explicit ForcedOutQueue(int count) { nivra_test_force_out_queue(count); }
  ~ForcedOutQueue() { nivra_test_force_out_queue(-1); }
  ForcedOutQueue(const ForcedOutQueue&) = delete;
  ForcedOutQueue& operator=(const ForcedOutQueue&) = delete;
  void Set(int count) { nivra_test_force_out_queue(count); }
  // True once the queue has been asked for `n` times in all, by the deadline.
  static bool AwaitAsks(long n) {
    return nivra_test_await_out_queue_asks(
               n, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 0;
  }
};

TEST_F(SerialDriverPtyTest, DrainedOutputIsReportedOnlyOnceTheQueueIsReallyEmpty) {
  Open();
  ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR | EV_TXEMPTY));
  ForcedOutQueue queue(100);
  std::uint32_t written = 0;
  OVERLAPPED overlapped;
  ASSERT_TRUE(driver_->WriteFile(handle_, "BL\r", 3, written, overlapped));
  ASSERT_EQ(device_.Receive(3), "BL\r");
  // What the end of a run polls before it closes the port: the bytes still queued.
  std::uint32_t errors = 0;
  COMSTAT status;
  ASSERT_TRUE(driver_->ClearCommError(handle_, errors, status));
  EXPECT_EQ(status.cbOutQue, 100u);

  auto wait = WaitInBackground();
  // The wait finds the queue full, and again when it should have drained: no event yet.
  ASSERT_TRUE(ForcedOutQueue::AwaitAsks(3)) << "the wait did not look at the queue again";
  EXPECT_NE(wait.wait_for(0s), std::future_status::ready)
      << "the output was reported drained while the queue still held bytes";

  queue.Set(0);
  ASSERT_EQ(wait.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(wait.get(), std::pair(true, EV_TXEMPTY));
  ASSERT_TRUE(driver_->ClearCommError(handle_, errors, status));
  EXPECT_EQ(status.cbOutQue, 0u);
}

TEST_F(SerialDriverPtyTest, WriteWakesAWaitThatWatchesTheOutputQueue) {
  Open();
  ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR | EV_TXEMPTY));
  auto wait = WaitInBackground();
  // Asleep with nothing to look at: no input, nothing written.
  ASSERT_TRUE(WaiterBlocked());
  std::uint32_t written = 0;
  OVERLAPPED overlapped;
  ASSERT_TRUE(driver_->WriteFile(handle_, "BL\r", 3, written, overlapped));
  if (wait.wait_for(kDeadline) != std::future_status::ready) {
    driver_->SetCommMask(handle_, EV_RXCHAR);  // ends the wait, so the test can end
    FAIL() << "the write did not wake the wait";
  }
  EXPECT_EQ(wait.get(), std::pair(true, EV_TXEMPTY));
  EXPECT_EQ(device_.Receive(3), "BL\r");
}

TEST_F(SerialDriverPtyTest, OutputQueueIsAskedForAgainOnlyAfterAWrite) {
  Open();
  ForcedOutQueue queue(0);
  std::uint32_t errors = 0;
  COMSTAT status;
  ASSERT_TRUE(driver_->ClearCommError(handle_, errors, status));
  EXPECT_EQ(status.cbOutQue, 0u);
  // Only a write can fill the queue again: until one runs, the line is not asked.
  queue.Set(100);
  ASSERT_TRUE(driver_->ClearCommError(handle_, errors, status));
  EXPECT_EQ(status.cbOutQue, 0u);

  std::uint32_t written = 0;
  OVERLAPPED overlapped;
  ASSERT_TRUE(driver_->WriteFile(handle_, "BL\r", 3, written, overlapped));
  ASSERT_EQ(device_.Receive(3), "BL\r");
  // After a write every look asks, as long as the queue holds bytes.
  for (int look = 0; look < 2; ++look) {
    ASSERT_TRUE(driver_->ClearCommError(handle_, errors, status));
    EXPECT_EQ(status.cbOutQue, 100u) << "look " << look;
  }
  queue.Set(0);
  ASSERT_TRUE(driver_->ClearCommError(handle_, errors, status));
  EXPECT_EQ(status.cbOutQue, 0u);
  queue.Set(100);
  ASSERT_TRUE(driver_->ClearCommError(handle_, errors, status));
  EXPECT_EQ(status.cbOutQue, 0u);
}

TEST_F(SerialDriverPtyTest, ChangingTheMaskEndsAPendingWaitWithAnEmptyWord) {
  Open();
  ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR));
  auto wait = WaitInBackground();
  // A change of mask ends only a wait that is already pending; ask until the wait has seen one.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (wait.wait_for(10ms) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR));
  }
  const auto [ok, word] = wait.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(word, 0u);
}

TEST_F(SerialDriverPtyTest, AnEmptyMaskEndsTheNextWaitAtOnce) {
  Open();
  ASSERT_TRUE(driver_->SetCommMask(handle_, 0));
  std::uint32_t word = 0xFFFF;
  EXPECT_FALSE(driver_->WaitCommEvent(handle_, word));
  EXPECT_EQ(word, 0u);
}

TEST_F(SerialDriverPtyTest, HangUpEndsTheWait) {
  Open();
  ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR));
  auto wait = WaitInBackground();
  device_.HangUp();
  ASSERT_EQ(wait.wait_for(kDeadline), std::future_status::ready);
  const auto [ok, word] = wait.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(word, 0u);
}

// tests/support/hangup_override.c, linked into this program.
extern "C" {
void nivra_test_hang_up_with_next_input(void);
int nivra_test_take_unreported_hang_up(void);
}

// A device that sends its last bytes and drops the line at once (a list's "End", then the
// hang-up): the wait that sees both announces the bytes, and only the next one reports the
// hang-up, so that nothing the device sent is lost.
TEST_F(SerialDriverPtyTest, BytesThatComeWithAHangUpAreAnnouncedBeforeIt) {
  Open();
  ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR));
  auto wait = WaitInBackground();
  // Asleep with nothing unread: the bytes can only reach it together with the hang-up.
  ASSERT_TRUE(WaiterBlocked());
  nivra_test_hang_up_with_next_input();
  device_.Send("End\r\n");
  ASSERT_EQ(wait.wait_for(kDeadline), std::future_status::ready);
  const bool unreported = nivra_test_take_unreported_hang_up() != 0;
  ASSERT_FALSE(unreported) << "the wait did not see the hang-up come with the bytes";
  EXPECT_EQ(wait.get(), std::pair(true, EV_RXCHAR)) << "the bytes before the hang-up were lost";
  char buffer[8] = {};
  std::uint32_t read = 0;
  OVERLAPPED overlapped;
  ASSERT_TRUE(driver_->ReadFile(handle_, buffer, sizeof buffer, read, overlapped));
  EXPECT_EQ(std::string(buffer, read), "End\r\n");

  device_.HangUp();
  auto next = WaitInBackground();
  ASSERT_EQ(next.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(next.get(), std::pair(false, std::uint32_t{0}));
}

TEST_F(SerialDriverPtyTest, ClosingTheHandleEndsTheWait) {
  Open();
  ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR));
  auto wait = WaitInBackground();
  auto close = InBackground([&] { return driver_->CloseHandle(handle_); }, "CloseHandle");
  ASSERT_EQ(close.wait_for(kDeadline), std::future_status::ready)
      << "CloseHandle did not end the wait";
  ASSERT_TRUE(close.get());
  ASSERT_EQ(wait.wait_for(kDeadline), std::future_status::ready);
  const auto result = wait.get();
  handle_ = kInvalidHandle;
  EXPECT_FALSE(result.first);
  EXPECT_EQ(result.second, 0u);
}

TEST_F(SerialDriverPtyTest, PortIsExclusiveUntilClosed) {
  Open();
  EXPECT_EQ(driver_->CreateFileA("COM1"), kInvalidHandle);
  auto other = MakeSerialDriver([this](const std::string&) { return device_.path(); });
  EXPECT_EQ(other->CreateFileA("COM1"), kInvalidHandle);

  ASSERT_TRUE(driver_->CloseHandle(handle_));
  handle_ = driver_->CreateFileA("COM1");
  EXPECT_NE(handle_, kInvalidHandle);
}

// A program that opens the device without looking at the lock is kept out too while the port is
// open, and gets in again once it is closed. Root ignores the tty's exclusive mode, so this runs
// as an ordinary user.
TEST_F(SerialDriverPtyTest, NoOtherOpenSucceedsWhileThePortIsOpen) {
  const testing::User user = testing::UnprivilegedUser();
  ASSERT_EQ(::chown(device_.path().c_str(), user.uid, user.gid), 0);
  const std::string path = device_.path();
  const auto unprivileged = [&path] {
    auto driver = MakeSerialDriver([&path](const std::string&) { return path; });
    const CommHandle handle = driver->CreateFileA("COM1");
    ASSERT_NE(handle, kInvalidHandle);
    const int other = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    EXPECT_EQ(other, -1) << "another program opened the port";
    EXPECT_EQ(error, EBUSY);
    if (other >= 0) ::close(other);
    ASSERT_TRUE(driver->CloseHandle(handle));
    const int again = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(again, 0) << "the port stayed exclusive after it was closed";
    if (again >= 0) ::close(again);
  };
  EXPECT_TRUE(testing::RunUnprivileged(unprivileged));
}

TEST_F(SerialDriverPtyTest, ClosedHandleIsRefused) {
  Open();
  const CommHandle closed = handle_;
  ASSERT_TRUE(driver_->CloseHandle(closed));
  handle_ = kInvalidHandle;
  EXPECT_FALSE(driver_->CloseHandle(closed));
  std::uint32_t written = 0;
  OVERLAPPED overlapped;
  EXPECT_FALSE(driver_->WriteFile(closed, "x", 1, written, overlapped));
  EXPECT_EQ(written, 0u);
}

TEST_F(SerialDriverPtyTest, LineSettingsReadBackAsSet) {
  Open();
  DCB dcb;
  ASSERT_TRUE(driver_->GetCommState(handle_, dcb));
  EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
  // A pseudo-terminal always keeps 8 data bits without parity, so only the other settings can
  // show here; the unit tests cover the rest of the mapping.
  dcb.BaudRate = 14400;  // no termios constant for it
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.Flags = 0x2017 | kDcbAbortOnError;
  dcb.XonLim = 1024;
  dcb.XoffLim = 1024;
  dcb.XonChar = 17;
  dcb.XoffChar = 19;
  dcb.EofChar = 0x1A;
  ASSERT_TRUE(driver_->SetCommState(handle_, dcb));
  DCB back;
  ASSERT_TRUE(driver_->GetCommState(handle_, back));
  EXPECT_EQ(back.BaudRate, 14400u);
  EXPECT_EQ(back.StopBits, TWOSTOPBITS);
  EXPECT_EQ(back.Flags, dcb.Flags);
  EXPECT_EQ(std::memcmp(&back, &dcb, sizeof(DCB)), 0);

  DCB refused = dcb;
  refused.ByteSize = 4;
  refused.BaudRate = 9600;
  EXPECT_FALSE(driver_->SetCommState(handle_, refused));
  ASSERT_TRUE(driver_->GetCommState(handle_, back));
  EXPECT_EQ(std::memcmp(&back, &dcb, sizeof(DCB)), 0);
}

TEST_F(SerialDriverPtyTest, PurgeDiscardsReceivedBytes) {
  Open();
  ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR));
  device_.Send("abc");
  WaitForInput(3);
  ASSERT_TRUE(driver_->PurgeComm(handle_, PURGE_RXABORT | PURGE_RXCLEAR));
  std::uint32_t errors = 0;
  COMSTAT status;
  ASSERT_TRUE(driver_->ClearCommError(handle_, errors, status));
  EXPECT_EQ(status.cbInQue, 0u);
  EXPECT_EQ(errors, 0u);
}

TEST_F(SerialDriverPtyTest, WriteThatCannotGoOutEndsAtItsTimeLimit) {
  Open();
  COMMTIMEOUTS t = ComponentTimeouts();
  t.WriteTotalTimeoutConstant = 50;
  ASSERT_TRUE(driver_->SetCommTimeouts(handle_, t));
  // The device reads nothing, so the terminal's buffers fill long before a MiB has gone.
  const std::string block(1 << 20, 'x');
  std::uint32_t written = 0;
  OVERLAPPED overlapped;
  EXPECT_TRUE(driver_->WriteFile(handle_, block.data(), static_cast<std::uint32_t>(block.size()),
                                 written, overlapped));
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, block.size());
}

TEST_F(SerialDriverPtyTest, ModemLinesAreHarmlesslyMissing) {
  Open();
  std::uint32_t status = 0;
  EXPECT_FALSE(driver_->GetCommModemStatus(handle_, status));
  EXPECT_FALSE(driver_->EscapeCommFunction(handle_, SETDTR));
  EXPECT_TRUE(driver_->SetupComm(handle_, 4096, 4096));
  // The port goes on working.
  std::uint32_t written = 0;
  OVERLAPPED overlapped;
  ASSERT_TRUE(driver_->WriteFile(handle_, "ok", 2, written, overlapped));
  EXPECT_EQ(device_.Receive(2), "ok");
}

// ---- read time-outs ----

struct ReadRule {
  const char* name;
  std::uint32_t interval, multiplier, constant;
  std::string before;  // sent before the read starts
  std::uint32_t count;
  std::string during;  // sent once the read is asleep; empty: the read must not sleep for good
  std::string expected;
};

class ReadTimeoutRules : public SerialDriverPtyTest,
                         public ::testing::WithParamInterface<ReadRule> {};

TEST_P(ReadTimeoutRules, DeliverWhatTheRuleAllows) {
  const ReadRule& r = GetParam();
  Open();
  COMMTIMEOUTS t = ComponentTimeouts();
  t.ReadIntervalTimeout = r.interval;
  t.ReadTotalTimeoutMultiplier = r.multiplier;
  t.ReadTotalTimeoutConstant = r.constant;
  ASSERT_TRUE(driver_->SetCommTimeouts(handle_, t));
  ASSERT_TRUE(driver_->SetCommMask(handle_, EV_RXCHAR));
  if (!r.before.empty()) {
    device_.Send(r.before);
    WaitForInput(static_cast<std::uint32_t>(r.before.size()));
  }
  std::promise<pid_t> tid;
  auto reader_started = tid.get_future();
  auto read = InBackground(
      [&, tid = std::move(tid)]() mutable {
        tid.set_value(CurrentThreadId());
        std::string buffer(r.count, '\0');
        std::uint32_t got = 0;
        OVERLAPPED overlapped;
        const bool ok = driver_->ReadFile(handle_, buffer.data(), r.count, got, overlapped);
        buffer.resize(got);
        return std::pair{ok, buffer};
      },
      "ReadFile");
  const pid_t reader = reader_started.get();
  if (!r.during.empty()) {
    ASSERT_TRUE(WaitUntilBlockedInPoll(reader)) << "the read did not wait";
    ASSERT_EQ(read.wait_for(0s), std::future_status::timeout);
    device_.Send(r.during);
  }
  ASSERT_EQ(read.wait_for(kDeadline), std::future_status::ready);
  const auto [ok, bytes] = read.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(bytes, r.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ReadTimeoutRules,
    ::testing::Values(
        // Interval MAXDWORD, totals 0: what is there, at once.
        ReadRule{"WhatIsThere", MAXDWORD, 0, 0, "ab", 5, "", "ab"},
        ReadRule{"NothingThere", MAXDWORD, 0, 0, "", 5, "", ""},
        // The component's rule: the same, the constant never comes into play.
        ReadRule{"ComponentRule", MAXDWORD, 0, 1000, "abc", 3, "", "abc"},
        // Interval and multiplier MAXDWORD: waits for the first byte, then returns.
        ReadRule{"AnyBytesWaitsForTheFirst", MAXDWORD, MAXDWORD, 10000, "", 5, "xy", "xy"},
        ReadRule{"AnyBytesThere", MAXDWORD, MAXDWORD, 10000, "ab", 5, "", "ab"},
        // A total limit ends a read that is still short.
        ReadRule{"TotalLimit", 0, 0, 30, "ab", 5, "", "ab"},
        // A gap longer than the interval after the first byte ends it.
        ReadRule{"IntervalLimit", 20, 0, 0, "ab", 5, "", "ab"},
        // No limits: the whole count.
        ReadRule{"NoLimits", 0, 0, 0, "ab", 4, "cd", "abcd"},
        // Limits too large to add to the clock mean no limit, not an expired one.
        ReadRule{"HugeMultiplier", 0, MAXDWORD, 0, "ab", 4, "cd", "abcd"},
        ReadRule{"HugeMultiplierAndConstant", 0, MAXDWORD, MAXDWORD, "ab", 4, "cd", "abcd"},
        // A handler's largest count: no total limit, the gap after the bytes ends it.
        ReadRule{"HugeMultiplierLargestCount", 20, MAXDWORD, 0, "", 65535, "cd", "cd"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- closing the handle under a transfer ----

struct BlockedTransfer {
  const char* name;
  bool write;
};

class CloseUnderATransfer : public SerialDriverPtyTest,
                            public ::testing::WithParamInterface<BlockedTransfer> {};

TEST_P(CloseUnderATransfer, EndsIt) {
  Open();
  // Limits beyond the clock's range: without the close the transfer would wait for good.
  COMMTIMEOUTS t;
  t.ReadTotalTimeoutMultiplier = MAXDWORD;
  t.ReadTotalTimeoutConstant = MAXDWORD;
  t.WriteTotalTimeoutMultiplier = MAXDWORD;
  t.WriteTotalTimeoutConstant = MAXDWORD;
  ASSERT_TRUE(driver_->SetCommTimeouts(handle_, t));
  std::promise<pid_t> tid;
  auto started = tid.get_future();
  auto transfer = InBackground(
      [&, tid = std::move(tid)]() mutable {
        tid.set_value(CurrentThreadId());
        // The device reads nothing, so the terminal's buffers fill long before a MiB has gone.
        std::string buffer(1 << 20, 'x');
        std::uint32_t done = 0;
        OVERLAPPED overlapped;
        const bool ok =
            GetParam().write
                ? driver_->WriteFile(handle_, buffer.data(),
                                     static_cast<std::uint32_t>(buffer.size()), done, overlapped)
                : driver_->ReadFile(handle_, buffer.data(), 4, done, overlapped);
        return std::pair{ok, driver_->GetLastError()};
      },
      GetParam().write ? "the blocked WriteFile" : "the blocked ReadFile");
  ASSERT_TRUE(WaitUntilBlockedInPoll(started.get()));
  ASSERT_EQ(transfer.wait_for(0s), std::future_status::timeout);
  // CloseHandle waits for the transfer to leave the driver: a close that does not end it hangs.
  auto close = InBackground([&] { return driver_->CloseHandle(handle_); }, "CloseHandle");
  ASSERT_EQ(close.wait_for(kDeadline), std::future_status::ready)
      << "CloseHandle did not end the blocked transfer";
  ASSERT_TRUE(close.get());
  handle_ = kInvalidHandle;
  ASSERT_EQ(transfer.wait_for(kDeadline), std::future_status::ready);
  // ERROR_OPERATION_ABORTED
  EXPECT_EQ(transfer.get(), std::pair(false, std::uint32_t{995}));
}

INSTANTIATE_TEST_SUITE_P(Transfers, CloseUnderATransfer,
                         ::testing::Values(BlockedTransfer{"Write", true},
                                           BlockedTransfer{"Read", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadDevice {
  std::string name;
  std::string path;
};

class SerialDriverOpenFailureTest : public ::testing::TestWithParam<BadDevice> {};

TEST_P(SerialDriverOpenFailureTest, OpenFails) {
  const std::string path = GetParam().path;
  auto driver = MakeSerialDriver([&](const std::string&) { return path; });
  EXPECT_EQ(driver->CreateFileA("COM3"), kInvalidHandle);
  EXPECT_NE(driver->GetLastError(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, SerialDriverOpenFailureTest,
                         ::testing::Values(BadDevice{"Missing", "/dev/nivra-no-such-tty"},
                                           BadDevice{"NotATerminal", "/dev/null"},
                                           BadDevice{"NotResolved", ""}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nivra::platform
