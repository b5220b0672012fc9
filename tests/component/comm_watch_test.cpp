// The watcher thread: which notification each event word gives, the values handed to the
// handlers, errors inside handlers, and ending the watcher with Close.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/comm_fixture.hpp"

namespace nivra {
namespace {

using namespace platform;
using testing::CommFixture;
using testing::kDeadline;

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

class CommWatch : public CommFixture, public ::testing::Test {
 protected:
  void AllHandlers() {
    comm.SetOnCommReceive(
        [this](TComm&, std::uint16_t size) { notes.Add("receive " + std::to_string(size)); });
    comm.SetOnCommTransmit(
        [this](TComm&, std::uint16_t size) { notes.Add("transmit " + std::to_string(size)); });
    comm.SetOnCommEvent(
        [this](TComm&, TCommEventMask set) { notes.Add("event " + Hex(set.Bits())); });
  }
  // Waits until the watcher has finished with the word before and waits again.
  void WaitForWait(int nth) { ASSERT_TRUE(driver.WaitForCalls("WaitCommEvent", nth, kDeadline)); }
};

struct DispatchCase {
  const char* name;
  std::uint32_t word;
  const char* expected;
};

class Dispatch : public CommWatch, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, OneNotificationPerWakeUp) {
  AllHandlers();
  driver.SetInQueue(5);
  driver.SetOutQueue({}, 7);
  comm.Open();
  driver.PushEvent(GetParam().word);
  WaitForWait(2);
  EXPECT_EQ(notes.Lines(), std::vector<std::string>{GetParam().expected});
}

INSTANTIATE_TEST_SUITE_P(
    Words, Dispatch,
    ::testing::Values(DispatchCase{"Rxchar", EV_RXCHAR, "receive 5"},
                      DispatchCase{"RxcharWinsOverTxempty", EV_RXCHAR | EV_TXEMPTY, "receive 5"},
                      DispatchCase{"RxcharWinsOverCts", EV_RXCHAR | EV_CTS, "receive 5"},
                      DispatchCase{"Txempty", EV_TXEMPTY, "transmit 7"},
                      DispatchCase{"TxemptyWinsOverRing", EV_TXEMPTY | EV_RING, "transmit 7"},
                      DispatchCase{"CtsDsr", EV_CTS | EV_DSR, "event 0x18"},
                      DispatchCase{"PerrAlone", EV_PERR, "event 0x0"},
                      DispatchCase{"HighBitsAlone", 0x0400, "event 0x0"},
                      DispatchCase{"EveryOtherEvent",
                                   EV_RXFLAG | EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR |
                                       EV_RING | EV_PERR,
                                   // evRxflag, evCts, evDsr, evRlsd, evBreak, evErr, evRing
                                   "event 0x1FA"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
  const char* name;
  std::uint32_t in_queue;
  const char* expected;  // nullptr: no call
};

class ReceiveSizes : public CommWatch, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ReceiveSizes, CountArrivesAsItsLow16Bits) {
  AllHandlers();
  driver.SetInQueue(GetParam().in_queue);
  comm.Open();
  ASSERT_TRUE(driver.WaitForWaiters(1, kDeadline));
  driver.ClearCalls();
  driver.PushEvent(EV_RXCHAR);
  WaitForWait(1);
  const auto lines = notes.Lines();
  if (GetParam().expected) {
    EXPECT_EQ(lines, std::vector<std::string>{GetParam().expected});
  } else {
    EXPECT_TRUE(lines.empty());
  }
  // Looked at before the handler and cleared again after it, called or not.
  EXPECT_EQ(driver.Count("ClearCommError(100)"), 2);
}

INSTANTIATE_TEST_SUITE_P(Counts, ReceiveSizes,
                         ::testing::Values(SizeCase{"One", 1, "receive 1"},
                                           SizeCase{"Largest", 65535, "receive 65535"},
                                           SizeCase{"Wraps", 65536 + 7, "receive 7"},
                                           SizeCase{"Zero", 0, nullptr},
                                           SizeCase{"NegativeAsSigned", 0x80000000u, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommWatch, EmptyOutputQueueIsAnnouncedWithZero) {
  AllHandlers();
  comm.Open();
  driver.PushEvent(EV_TXEMPTY);
  ASSERT_TRUE(notes.WaitFor(1));
  EXPECT_EQ(notes.Lines(), std::vector<std::string>{"transmit 0"});
}

TEST_F(CommWatch, WithoutHandlersNothingIsReadOrCleared) {
  driver.SetInQueue(5);
  comm.Open();
  for (std::uint32_t word : {EV_RXCHAR, EV_TXEMPTY, EV_CTS}) driver.PushEvent(word);
  WaitForWait(4);
  EXPECT_EQ(driver.Count("ClearCommError"), 0);
  EXPECT_EQ(driver.Count("ReadFile"), 0);
}

TEST_F(CommWatch, ReceiveHandlerReadsTheAnnouncedBytes) {
  comm.SetOnCommReceive([this](TComm& sender, std::uint16_t size) {
    std::string bytes(size, '\0');
    bytes.resize(static_cast<std::size_t>(sender.Read(bytes.data(), size)));
    notes.Add(bytes);
  });
  comm.Open();
  driver.SetReceived("Connect\r\n");
  driver.SetInQueue(9);
  driver.PushEvent(EV_RXCHAR);
  ASSERT_TRUE(notes.WaitFor(1));
  EXPECT_EQ(notes.Lines()[0], "Connect\r\n");
}

// ---- what one received chunk costs the driver ----

struct ChunkCallsCase {
  const char* name;
  std::uint32_t in_queue;  // the count the look finds
  std::uint32_t asked;     // what the handler asks for: the announced size
};

class ChunkCalls : public CommWatch, public ::testing::WithParamInterface<ChunkCallsCase> {};

// A handler that reads what it was told of, as the program's does, costs the driver one look
// before it (the count, line errors cleared), its read, and one look after it: the read does
// not clear the line errors a second time.
TEST_P(ChunkCalls, OneLookOneReadOneClearPerChunk) {
  const auto& c = GetParam();
  comm.SetOnCommReceive([this](TComm& sender, std::uint16_t size) {
    std::string bytes(size, '\0');
    bytes.resize(static_cast<std::size_t>(sender.Read(bytes.data(), size)));
    notes.Add(bytes);
  });
  comm.Open();
  ASSERT_TRUE(driver.WaitForWaiters(1, kDeadline));
  driver.SetReceived(std::string(c.asked, 'x'));
  driver.SetInQueue(c.in_queue);
  driver.ClearCalls();
  for (int chunk = 1; chunk <= 3; ++chunk) {
    driver.PushEvent(EV_RXCHAR);
    WaitForWait(chunk);
    if (chunk < 3) driver.SetReceived(std::string(c.asked, 'x'));
  }
  const std::string read = "ReadFile(100," + std::to_string(c.asked) + ")";
  std::vector<std::string> expected;
  for (int chunk = 1; chunk <= 3; ++chunk) {
    expected.insert(expected.end(),
                    {"ClearCommError(100)", read, "ClearCommError(100)", "WaitCommEvent(100)"});
  }
  EXPECT_EQ(driver.Calls(), expected);
  ASSERT_EQ(notes.Lines().size(), 3u);
  EXPECT_EQ(notes.Lines()[2], std::string(c.asked, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkCalls,
                         ::testing::Values(ChunkCallsCase{"OneByte", 1, 1},
                                           ChunkCallsCase{"ShortReply", 9, 9},
                                           ChunkCallsCase{"OverRecvBuffer", 300, 300},
                                           ChunkCallsCase{"InQueueSize", 4096, 4096},
                                           ChunkCallsCase{"Largest", 65535, 65535},
                                           ChunkCallsCase{"Wraps", 65536 + 7, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the handler's first read rides on the notification's look; a second read, a read on
// another thread and a read after the handler reopened the port each clear the errors first.
TEST_F(CommWatch, OnlyTheFirstReadInAHandlerSkipsItsLook) {
  comm.SetOnCommReceive([this](TComm& sender, std::uint16_t) {
    char byte = 0;
    sender.Read(&byte, 1);
    notes.Add("first " + std::to_string(driver.Count("ClearCommError")));
    sender.Read(&byte, 1);
    notes.Add("second " + std::to_string(driver.Count("ClearCommError")));
    sender.Close();
    sender.Open();
    sender.Read(&byte, 1);
    notes.Add("reopened " + std::to_string(driver.Count("ClearCommError(101)")));
  });
  comm.Open();
  ASSERT_TRUE(driver.WaitForWaiters(1, kDeadline));
  driver.SetReceived("abc");
  driver.SetInQueue(3);
  driver.ClearCalls();
  driver.PushEvent(EV_RXCHAR);
  ASSERT_TRUE(notes.WaitFor(3));
  EXPECT_EQ(notes.Lines(), (std::vector<std::string>{"first 1", "second 2", "reopened 1"}));
  comm.Close();
  // Outside a handler every read clears first.
  comm.Open();
  driver.SetReceived("d");
  driver.ClearCalls();
  char byte = 0;
  EXPECT_EQ(comm.Read(&byte, 1), 1);
  EXPECT_EQ(driver.CallsWithoutWaits(),
            (std::vector<std::string>{"ClearCommError(102)", "ReadFile(102,1)"}));
}

TEST_F(CommWatch, ErrorInAHandlerIsReportedAndTheWatcherGoesOn) {
  comm.SetOnCommReceive([this](TComm& sender, std::uint16_t size) {
    std::string bytes(size, '\0');
    bytes.resize(static_cast<std::size_t>(sender.Read(bytes.data(), size)));
    notes.Add(bytes);
  });
  comm.SetOnCommEvent([](TComm&, TCommEventMask) { throw std::runtime_error("line event"); });
  comm.Open();
  driver.SetInQueue(2);
  driver.SetReceived("OK");
  driver.ScriptRead({platform::fake::FakeSerialDriver::Outcome::kFails, 31, 0, false, CE_RXOVER});
  driver.PushEvent(EV_RXCHAR);
  ASSERT_TRUE(reported.WaitFor(1));
  driver.PushEvent(EV_CTS);
  ASSERT_TRUE(reported.WaitFor(2));
  EXPECT_EQ(reported.Lines(), (std::vector<std::string>{
                                  "入出力エラー ErrorCode = 1 SystemError = 31", "line event"}));

  driver.ScriptRead({});
  driver.PushEvent(EV_RXCHAR);
  ASSERT_TRUE(notes.WaitFor(1));
  EXPECT_EQ(notes.Lines()[0], "OK");
}

// ---- ending the watcher ----

struct HandlerClose {
  const char* name;
  bool reopen;
};

class CloseInHandler : public CommWatch, public ::testing::WithParamInterface<HandlerClose> {};

TEST_P(CloseInHandler, DoesNotDeadlockAndLeavesNothingBehind) {
  int calls = 0;  // only the watcher thread touches it
  comm.SetOnCommReceive([&](TComm& sender, std::uint16_t) {
    if (++calls == 1) {
      sender.Close();
      if (GetParam().reopen) sender.Open();
    }
    notes.Add(sender.IsOpen() ? "open" : "closed");
  });
  driver.SetInQueue(1);
  comm.Open();
  driver.PushEvent(EV_RXCHAR);
  ASSERT_TRUE(notes.WaitFor(1));
  EXPECT_EQ(notes.Lines()[0], GetParam().reopen ? "open" : "closed");

  // A new watcher of this thread's Open, or none.
  comm.Open();
  ASSERT_TRUE(driver.WaitForWaiters(1, kDeadline));
  driver.PushEvent(EV_RXCHAR);
  ASSERT_TRUE(notes.WaitFor(2));
  comm.Close();
  EXPECT_EQ(driver.Waiters(), 0);
  EXPECT_EQ(driver.OpenHandles(), 0);
  EXPECT_EQ(driver.OpenEvents(), 0);
  EXPECT_FALSE(driver.UsedClosedHandle());
  EXPECT_EQ(notes.Lines().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseInHandler,
                         ::testing::Values(HandlerClose{"Close", false},
                                           HandlerClose{"CloseAndReopen", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The wait ends with an event after Close has begun (a driver that wakes the wait with what
// came rather than with the mask change): no handler runs for it.
TEST_F(CommWatch, EventThatEndsTheWaitAfterCloseBeganIsNotAnnounced) {
  AllHandlers();
  driver.SetInQueue(1);
  comm.Open();
  ASSERT_TRUE(driver.WaitForWaiters(1, kDeadline));
  // The mask change neither succeeds nor wakes the wait; the event does.
  driver.FailMaskChanges(true);
  std::thread closer([&] { comm.Close(); });
  ASSERT_TRUE(driver.WaitForCalls("SetCommMask(100,0x0)", 2, kDeadline));
  driver.PushEvent(EV_RXCHAR);
  closer.join();
  driver.FailMaskChanges(false);
  EXPECT_EQ(notes.Lines(), std::vector<std::string>{});
  EXPECT_EQ(driver.Count("ReadFile"), 0);
  EXPECT_EQ(driver.Waiters(), 0);
}

TEST_F(CommWatch, CloseWaitsForARunningNotificationAndStartsNoOther) {
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_open = false;
  comm.SetOnCommReceive([&](TComm& sender, std::uint16_t size) {
    char buffer[4];
    sender.Read(buffer, size);
    notes.Add("inside");
    std::unique_lock lock(gate_mutex);
    gate_changed.wait_for(lock, kDeadline, [&] { return gate_open; });
  });
  driver.SetInQueue(1);
  driver.SetReceived("a");
  comm.Open();
  driver.PushEvent(EV_RXCHAR);
  ASSERT_TRUE(notes.WaitFor(1));

  std::thread closer([&] { comm.Close(); });
  // Open's event mask was the first empty mask, Close's is the second.
  ASSERT_TRUE(driver.WaitForCalls("SetCommMask(100,0x0)", 2, kDeadline));
  EXPECT_EQ(driver.Count("CloseHandle"), 0);
  driver.PushEvent(EV_RXCHAR);
  {
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_changed.notify_all();
  closer.join();

  EXPECT_EQ(notes.Lines().size(), 1u);
  EXPECT_EQ(driver.Count("CloseHandle(100)"), 1);
  EXPECT_EQ(driver.Count("ReadFile"), 1);
  EXPECT_FALSE(driver.UsedClosedHandle());
  EXPECT_EQ(driver.Waiters(), 0);
}

}  // namespace
}  // namespace nivra

namespace nivra {
namespace {

TEST(CommWatchReporter, ThatThrowsItselfDoesNotEndTheWatcher) {
  platform::fake::FakeSerialDriver driver;
  testing::Notes reported;
  TComm comm(driver, [&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.Add(e.what());
    }
    throw std::runtime_error("the reporter fails too");
  });
  int calls = 0;  // only the watcher thread touches it
  comm.SetOnCommEvent([&](TComm&, TCommEventMask) {
    throw std::runtime_error("handler " + std::to_string(++calls));
  });
  comm.Open();
  driver.PushEvent(platform::EV_CTS);
  ASSERT_TRUE(reported.WaitFor(1));
  // Still watching: the next event is dispatched and reported as well.
  driver.PushEvent(platform::EV_DSR);
  ASSERT_TRUE(reported.WaitFor(2));
  EXPECT_EQ(reported.Lines(), (std::vector<std::string>{"handler 1", "handler 2"}));
  comm.Close();
  EXPECT_EQ(driver.Waiters(), 0);
}

}  // namespace
}  // namespace nivra
