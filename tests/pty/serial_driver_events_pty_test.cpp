// The POSIX serial driver's imitated event waits on a pseudo-terminal: received bytes, the
// drained output queue, mask changes, a hang-up and a close end the wait as they should.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <utility>

#include "pty/serial_driver_pty.hpp"

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;
using testing::InBackground;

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

}  // namespace
}  // namespace nivra::platform
