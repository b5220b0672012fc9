// The system driver's failure paths that need no port: refused names, missing ports, records
// whose event the driver does not know.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/win32/serial_records.hpp"

namespace nivra::platform {
namespace {

// Calls the system serial driver without an open port and checks how it refuses. A failed call
// returns false or the invalid handle, and the reason is then fetched with GetLastError, so the
// tests ask for it directly after the call it belongs to. Each test builds its own driver; the
// parameterized fixture reuses it to try one port name per case.
class Win32Driver : public ::testing::Test {
 protected:
  std::unique_ptr<SerialDriver> driver = MakeSerialDriver({});
};

struct RefusedOpen {
  const char* name;
  std::uint32_t error;
};

// WithParamInterface rather than TestWithParam, because Win32Driver already brings the Test base
// and a second one would be ambiguous.
class Win32DriverOpen : public Win32Driver, public ::testing::WithParamInterface<RefusedOpen> {};

TEST_P(Win32DriverOpen, FailsWithTheInvalidHandleAndTheSystemError) {
  EXPECT_EQ(driver->CreateFileA(GetParam().name), kInvalidHandle);
  EXPECT_EQ(driver->GetLastError(), GetParam().error);
}

// The first three names are refused for their form, even the one that starts like a valid port;
// COM201 is well formed and fails only because no such port exists.
INSTANTIATE_TEST_SUITE_P(Names, Win32DriverOpen,
                         ::testing::Values(RefusedOpen{"COM", ERROR_INVALID_NAME},
                                           RefusedOpen{"NUL", ERROR_INVALID_NAME},
                                           RefusedOpen{"COM1\\..\\C:", ERROR_INVALID_NAME},
                                           // No such port in any prefix the tests run in.
                                           RefusedOpen{"COM201", ERROR_FILE_NOT_FOUND}));

TEST_F(Win32Driver, TransfersNeedAnEventOfTheDriver) {
  platform::OVERLAPPED unknown;
  unknown.hEvent = 0x1234;
  // Starts at 7 so that the last check can tell an untouched count from one set to 0.
  std::uint32_t count = 7;
  char byte = 'x';
  EXPECT_FALSE(driver->WriteFile(kInvalidHandle, &byte, 1, count, unknown));
  // The port handle is invalid too, yet the error expected is the one for the unknown event.
  EXPECT_EQ(driver->GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(driver->ReadFile(kInvalidHandle, &byte, 1, count, unknown));
  EXPECT_FALSE(driver->GetOverlappedResult(kInvalidHandle, unknown, count, true));
  EXPECT_EQ(count, 7u);
}

TEST_F(Win32Driver, EventsAreDistinctAndClosedOnce) {
  const EventHandle first = driver->CreateEventA();
  const EventHandle second = driver->CreateEventA();
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  driver->CloseEvent(first);
  driver->CloseEvent(first);  // a second close of the same event is harmless
  driver->CloseEvent(0);
  driver->CloseEvent(second);
}

TEST_F(Win32Driver, UnknownPortHandlesAreRefused) {
  // Unlike the count of a refused transfer, the event word must be cleared on failure; 5 makes
  // that visible.
  std::uint32_t word = 5;
  EXPECT_FALSE(driver->WaitCommEvent(kInvalidHandle, word));
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(driver->GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(driver->CloseHandle(kInvalidHandle));
  EXPECT_EQ(driver->GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace nivra::platform
