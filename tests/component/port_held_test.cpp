// Two runs on one port: the first holds it, the second is refused by the system as another
// program would be (Windows opens a COM port for one handle only and refuses the next
// CreateFile with ERROR_ACCESS_DENIED; the termios driver refuses through its lock). The second
// run says the port is busy and ends with status 2; the first run's port is left as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/comm.hpp"
#include "dialogue/exit_status.hpp"
#include "platform/serial_errors.hpp"
#include "support/comm_fixture.hpp"
#include "support/whole_run.hpp"

namespace nivra {
namespace {

using testing::kDeadline;
using testing::Notes;
using testing::WholeRun;

struct HeldCase {
  const char* name;
  const char* errorwait;  // empty: not set, the watchdog ends the failed run
  std::uint32_t ended_at;
};

class PortHeld : public ::testing::TestWithParam<HeldCase> {};

TEST_P(PortHeld, SecondRunIsRefusedAndTheFirstRunsOn) {
  WholeRun second;
  second.Set("SYSTEM", "errlog", "1");
  if (*GetParam().errorwait != '\0') second.Set("SYSTEM", "errorwait", GetParam().errorwait);
  second.device.RefuseOpenWhileOpen(platform::kErrorPortHeld);

  // The first run's port, open on the same system and set up as a run sets it, its watcher
  // waiting for the device.
  Notes received;
  Notes reported;
  TComm first(second.device, [&reported](std::exception_ptr) { reported.Add("error"); });
  first.SetBaudRate(19200);
  first.SetOnCommReceive(
      [&received](TComm&, std::uint16_t size) { received.Add("receive " + std::to_string(size)); });
  first.Open();
  ASSERT_TRUE(second.device.WaitForWaiters(1, kDeadline));
  const platform::DCB dcb = second.device.Dcb();
  const std::uint32_t mask = second.device.Mask();
  second.device.ClearCalls();

  second.Run({"COM1", "secret", "BL"});

  EXPECT_EQ(second.status, kExitComOpenError);
  EXPECT_EQ(second.console.out(), "Com Open Error\r\n");
  EXPECT_EQ(second.console.err(), "COM1 could not be opened: busy - held by another program\r\n");
  EXPECT_EQ(second.File("error.log"),
            "#NIVRA log data\r\n" + testing::kWholeRunStamp + " Com Open Error\r\n");
  EXPECT_EQ(second.ended_at, GetParam().ended_at);
  EXPECT_EQ(second.Written(), "") << "nothing reached the first run's device";

  // The refused run asked for the port and, refused, gave back its events: no call reached the
  // first run's handle (100), so its line, mask, DTR and queues are as they were.
  EXPECT_EQ(second.device.CallsWithoutWaits(),
            (std::vector<std::string>{"CreateEventA()", "CreateEventA()", "CreateFileA(COM1)",
                                      "CloseEvent(3)", "CloseEvent(4)"}));
  const platform::DCB after = second.device.Dcb();
  EXPECT_EQ(after.BaudRate, dcb.BaudRate);
  EXPECT_EQ(after.BaudRate, 19200u);
  EXPECT_EQ(after.ByteSize, dcb.ByteSize);
  EXPECT_EQ(after.Parity, dcb.Parity);
  EXPECT_EQ(after.StopBits, dcb.StopBits);
  EXPECT_EQ(after.Flags, dcb.Flags);
  EXPECT_EQ(second.device.Mask(), mask);
  EXPECT_EQ(second.device.OpenHandles(), 1);
  EXPECT_EQ(second.device.Waiters(), 1);
  EXPECT_FALSE(second.device.UsedClosedHandle());

  // The first run goes on: it still writes, and its watcher still announces what arrives.
  ASSERT_TRUE(first.IsOpen());
  first.WriteString("BL\r");
  EXPECT_EQ(second.device.Written(), "BL\r");
  second.device.SetInQueue(5);
  second.device.PushEvent(platform::EV_RXCHAR);
  ASSERT_TRUE(received.WaitFor(1));
  EXPECT_EQ(received.Lines(), std::vector<std::string>{"receive 5"});
  EXPECT_TRUE(reported.Lines().empty());
  first.Close();
  EXPECT_EQ(second.device.OpenHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, PortHeld,
                         ::testing::Values(HeldCase{"WatchdogEndsTheRefusedRun", "", 60000},
                                           HeldCase{"ErrorwaitZeroEndsItAtOnce", "0", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra
