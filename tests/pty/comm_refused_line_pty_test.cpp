// A line setting that the terminal cannot carry fails the open on a real pseudo-terminal, and
// the port is given back so that the next open with a sound line succeeds.
#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "comm/comm.hpp"
#include "platform/serial_driver.hpp"
#include "pty/pty_device.hpp"

namespace nivra {
namespace {

using testing::PtyDevice;

// One refused setting: `set` spoils the line before the first Open, `mend` puts only that setting
// right on the same component, and `what` is the text expected straight after "COM2 refused " in
// the error.
struct RefusedLine {
  const char* name;
  void (*set)(TComm&);
  void (*mend)(TComm&);
  const char* what;
};

class CommRefusedLinePty : public ::testing::TestWithParam<RefusedLine> {};

TEST_P(CommRefusedLinePty, FailsTheOpenAndReleasesThePort) {
  PtyDevice device;
  // The driver keeps a reference to `device` through this resolver, and `comm` one to the driver,
  // so the three are declared in this order and destroyed in reverse.
  auto driver = platform::MakeSerialDriver(
      [&device](const std::string& name) { return name == "COM2" ? device.path() : ""; });
  TComm comm(*driver, [](std::exception_ptr) {});
  comm.SetPort(2);
  comm.SetFlowControls({});
  GetParam().set(comm);
  try {
    comm.Open();
    ADD_FAILURE() << "Open succeeded on a line the terminal cannot carry";
  } catch (const ECommOpenError& e) {
    EXPECT_EQ(e.ErrorCode, kOpenSettingRefused);
    EXPECT_NE(e.SystemError, 0u);
    EXPECT_NE(std::string(e.what()).find(std::string("COM2 refused ") + GetParam().what),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(comm.IsOpen());

  GetParam().mend(comm);
  // The driver lets a port be open only once, so this Open on the same driver would fail if the
  // refused one still held the port.
  ASSERT_NO_THROW(comm.Open());
  comm.WriteString("ok");
  EXPECT_EQ(device.Receive(2), "ok");
  comm.Close();
}

// Each `name` becomes the end of a test name, as in
// Lines/CommRefusedLinePty.FailsTheOpenAndReleasesThePort/RateZero, so it may hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommRefusedLinePty,
    ::testing::Values(RefusedLine{"FourDataBits", [](TComm& c) { c.SetByteSize(cbs4); },
                                  [](TComm& c) { c.SetByteSize(cbs8); }, "ByteSize = 4"},
                      RefusedLine{"RateZero", [](TComm& c) { c.SetBaudRate(0); },
                                  [](TComm& c) { c.SetBaudRate(9600); }, "BaudRate = 0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra
