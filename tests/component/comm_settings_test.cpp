// Port settings: defaults, how each one lands in the device control block and the event mask,
// and that nothing reaches the driver while the port is closed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/comm_fixture.hpp"

namespace nivra {
namespace {

using namespace platform;
using testing::CommFixture;

// Tests here set values on `comm` and read the effect from `driver`, either in its recorded calls
// or in the DCB it ends up holding. GoogleTest builds a new fixture object for each test and each
// parameter row, so settings do not carry over between them. The leading `::` in `::testing::Test`
// matters: inside `nivra`, plain `testing` names the project's own namespace, where `CommFixture`
// and `kDeadline` live.
class CommSettings : public CommFixture, public ::testing::Test {};

// Other tests in this file lean on these values without setting them. XoffLim comes out as 4096 -
// 3072 = 1024, XonLim is the 1024 of SendNotifySize, and 9600 bps with 8N1 gives the 2 ms write
// time. A changed default therefore shifts expected numbers further down too.
TEST_F(CommSettings, DefaultsAsDocumented) {
  EXPECT_EQ(comm.Port(), 1);
  EXPECT_EQ(comm.BaudRate(), 9600);
  EXPECT_EQ(comm.BaudRateUserDefined(), 9600);
  EXPECT_EQ(comm.ParityBits(), cpbNone);
  EXPECT_EQ(comm.ByteSize(), cbs8);
  EXPECT_EQ(comm.StopBits(), csb1);
  EXPECT_EQ(comm.FlowControls(), (TCommFlowControls{cfcRtsCts}));
  EXPECT_EQ(comm.InQueueSize(), 4096);
  EXPECT_EQ(comm.OutQueueSize(), 4096);
  EXPECT_EQ(comm.ReceiveNotifySize(), 3072);
  EXPECT_EQ(comm.SendNotifySize(), 1024);
  EXPECT_TRUE(comm.EventMask().Empty());
  EXPECT_FALSE(comm.OnCommReceive());
  EXPECT_FALSE(comm.IsOpen());
}

// Closed setters may only store their value, which the two getters at the end read back. DsrState
// also has to answer false without asking the driver. The check uses Calls() rather than
// CallsWithoutWaits(), so even a recorded wait would fail it.
TEST_F(CommSettings, AssignmentsWhileClosedTouchNoDriver) {
  comm.SetPort(7);
  comm.SetBaudRate(-1);
  comm.SetBaudRateUserDefined(1234);
  comm.SetParityBits(cpbEven);
  comm.SetByteSize(cbs7);
  comm.SetStopBits(csb2);
  comm.SetFlowControls({});
  comm.SetInQueueSize(100);
  comm.SetOutQueueSize(200);
  comm.SetReceiveNotifySize(10);
  comm.SetSendNotifySize(20);
  comm.SetEventMask({evCts});
  EXPECT_FALSE(comm.DsrState());
  EXPECT_TRUE(driver.Calls().empty());
  EXPECT_EQ(comm.ParityBits(), cpbEven);
  EXPECT_EQ(comm.BaudRateUserDefined(), 1234);
}

// The whole block is read first and written back with one field changed, so the flags, limits and
// characters set by Open survive. The log is cleared after Open because Open makes the same kinds
// of calls. The new write time is 10 bits * 1000 / 19200 = 0.52 ms, rounded up to 1.
TEST_F(CommSettings, SetterWhileOpenReadsStateThenWritesIt) {
  comm.Open();
  driver.ClearCalls();
  comm.SetBaudRate(19200);
  EXPECT_EQ(driver.CallsWithoutWaits(),
            (std::vector<std::string>{"GetCommState(100)",
                                      "SetCommState(100,baud=19200,flags=0x2017,xonlim=1024,"
                                      "xofflim=1024,size=8,parity=0,stop=0,xon=17,xoff=19)",
                                      // A byte takes less time on the wire now.
                                      "SetCommTimeouts(100,4294967295,0,1000,1,1000)"}));
}

// A rate of -1 selects the user-defined rate at the moment it is applied. Changing that rate on an
// open port leaves 31250 in force until SetBaudRate(-1) is called again. The second call passes
// the value already stored, so SetBaudRate must not return early when its argument is unchanged.
TEST_F(CommSettings, UserDefinedRateReachesThePortOnlyThroughBaudRate) {
  comm.SetBaudRate(-1);
  comm.SetBaudRateUserDefined(31250);
  comm.Open();
  EXPECT_EQ(driver.Dcb().BaudRate, 31250u);
  comm.SetBaudRateUserDefined(45450);
  EXPECT_EQ(driver.Dcb().BaudRate, 31250u);
  comm.SetBaudRate(-1);
  EXPECT_EQ(driver.Dcb().BaudRate, 45450u);
}

// ---- flow control bits ----

struct FlowCase {
  // `driver_flags` is planted in the fake before Open, so a row can show both which bits the
  // component sets and which of the existing ones it leaves alone.
  const char* name;
  TCommFlowControls set;
  std::uint32_t driver_flags;  // what the driver reports before the change
  std::uint32_t expected;
};

class FlowControlBits : public CommFixture, public ::testing::TestWithParam<FlowCase> {};

// 'a' and 'b' are planted so that finding 17 and 19 afterwards proves Open writes both characters,
// whatever flow control is chosen. SetDcb has to come before Open, which starts from the block the
// driver reports.
TEST_P(FlowControlBits, MapsOntoTheFlagWord) {
  DCB dcb;
  dcb.DCBlength = sizeof(DCB);
  dcb.Flags = GetParam().driver_flags;
  dcb.XonChar = 'a';
  dcb.XoffChar = 'b';
  driver.SetDcb(dcb);
  comm.SetFlowControls(GetParam().set);
  comm.Open();
  EXPECT_EQ(driver.Dcb().Flags, GetParam().expected) << std::hex << driver.Dcb().Flags;
  EXPECT_EQ(driver.Dcb().XonChar, 17);
  EXPECT_EQ(driver.Dcb().XoffChar, 19);
}

// Without flow control the word is 0x1013: binary, parity check, DTR on (0x10) and RTS on
// (0x1000). RTS/CTS adds 0x4 and turns RTS on into RTS handshake, 0x1000 to 0x2000, giving 0x2017.
// DTR/DSR adds 0x8 and moves 0x10 to 0x20; XON/XOFF adds 0x300. From all ones, the bits 0x013F2FEC
// come off. In the last row 0x4000 survives while the stale 0x100 is dropped, so 0x2017 becomes
// 0x6017.
INSTANTIATE_TEST_SUITE_P(
    Sets, FlowControlBits,
    ::testing::Values(FlowCase{"None", {}, 0, 0x1013}, FlowCase{"RtsCts", {cfcRtsCts}, 0, 0x2017},
                      FlowCase{"DtrDsr", {cfcDtrDsr}, 0, 0x102B},
                      FlowCase{"XonXoff", {cfcXonXoff}, 0, 0x1313},
                      FlowCase{"All", {cfcDtrDsr, cfcRtsCts, cfcXonXoff}, 0, 0x232F},
                      // Bits outside the cleared range stay as the driver reported them.
                      FlowCase{"NoneKeepsDriverBits", {}, 0xFFFFFFFF, 0xFEC0D013},
                      FlowCase{
                          "AbortOnErrorKept", {cfcRtsCts}, kDcbAbortOnError | kDcbOutX, 0x6017}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the other line fields ----

struct FieldCase {
  // One row pairs a setter call with the DCB field it should reach; `field` picks that field out
  // of the block the driver holds after Open.
  const char* name;
  std::function<void(TComm&)> assign;
  std::function<std::uint32_t(const DCB&)> field;
  std::uint32_t expected;
};

class LineFields : public CommFixture, public ::testing::TestWithParam<FieldCase> {};

// Assigning before Open tests the path from stored setting to port. Setters called on an open port
// are covered by SetterWhileOpen.
TEST_P(LineFields, ReachThePortAtOpen) {
  GetParam().assign(comm);
  comm.Open();
  EXPECT_EQ(GetParam().field(driver.Dcb()), GetParam().expected);
}

// These readers widen DCB members of different sizes to one type, so a single row type can hold
// them all. Values that wrap in a 16-bit limit are compared as the port holds them, after
// truncation.
std::uint32_t Parity(const DCB& d) { return d.Parity; }
std::uint32_t Size(const DCB& d) { return d.ByteSize; }
std::uint32_t Stop(const DCB& d) { return d.StopBits; }
std::uint32_t Baud(const DCB& d) { return d.BaudRate; }
std::uint32_t XoffLim(const DCB& d) { return d.XoffLim; }
std::uint32_t XonLim(const DCB& d) { return d.XonLim; }

// Expected limits are what is left in 16 bits. For 5000 the difference is -904, and 65536 - 904 =
// 64632. A SendNotifySize of -1 keeps its low 16 bits, 0xFFFF.
INSTANTIATE_TEST_SUITE_P(
    Fields, LineFields,
    ::testing::Values(
        FieldCase{"ParityNone", [](TComm& c) { c.SetParityBits(cpbNone); }, Parity, NOPARITY},
        FieldCase{"ParityOdd", [](TComm& c) { c.SetParityBits(cpbOdd); }, Parity, ODDPARITY},
        FieldCase{"ParitySpace", [](TComm& c) { c.SetParityBits(cpbSpace); }, Parity, SPACEPARITY},
        FieldCase{"Bits4", [](TComm& c) { c.SetByteSize(cbs4); }, Size, 4},
        FieldCase{"Bits7", [](TComm& c) { c.SetByteSize(cbs7); }, Size, 7},
        FieldCase{"Bits8", [](TComm& c) { c.SetByteSize(cbs8); }, Size, 8},
        FieldCase{"Stop15", [](TComm& c) { c.SetStopBits(csb15); }, Stop, ONE5STOPBITS},
        FieldCase{"Stop2", [](TComm& c) { c.SetStopBits(csb2); }, Stop, TWOSTOPBITS},
        FieldCase{"Rate", [](TComm& c) { c.SetBaudRate(115200); }, Baud, 115200},
        FieldCase{"RateUserDefined",
                  [](TComm& c) {
                    // The order of these two calls is free only because the port is closed and
                    // both values are just stored. On an open port the user-defined rate would
                    // have to come first, since SetBaudRate(-1) is what applies it.
                    c.SetBaudRateUserDefined(12345);
                    c.SetBaudRate(-1);
                  },
                  Baud, 12345},
        FieldCase{"XoffLimDefault", [](TComm&) {}, XoffLim, 1024},
        // 4096 - 5000 in 16 bits.
        FieldCase{"XoffLimWraps", [](TComm& c) { c.SetReceiveNotifySize(5000); }, XoffLim, 64632},
        // 4096 - 70000 = -65904, which is 65536 * -2 + 65168.
        FieldCase{"XoffLimWrapsTwice", [](TComm& c) { c.SetReceiveNotifySize(70000); }, XoffLim,
                  65168},
        FieldCase{"XoffLimFromQueue",
                  [](TComm& c) {
                    // XoffLim depends on both settings, InQueueSize - ReceiveNotifySize = 100 - 40
                    // = 60. With the default 3072 left in place, the difference of -2972 would
                    // wrap to 62564.
                    c.SetInQueueSize(100);
                    c.SetReceiveNotifySize(40);
                  },
                  XoffLim, 60},
        FieldCase{"XonLimDefault", [](TComm&) {}, XonLim, 1024},
        // 70000 = 65536 + 4464.
        FieldCase{"XonLimLowBits", [](TComm& c) { c.SetSendNotifySize(70000); }, XonLim, 4464},
        FieldCase{"XonLimNegative", [](TComm& c) { c.SetSendNotifySize(-1); }, XonLim, 0xFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- write time-outs follow the time a byte takes ----

struct RetimeCase {
  const char* name;
  std::function<void(TComm&)> assign;
  const char* timeouts;  // the SetCommTimeouts call expected, or nullptr for none
  // GoogleTest finds this friend through argument-dependent lookup and prints the row's name for a
  // parameter instead of the object's raw bytes.
  friend void PrintTo(const RetimeCase& c, std::ostream* os) { *os << c.name; }
};

class SetterWhileOpen : public CommFixture, public ::testing::TestWithParam<RetimeCase> {};

// A row with a time-out text expects that call to be the last one, so the time-outs must be
// renewed after the new line state has been written. A nullptr row expects no such call at all,
// because flow control and the notify sizes do not change how many bits a byte takes.
TEST_P(SetterWhileOpen, RenewsTheWriteTimeoutsOnlyWhenAByteTakesAnotherTime) {
  comm.Open();
  driver.ClearCalls();
  GetParam().assign(comm);
  if (GetParam().timeouts == nullptr) {
    EXPECT_EQ(driver.Count("SetCommTimeouts("), 0);
  } else {
    // back() on an empty vector is undefined, so a setter that made no calls has to stop the test
    // here.
    ASSERT_FALSE(driver.CallsWithoutWaits().empty());
    EXPECT_EQ(driver.CallsWithoutWaits().back(), GetParam().timeouts);
  }
}

// At 9600 bps a byte of 8N1 (10 bits on the wire) takes 2 ms rounded up: a row that keeps 2
// still has to renew the time-outs, and the rows that change it show the new value.
INSTANTIATE_TEST_SUITE_P(
    Setters, SetterWhileOpen,
    ::testing::Values(
        RetimeCase{"BaudRate", [](TComm& c) { c.SetBaudRate(19200); },
                   "SetCommTimeouts(100,4294967295,0,1000,1,1000)"},
        RetimeCase{"ByteSize", [](TComm& c) { c.SetByteSize(cbs5); },
                   "SetCommTimeouts(100,4294967295,0,1000,1,1000)"},
        RetimeCase{"ParityBits",
                   [](TComm& c) {
                     // The lower rate makes the parity bit visible. At 9600 bps, 10 and 11 bits
                     // take 1.04 and 1.15 ms, and both round up to 2.
                     c.SetBaudRate(1200);  // 10 bits: 9 ms; with parity 11 bits: 10 ms
                     c.SetParityBits(cpbEven);
                   },
                   "SetCommTimeouts(100,4294967295,0,1000,10,1000)"},
        RetimeCase{"StopBits",
                   [](TComm& c) {
                     // The rate change alone would leave 9 ms as the last time-out, so the
                     // expected 10 can only come from SetStopBits. One start bit, eight data bits
                     // and two stop bits make the 11.
                     c.SetBaudRate(1200);  // two stop bits: 11 bits, 10 ms
                     c.SetStopBits(csb2);
                   },
                   "SetCommTimeouts(100,4294967295,0,1000,10,1000)"},
        RetimeCase{"FlowControls", [](TComm& c) { c.SetFlowControls({cfcXonXoff}); }, nullptr},
        RetimeCase{"ReceiveNotifySize", [](TComm& c) { c.SetReceiveNotifySize(100); }, nullptr},
        RetimeCase{"SendNotifySize", [](TComm& c) { c.SetSendNotifySize(100); }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- event mask ----

struct MaskCase {
  const char* name;
  TCommEventMask set;
  const char* expected;
};

class EventMaskBits : public CommFixture, public ::testing::TestWithParam<MaskCase> {};

// On an open port the set is written as it stands, with no GetCommMask before it. The 0x1 that
// Open put into the mask is not carried over: {evCts, evDsr} gives 0x18, not 0x19.
TEST_P(EventMaskBits, ReplaceThePortMaskWithExactlyTheSet) {
  comm.Open();
  // The watcher is in its wait, so an empty mask ends that wait rather than the next one.
  ASSERT_TRUE(driver.WaitForWaiters(1, testing::kDeadline));
  driver.ClearCalls();
  comm.SetEventMask(GetParam().set);
  EXPECT_EQ(driver.CallsWithoutWaits(),
            std::vector<std::string>{std::string("SetCommMask(100,") + GetParam().expected + ")"});
}

// The bits are those of the Win32 EV_ constants: 0x8 + 0x10 = 0x18 for CTS and DSR, 0x4 + 0x100 =
// 0x104 for TXEMPTY and RING. All ten together fill the low ten bits, 0x3FF.
INSTANTIATE_TEST_SUITE_P(Sets, EventMaskBits,
                         ::testing::Values(MaskCase{"Empty", {}, "0x0"},
                                           MaskCase{"Rxchar", {evRxchar}, "0x1"},
                                           MaskCase{"CtsDsr", {evCts, evDsr}, "0x18"},
                                           MaskCase{"TxemptyRing", {evTxempty, evRing}, "0x104"},
                                           MaskCase{"Perr", {evPerr}, "0x200"},
                                           MaskCase{"All",
                                                    {evRxchar, evRxflag, evTxempty, evCts, evDsr,
                                                     evRlsd, evBreak, evErr, evRing, evPerr},
                                                    "0x3FF"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Open first writes the stored set, 0x8 + 0x40 = 0x48, then reads the mask back and writes it
// again with 0x1 added. This is how receive events reach the watcher even when the caller did not
// ask for evRxchar.
TEST_F(CommSettings, WatcherAddsRxcharToTheStoredMask) {
  comm.SetEventMask({evCts, evBreak});
  comm.Open();
  const auto calls = driver.CallsWithoutWaits();
  // Only the end of Open's log matters here. Stepping back four is valid because Open records far
  // more calls than that.
  const std::vector<std::string> tail(calls.end() - 4, calls.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"SetCommMask(100,0x48)", "GetCommMask(100)",
                                      "SetCommMask(100,0x49)", "EscapeCommFunction(100,SETDTR)"}));
}

// ---- DSR ----

struct DsrCase {
  const char* name;
  bool succeeds;
  std::uint32_t status;
  bool expected;
};

class DsrStates : public CommFixture, public ::testing::TestWithParam<DsrCase> {};

// The count of one covers Open and DsrState together: Open does not query the modem status, and
// DsrState asks the driver once.
TEST_P(DsrStates, ReadFromTheModemStatus) {
  driver.SetModemStatus(GetParam().succeeds, GetParam().status);
  comm.Open();
  EXPECT_EQ(comm.DsrState(), GetParam().expected);
  EXPECT_EQ(driver.Count("GetCommModemStatus(100)"), 1);
}

// The last row reports DSR on while the call itself fails. The answer must still be false, so the
// status may be used only after the call has succeeded.
INSTANTIATE_TEST_SUITE_P(Lines, DsrStates,
                         ::testing::Values(DsrCase{"On", true, MS_DSR_ON, true},
                                           DsrCase{"OnAmongOthers", true,
                                                   MS_DSR_ON | MS_CTS_ON | MS_RING_ON, true},
                                           DsrCase{"Off", true, MS_CTS_ON | MS_RLSD_ON, false},
                                           DsrCase{"NoModemLines", false, MS_DSR_ON, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The numeric texts are padded on the left to nine characters. The last text has seven characters,
// five half-width and two full-width, which fill nine columns where a full-width one counts
// double. Its rate of -1 is the value that makes SetBaudRate use the user-defined rate.
TEST(BaudTableRows, StandardRatesWithTheirNineCharacterTexts) {
  const std::vector<std::pair<std::int32_t, std::string>> expected = {
      {110, "   110bps"},    {300, "   300bps"},   {600, "   600bps"},   {1200, "  1200bps"},
      {2400, "  2400bps"},   {4800, "  4800bps"},  {9600, "  9600bps"},  {14400, " 14400bps"},
      {19200, " 19200bps"},  {38400, " 38400bps"}, {57600, " 57600bps"}, {115200, "115200bps"},
      {256000, "256000bps"}, {-1, "ﾕｰｻﾞｰ定義"}};
  std::vector<std::pair<std::int32_t, std::string>> table;
  // Copying the rows into pairs of number and std::string lets one comparison check count, order
  // and text contents.
  for (const TBaudEntry& entry : BaudTable) table.emplace_back(entry.Rate, entry.DisplayName);
  EXPECT_EQ(table, expected);
}

}  // namespace
}  // namespace nivra
