// Closing and destroying the port component while its watcher is inside a handler, from the
// handler itself and from the other thread, and a Close whose watcher does not end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/comm_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/steady_test_clock.hpp"

namespace nivra {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using fake::FakeSerialDriver;
using testing::kDeadline;
using testing::ManualClock;
using testing::Notes;
using testing::SteadyTestClock;

// How the main thread ends the component while a handler is closing it.
enum class MainEnds { kClose, kDestroy };

class CloseFromBothThreads : public ::testing::TestWithParam<MainEnds> {
 protected:
  FakeSerialDriver driver;
  SteadyTestClock clock;
  Notes notes;
};

TEST_P(CloseFromBothThreads, MainReturnsOnlyOnceTheHandlerHasClosedThePort) {
  auto comm = std::make_unique<TComm>(driver, nullptr, clock);
  comm->SetOnCommReceive([this](TComm& sender, std::uint16_t) {
    sender.Close();
    notes.Add("handler done");
  });
  driver.SetInQueue(1);
  comm->Open();
  // The handler's Close stops in its closing steps, with the port still open.
  driver.HoldCalls("EscapeCommFunction(100,CLRDTR)");
  driver.PushEvent(EV_RXCHAR);
  ASSERT_TRUE(driver.WaitForCalls("EscapeCommFunction(100,CLRDTR)", 1, kDeadline));

  // Waits of Close on the component's clock are its only long waits here.
  clock.SetLongWait(std::chrono::milliseconds(100));
  auto main_side = std::async(std::launch::async, [&] {
    if (GetParam() == MainEnds::kClose) {
      comm->Close();
    } else {
      comm.reset();
    }
    // What the main thread may rely on the moment its call has returned.
    return std::pair{driver.Count("CloseHandle(100)"), notes.Lines().size()};
  });
  // Released before the main side is waited for, also when the test fails half way.
  struct Release {
    FakeSerialDriver& driver;
    ~Release() { driver.ReleaseCalls(); }
  } release{driver};
  // The main thread's call waits for the handler's Close instead of returning at once.
  ASSERT_TRUE(clock.AwaitLongWaits(1)) << "the main thread did not wait";
  driver.ReleaseCalls();
  ASSERT_EQ(main_side.wait_for(kDeadline), std::future_status::ready);
  const auto [closed_handles, handler_lines] = main_side.get();
  EXPECT_EQ(closed_handles, 1);
  if (GetParam() == MainEnds::kDestroy) {
    // The destructor waited for the handler in progress.
    EXPECT_EQ(handler_lines, 1u);
  } else {
    EXPECT_FALSE(comm->IsOpen());
  }
  EXPECT_EQ(driver.OpenHandles(), 0);
  EXPECT_EQ(driver.OpenEvents(), 0);
  EXPECT_FALSE(driver.UsedClosedHandle());
  // The port can be opened again at once: nothing is left half closed.
  if (comm) {
    comm->Open();
    EXPECT_TRUE(comm->IsOpen());
    EXPECT_EQ(driver.OpenHandles(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseFromBothThreads,
                         ::testing::Values(MainEnds::kClose, MainEnds::kDestroy),
                         [](const auto& info) {
                           return info.param == MainEnds::kClose ? "Close" : "Destroy";
                         });

// A handler that closes the port, and one that closes and reopens it, while the main thread
// closes it: the handler's Close does not wait for itself, and the main thread's Close ends the
// port it began to close, not the one the handler opened since.
struct HandlerCloseCase {
  const char* name;
  bool reopen;
};

class HandlerClosesWhileMainCloses : public ::testing::TestWithParam<HandlerCloseCase> {};

TEST_P(HandlerClosesWhileMainCloses, NeitherWaitsForItselfAndOnlyTheOldPortIsClosed) {
  const bool reopen = GetParam().reopen;
  FakeSerialDriver driver;
  Notes notes;
  TComm comm(driver, nullptr);
  std::promise<void> main_closing;
  auto main_closing_seen = main_closing.get_future();
  comm.SetOnCommReceive([&](TComm& sender, std::uint16_t) {
    notes.Add("inside");
    // The main thread's Close has cleared the event mask and now waits for this watcher.
    main_closing_seen.wait();
    sender.Close();
    if (reopen) sender.Open();
    notes.Add(sender.IsOpen() ? "open" : "closed");
  });
  driver.SetInQueue(1);
  comm.Open();
  driver.PushEvent(EV_RXCHAR);
  ASSERT_TRUE(notes.WaitFor(1));
  auto closer = std::async(std::launch::async, [&] { comm.Close(); });
  // Open's empty event mask was the first, Close's is the second.
  ASSERT_TRUE(driver.WaitForCalls("SetCommMask(100,0x0)", 2, kDeadline));
  main_closing.set_value();
  ASSERT_EQ(closer.wait_for(kDeadline), std::future_status::ready);
  closer.get();
  EXPECT_EQ(notes.Lines(), (std::vector<std::string>{"inside", reopen ? "open" : "closed"}));
  EXPECT_EQ(driver.Count("CloseHandle(100)"), 1);
  EXPECT_FALSE(driver.UsedClosedHandle());
  EXPECT_EQ(driver.Count("CloseHandle(101)"), 0) << "the reopened port was closed as well";
  EXPECT_EQ(comm.IsOpen(), reopen);
  comm.Close();
  EXPECT_EQ(driver.OpenHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, HandlerClosesWhileMainCloses,
                         ::testing::Values(HandlerCloseCase{"ClosesOnly", false},
                                           HandlerCloseCase{"ClosesAndReopens", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a handler that closed and reopened the port, the notification that ran it leaves the
// new port alone: its look at the line errors belongs to the port it was raised for.
TEST(CloseFromBothThreads, NotificationDoesNotTouchThePortItsHandlerReopened) {
  FakeSerialDriver driver;
  Notes notes;
  TComm comm(driver, nullptr);
  int looks_after_reopen = -1;  // written by the watcher, read after it has been joined
  comm.SetOnCommReceive([&](TComm& sender, std::uint16_t) {
    sender.Close();
    sender.Open();
    looks_after_reopen = driver.Count("ClearCommError(101)");
    notes.Add("reopened");
  });
  driver.SetInQueue(1);
  comm.Open();
  driver.PushEvent(EV_RXCHAR);
  ASSERT_TRUE(notes.WaitFor(1));
  // Joins the handler's watcher too; Close itself looks at no queue.
  comm.Close();
  EXPECT_EQ(driver.Count("ClearCommError(101)"), looks_after_reopen);
  EXPECT_FALSE(driver.UsedClosedHandle());
}

// ---- destroyed by its own handler ----

struct OwnHandlerCase {
  const char* name;
  bool then_throw;
};

class DestroyedByItsOwnHandler : public ::testing::TestWithParam<OwnHandlerCase> {};

TEST_P(DestroyedByItsOwnHandler, WatcherTouchesNothingOfItAfterwards) {
  // The driver outlives the watcher thread, which runs out on its own: never destroyed, so the
  // thread may still be leaving it while the process exits.
  static FakeSerialDriver& driver = *new FakeSerialDriver;
  Notes notes;
  Notes reported;
  auto comm = std::make_unique<TComm>(driver, [&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.Add(e.what());
    }
  });
  // Taken by value: once the note is added the test may end while the handler still runs.
  const bool then_throw = GetParam().then_throw;
  comm->SetOnCommReceive([&comm, &notes, then_throw](TComm&, std::uint16_t) {
    comm.reset();
    notes.Add("destroyed");
    if (then_throw) throw std::runtime_error("after the end");
  });
  driver.SetInQueue(1);
  comm->Open();
  ASSERT_TRUE(driver.WaitForWaiters(1, kDeadline));
  const int waits = driver.Count("WaitCommEvent");
  driver.PushEvent(EV_RXCHAR);
  ASSERT_TRUE(notes.WaitFor(1));
  if (GetParam().then_throw) {
    // Reported all the same, without the component.
    ASSERT_TRUE(reported.WaitFor(1));
    EXPECT_EQ(reported.Lines()[0], "after the end");
  }
  EXPECT_EQ(driver.OpenHandles(), 0);
  EXPECT_EQ(driver.OpenEvents(), 0);
  // The port was closed under the handler; the watcher does not wait again.
  EXPECT_TRUE(driver.WaitForWaitingThreadsToEnd(kDeadline));
  EXPECT_EQ(driver.Count("WaitCommEvent"), waits);
  EXPECT_FALSE(driver.UsedClosedHandle());
}

INSTANTIATE_TEST_SUITE_P(Ways, DestroyedByItsOwnHandler,
                         ::testing::Values(OwnHandlerCase{"Returns", false},
                                           OwnHandlerCase{"ThenThrows", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a watcher that does not end ----

TEST(CloseWithALostDevice, GivesUpRepeatingTheMaskAndClosesThePort) {
  static FakeSerialDriver& driver = *new FakeSerialDriver;
  ManualClock clock;
  TComm comm(driver, nullptr, clock);
  comm.Open();
  ASSERT_TRUE(driver.WaitForWaiters(1, kDeadline));
  driver.ClearCalls();
  // The adapter is gone: a mask change neither succeeds nor wakes the wait.
  driver.FailMaskChanges(true);
  comm.Close();
  EXPECT_FALSE(comm.IsOpen());
  // The first try and 19 more, 100 ms apart on the component's clock.
  EXPECT_EQ(driver.Count("SetCommMask"), 20);
  EXPECT_GE(clock.waited_ms(), 1900u);
  EXPECT_EQ(driver.Count("CloseHandle"), 1);
  // Closing the handle ended the wait.
  EXPECT_TRUE(driver.WaitForNoWaiters(kDeadline));
  driver.FailMaskChanges(false);
}

TEST(CloseWithALostDevice, LeavesAWaitThatOutlivesTheHandleBehind) {
  // Never destroyed: the watcher that was let go outlives the test.
  static FakeSerialDriver& driver = *new FakeSerialDriver;
  ManualClock clock;
  driver.KeepWaitsAcrossClose(true);
  {
    TComm comm(driver, nullptr, clock);
    comm.Open();
    ASSERT_TRUE(driver.WaitForWaiters(1, kDeadline));
    driver.FailMaskChanges(true);
    comm.Close();
    EXPECT_FALSE(comm.IsOpen());
    EXPECT_EQ(driver.OpenHandles(), 0);
    EXPECT_EQ(driver.Waiters(), 1);
  }
  // The wait ends at last; the watcher leaves without a look at the component that is gone.
  const int calls = static_cast<int>(driver.Calls().size());
  driver.FailWaits(true);
  EXPECT_TRUE(driver.WaitForWaitingThreadsToEnd(kDeadline));
  EXPECT_EQ(static_cast<int>(driver.Calls().size()), calls);
  driver.FailWaits(false);
  driver.FailMaskChanges(false);
  driver.KeepWaitsAcrossClose(false);
}

}  // namespace
}  // namespace nivra
