// The POSIX serial driver on a pseudo-terminal: writes, the port's exclusive use, closed handles,
// line settings, purges, modem lines, the read time-out rules, a close under a transfer and
// devices that do not open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <utility>

#include "pty/serial_driver_pty.hpp"
#include "support/unprivileged_posix.hpp"

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;
using testing::CurrentThreadId;
using testing::InBackground;
using testing::WaitUntilBlockedInPoll;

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
