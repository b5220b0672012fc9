// The component against a driver that misbehaves the way real ports do: transfers from two
// threads at once, line errors that make every call fail, settings the port refuses, and the
// system's own error codes behind a failed transfer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "comm/comm_watch.hpp"
#include "support/comm_fixture.hpp"

namespace nivra {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeSerialDriver;
using testing::CommFixture;
using testing::kDeadline;
using Outcome = FakeSerialDriver::Outcome;
using namespace platform;

// ---- one transfer per direction at a time ----

struct Direction {
  const char* name;
  const char* call;  // the driver call that starts a transfer
  std::function<void(TComm&)> transfer;
  std::function<void(FakeSerialDriver&, FakeSerialDriver::Transfer)> script;
};

void PrintTo(const Direction& d, std::ostream* os) { *os << d.name; }

void ReadSome(TComm& comm) {
  char buffer[4];
  comm.Read(buffer, sizeof buffer);
}
void WriteSome(TComm& comm) { comm.Write("abcd", 4); }

class OneTransferPerDirection : public CommFixture, public ::testing::TestWithParam<Direction> {};

// A handler and the main thread may transfer at once; the second transfer of a direction must
// wait until the first has been collected, or the driver would reset a record still pending.
TEST_P(OneTransferPerDirection, SecondWaitsUntilTheFirstIsCollected) {
  const Direction& d = GetParam();
  comm.Open();
  driver.SetReceived("abcdabcd");
  FakeSerialDriver::Transfer held;
  held.outcome = Outcome::kPending;
  held.hold = true;
  d.script(driver, held);

  auto first = std::async(std::launch::async, [&] { d.transfer(comm); });
  ASSERT_TRUE(driver.WaitForHeld(1, kDeadline));
  auto second = std::async(std::launch::async, [&] { d.transfer(comm); });
  // Without the lock the second call reaches the driver at once; with it, never while the
  // first is held. A missed call here can only let a broken build pass, never fail a sound one.
  EXPECT_FALSE(driver.WaitForCalls(d.call, 2, 200ms));
  EXPECT_FALSE(driver.ReusedPendingRecord());

  driver.ReleaseHeld();
  ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
  // The second transfer is held in its turn; release it too.
  ASSERT_TRUE(driver.WaitForHeld(1, kDeadline));
  driver.ReleaseHeld();
  ASSERT_EQ(second.wait_for(kDeadline), std::future_status::ready);
  first.get();
  second.get();
  EXPECT_EQ(driver.Count(d.call), 2);
  EXPECT_FALSE(driver.ReusedPendingRecord());
}

INSTANTIATE_TEST_SUITE_P(
    Directions, OneTransferPerDirection,
    ::testing::Values(Direction{"Reads", "ReadFile", ReadSome,
                                [](FakeSerialDriver& f, auto t) { f.ScriptRead(t); }},
                      Direction{"Writes", "WriteFile", WriteSome,
                                [](FakeSerialDriver& f, auto t) { f.ScriptWrite(t); }}),
    [](const auto& info) { return std::string(info.param.name); });

class CommLineFaults : public CommFixture, public ::testing::Test {};

TEST_F(CommLineFaults, AWriteGoesOnWhileAReadIsPending) {
  comm.Open();
  driver.SetReceived("abcd");
  FakeSerialDriver::Transfer held;
  held.outcome = Outcome::kPending;
  held.hold = true;
  driver.ScriptRead(held);
  auto read = std::async(std::launch::async, [&] { ReadSome(comm); });
  ASSERT_TRUE(driver.WaitForHeld(1, kDeadline));

  auto write = std::async(std::launch::async, [&] { WriteSome(comm); });
  EXPECT_EQ(write.wait_for(kDeadline), std::future_status::ready);
  driver.ReleaseHeld();
  ASSERT_EQ(read.wait_for(kDeadline), std::future_status::ready);
  write.get();
  read.get();
  EXPECT_EQ(driver.Written(), "abcd");
}

// ---- line errors and failing waits ----

TEST_F(CommLineFaults, ALineErrorDoesNotEndTheWatcher) {
  driver.AbortOnLineErrors(true);
  comm.SetOnCommReceive(
      [this](TComm&, std::uint16_t size) { notes.Add("receive " + std::to_string(size)); });
  comm.Open();
  ASSERT_TRUE(driver.WaitForWaiters(1, kDeadline));
  driver.SetLineErrors(CE_FRAME);  // the pending wait fails until the error is cleared

  ASSERT_TRUE(driver.WaitForCalls("WaitCommEvent", 2, kDeadline));
  driver.SetInQueue(3);
  driver.PushEvent(EV_RXCHAR);
  ASSERT_TRUE(notes.WaitFor(1));
  EXPECT_EQ(notes.Lines(), std::vector<std::string>{"receive 3"});
  EXPECT_TRUE(reported.Lines().empty());
}

TEST_F(CommLineFaults, AWaitThatKeepsFailingIsReportedOnceAndEndsTheWatcher) {
  driver.FailWaits(true);  // every wait fails at once, as on a pulled adapter
  comm.Open();
  ASSERT_TRUE(reported.WaitFor(1));
  comm.Close();  // joins the watcher
  EXPECT_EQ(driver.Count("WaitCommEvent"), kWaitFailureLimit);
  EXPECT_EQ(reported.Lines(),
            std::vector<std::string>{"入出力エラー ErrorCode = 0 SystemError = 87"});
  EXPECT_EQ(driver.OpenHandles(), 0);
}

TEST_F(CommLineFaults, AMaskEmptiedBetweenTwoWaitsEndsTheWatcherQuietly) {
  // A handler empties the mask: the watcher's next wait fails at once, as on the system. That is
  // the end of its work, not a failing port.
  comm.SetOnCommReceive([](TComm& sender, std::uint16_t) { sender.SetEventMask({}); });
  comm.Open();
  ASSERT_TRUE(driver.WaitForWaiters(1, kDeadline));
  driver.SetInQueue(1);
  driver.PushEvent(EV_RXCHAR);
  // Once at the watcher's start, once to see why its wait failed.
  ASSERT_TRUE(driver.WaitForCalls("GetCommMask", 2, kDeadline));
  comm.Close();
  EXPECT_EQ(driver.Count("WaitCommEvent"), 2);
  EXPECT_TRUE(reported.Lines().empty());
}

TEST_F(CommLineFaults, CloseEndsWhenThePortRefusesTheEmptyMask) {
  comm.Open();
  ASSERT_TRUE(driver.WaitForWaiters(1, kDeadline));
  driver.FailSetCommMask(true);
  comm.Close();
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_EQ(driver.Waiters(), 0);
  EXPECT_EQ(driver.OpenHandles(), 0);
  EXPECT_EQ(driver.OpenEvents(), 0);
}

// ---- settings the port refuses ----

struct Refusal {
  const char* name;
  std::function<void(TComm&)> set;
  std::function<bool(const platform::DCB&)> refused;
  const char* what;  // the setting as the message names it
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RefusedSettings : public CommFixture, public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedSettings, FailTheOpenWithTheReasonAndLeaveNothingOpen) {
  const Refusal& r = GetParam();
  r.set(comm);
  driver.RefuseStates(r.refused);
  try {
    comm.Open();
    ADD_FAILURE() << "Open succeeded on a line the port refused";
  } catch (const ECommOpenError& e) {
    EXPECT_EQ(e.ErrorCode, kOpenSettingRefused);
    EXPECT_EQ(e.SystemError, 87u);
    EXPECT_EQ(std::string(e.what()), std::string("オープンエラー ErrorCode = -4 (COM1 refused ") +
                                         r.what + ", SystemError = 87)");
  }
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_EQ(driver.OpenHandles(), 0);
  EXPECT_EQ(driver.OpenEvents(), 0);
  EXPECT_EQ(driver.Count("WaitCommEvent"), 0);
  EXPECT_EQ(driver.Count("EscapeCommFunction(100,SETDTR)"), 0);

  // Once the port takes the line, the next Open starts from the beginning.
  driver.RefuseStates(nullptr);
  comm.Open();
  EXPECT_TRUE(comm.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedSettings,
    ::testing::Values(
        Refusal{"Rate", [](TComm& c) { c.SetBaudRate(12345); },
                [](const platform::DCB& d) { return d.BaudRate == 12345; }, "BaudRate = 12345"},
        Refusal{"UserDefinedRate",
                [](TComm& c) {
                  c.SetBaudRate(-1);
                  c.SetBaudRateUserDefined(250000);
                },
                [](const platform::DCB& d) { return d.BaudRate == 250000; }, "BaudRate = 250000"},
        Refusal{"ByteSize", [](TComm& c) { c.SetByteSize(cbs4); },
                [](const platform::DCB& d) { return d.ByteSize == 4; }, "ByteSize = 4"},
        Refusal{"Parity", [](TComm& c) { c.SetParityBits(cpbMark); },
                [](const platform::DCB& d) { return d.Parity == MARKPARITY; }, "ParityBits = 3"},
        Refusal{"StopBits", [](TComm& c) { c.SetStopBits(csb15); },
                [](const platform::DCB& d) { return d.StopBits == ONE5STOPBITS; }, "StopBits = 1"},
        Refusal{"FlowControls", [](TComm& c) { c.SetFlowControls({cfcXonXoff}); },
                [](const platform::DCB& d) { return (d.Flags & platform::kDcbOutX) != 0; },
                "FlowControls = 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommLineFaults, ARefusedEventMaskFailsTheOpen) {
  driver.FailSetCommMask(true);
  EXPECT_THROW(comm.Open(), ECommOpenError);
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_EQ(driver.OpenHandles(), 0);
}

}  // namespace
}  // namespace nivra
