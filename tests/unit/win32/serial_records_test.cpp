// The driver's records against the system's: every field and flag bit must land where the
// system expects it, and come back unchanged.
#include "platform/win32/serial_records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace nivra::platform::win32 {
namespace {

// Checks the conversions ToSystem and FromSystem between the driver's own serial records and the
// Windows ones, and the device path formed from a port name. Filled supplies a DCB with a value in
// each field, and SameBytes compares two of them whole. The flag word is tested as a pattern, bit
// by bit and by named field, since the system declares it as bit fields. Several tests also look
// at the raw bytes, so that two conversions with matching mistakes cannot cancel each other out.
platform::DCB Filled() {
  platform::DCB dcb;
  dcb.DCBlength = 28;
  dcb.BaudRate = 115200;
  dcb.Flags = 0xA5C3'5A3Cu;
  dcb.wReserved = 0x1234;
  // Fields of the same width all hold different values, so a swapped pair shows up in the
  // comparisons.
  dcb.XonLim = 1024;
  dcb.XoffLim = 3072;
  dcb.ByteSize = 7;
  dcb.Parity = 2;
  dcb.StopBits = 1;
  dcb.XonChar = 17;
  dcb.XoffChar = 19;
  dcb.ErrorChar = '?';
  dcb.EofChar = 0x1A;
  dcb.EvtChar = '\n';
  dcb.wReserved1 = 0xBEEF;
  return dcb;
}

// Covers DCBlength and both reserved words as well, so a conversion that drops any of them fails
// the comparison.
bool SameBytes(const platform::DCB& a, const platform::DCB& b) {
  // 28 bytes of fields without padding (the header asserts the size).
  return std::memcmp(&a, &b, sizeof(platform::DCB)) == 0;
}

TEST(SerialRecords, DcbRoundTripKeepsEveryField) {
  // All bits clear, all set, a mixed pattern and its complement, and a realistic word: 0x2017 has
  // bits 0, 1, 2, 4 and 13, which is binary, parity, CTS flow, DTR control 1 (enable) and RTS
  // control 2 (handshake).
  for (std::uint32_t flags : {0u, 0xFFFF'FFFFu, 0xA5C3'5A3Cu, 0x0000'2017u, 0x5A3C'A5C3u}) {
    platform::DCB ours = Filled();
    ours.Flags = flags;
    const ::DCB system = ToSystem(ours);
    EXPECT_EQ(system.BaudRate, 115200u);
    EXPECT_EQ(system.XonLim, 1024);
    EXPECT_EQ(system.XoffLim, 3072);
    EXPECT_EQ(system.ByteSize, 7);
    EXPECT_EQ(system.Parity, EVENPARITY);
    // The value 1 means one and a half stop bits; a single stop bit is 0.
    EXPECT_EQ(system.StopBits, ONE5STOPBITS);
    EXPECT_EQ(system.XonChar, 17);
    EXPECT_EQ(system.XoffChar, 19);
    EXPECT_EQ(system.ErrorChar, '?');
    EXPECT_EQ(system.EofChar, 0x1A);
    EXPECT_EQ(system.EvtChar, '\n');
    EXPECT_EQ(system.wReserved, 0x1234);
    EXPECT_EQ(system.wReserved1, 0xBEEF);
    EXPECT_TRUE(SameBytes(FromSystem(system), ours)) << std::hex << flags;
  }
}

TEST(SerialRecords, DcbHasTheSystemLayout) {
  // Both records are 28 bytes with the same field order, so their raw bytes must agree.
  static_assert(sizeof(::DCB) == sizeof(platform::DCB));
  const platform::DCB ours = Filled();
  const ::DCB system = ToSystem(ours);
  platform::DCB raw;
  // Copying the bytes bypasses FromSystem, so this checks ToSystem alone against the layout.
  std::memcpy(static_cast<void*>(&raw), &system, sizeof raw);
  EXPECT_TRUE(SameBytes(raw, ours));
}

// Each of the 32 bits of the flag word on its own: it must land on the same bit of the
// system's bit-field word and come back alone.
class DcbFlagBit : public ::testing::TestWithParam<int> {};

TEST_P(DcbFlagBit, LandsOnTheSameSystemBit) {
  platform::DCB ours;
  ours.Flags = 1u << GetParam();
  const ::DCB system = ToSystem(ours);
  std::uint32_t word = 0;
  // The flag word follows DCBlength and BaudRate, 4 bytes each, hence offset 8. It is copied as
  // bytes because a bit field has no address. For parameter 13 both words must be 0x2000.
  std::memcpy(&word, reinterpret_cast<const unsigned char*>(&system) + 8, sizeof word);
  EXPECT_EQ(word, ours.Flags);
  EXPECT_EQ(FromSystem(system).Flags, ours.Flags);
}

// The upper end is exclusive: the parameters run from 0 to 31, and a shift by 32 would be
// undefined.
INSTANTIATE_TEST_SUITE_P(AllBits, DcbFlagBit, ::testing::Range(0, 32));

// Our named bits and fields against the system's named bit fields and values.
struct NamedFlag {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  std::uint32_t ours;
  // A bit field cannot be reached through a pointer to member, so each case brings a small
  // function that reads it; a lambda without captures converts to this type.
  DWORD (*read)(const ::DCB&);
  // The value of the field itself, not its mask in the flag word: 2u shifted to the RTS control
  // position must read back as 2.
  DWORD expected;
};

class DcbNamedFlag : public ::testing::TestWithParam<NamedFlag> {};

// The round trip at the end also shows that setting one field does not disturb the others.
TEST_P(DcbNamedFlag, MapsToTheSystemField) {
  const NamedFlag& flag = GetParam();
  platform::DCB ours;
  ours.Flags = flag.ours;
  const ::DCB system = ToSystem(ours);
  EXPECT_EQ(flag.read(system), flag.expected);
  EXPECT_EQ(FromSystem(system).Flags, flag.ours);
}

// The DTR and RTS controls are two bits wide, so their cases shift a value into place instead of
// using a mask. The reserved field fDummy2 starts at bit 15 and fills the rest of the word: bit 15
// reads as 1, and bit 31 as 1 shifted by 31 - 15 = 16.
INSTANTIATE_TEST_SUITE_P(
    Fields, DcbNamedFlag,
    ::testing::Values(
        NamedFlag{"Binary", kDcbBinary, [](const ::DCB& d) -> DWORD { return d.fBinary; }, 1},
        NamedFlag{"Parity", kDcbParity, [](const ::DCB& d) -> DWORD { return d.fParity; }, 1},
        NamedFlag{"OutxCtsFlow", kDcbOutxCtsFlow,
                  [](const ::DCB& d) -> DWORD { return d.fOutxCtsFlow; }, 1},
        NamedFlag{"OutxDsrFlow", kDcbOutxDsrFlow,
                  [](const ::DCB& d) -> DWORD { return d.fOutxDsrFlow; }, 1},
        NamedFlag{"DtrEnable", 1u << kDcbDtrControlShift,
                  [](const ::DCB& d) -> DWORD { return d.fDtrControl; }, DTR_CONTROL_ENABLE},
        NamedFlag{"DtrHandshake", 2u << kDcbDtrControlShift,
                  [](const ::DCB& d) -> DWORD { return d.fDtrControl; }, DTR_CONTROL_HANDSHAKE},
        NamedFlag{"DsrSensitivity", kDcbDsrSensitivity,
                  [](const ::DCB& d) -> DWORD { return d.fDsrSensitivity; }, 1},
        NamedFlag{"TXContinueOnXoff", kDcbTXContinueOnXoff,
                  [](const ::DCB& d) -> DWORD { return d.fTXContinueOnXoff; }, 1},
        NamedFlag{"OutX", kDcbOutX, [](const ::DCB& d) -> DWORD { return d.fOutX; }, 1},
        NamedFlag{"InX", kDcbInX, [](const ::DCB& d) -> DWORD { return d.fInX; }, 1},
        NamedFlag{"ErrorChar", kDcbErrorChar, [](const ::DCB& d) -> DWORD { return d.fErrorChar; },
                  1},
        NamedFlag{"Null", kDcbNull, [](const ::DCB& d) -> DWORD { return d.fNull; }, 1},
        NamedFlag{"RtsEnable", 1u << kDcbRtsControlShift,
                  [](const ::DCB& d) -> DWORD { return d.fRtsControl; }, RTS_CONTROL_ENABLE},
        NamedFlag{"RtsHandshake", 2u << kDcbRtsControlShift,
                  [](const ::DCB& d) -> DWORD { return d.fRtsControl; }, RTS_CONTROL_HANDSHAKE},
        NamedFlag{"RtsToggle", 3u << kDcbRtsControlShift,
                  [](const ::DCB& d) -> DWORD { return d.fRtsControl; }, RTS_CONTROL_TOGGLE},
        NamedFlag{"AbortOnError", kDcbAbortOnError,
                  [](const ::DCB& d) -> DWORD { return d.fAbortOnError; }, 1},
        NamedFlag{"ReservedLow", 1u << 15, [](const ::DCB& d) -> DWORD { return d.fDummy2; }, 1},
        NamedFlag{"ReservedHigh", 1u << 31, [](const ::DCB& d) -> DWORD { return d.fDummy2; },
                  1u << 16}),
    [](const ::testing::TestParamInfo<NamedFlag>& info) { return std::string(info.param.name); });

TEST(SerialRecords, TimeoutsRoundTrip) {
  platform::COMMTIMEOUTS ours;
  // All five values differ, so a mix-up of read and write or of multiplier and constant is caught.
  // The interval takes the largest 32-bit value, which must not be narrowed.
  ours.ReadIntervalTimeout = 0xFFFF'FFFFu;
  ours.ReadTotalTimeoutMultiplier = 2;
  ours.ReadTotalTimeoutConstant = 1000;
  ours.WriteTotalTimeoutMultiplier = 3;
  ours.WriteTotalTimeoutConstant = 1001;
  const ::COMMTIMEOUTS system = ToSystem(ours);
  EXPECT_EQ(system.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(system.ReadTotalTimeoutMultiplier, 2u);
  EXPECT_EQ(system.ReadTotalTimeoutConstant, 1000u);
  EXPECT_EQ(system.WriteTotalTimeoutMultiplier, 3u);
  EXPECT_EQ(system.WriteTotalTimeoutConstant, 1001u);
  const platform::COMMTIMEOUTS back = FromSystem(system);
  EXPECT_EQ(back.ReadIntervalTimeout, ours.ReadIntervalTimeout);
  EXPECT_EQ(back.ReadTotalTimeoutMultiplier, ours.ReadTotalTimeoutMultiplier);
  EXPECT_EQ(back.ReadTotalTimeoutConstant, ours.ReadTotalTimeoutConstant);
  EXPECT_EQ(back.WriteTotalTimeoutMultiplier, ours.WriteTotalTimeoutMultiplier);
  EXPECT_EQ(back.WriteTotalTimeoutConstant, ours.WriteTotalTimeoutConstant);
}

TEST(SerialRecords, ComStatCarriesQueuesAndHoldBits) {
  ::COMSTAT system{};
  // The three bits are not adjacent: positions 0, 4 and 6 give 1 + 16 + 64 = 0x51, so a shifted or
  // reordered copy gives another word.
  system.fCtsHold = 1;
  system.fXoffSent = 1;
  system.fTxim = 1;
  // More than 65535, so a queue length squeezed through 16 bits would come back wrong.
  system.cbInQue = 70000;
  system.cbOutQue = 12;
  const platform::COMSTAT ours = FromSystem(system);
  EXPECT_EQ(ours.Flags, (1u << 0) | (1u << 4) | (1u << 6));
  EXPECT_EQ(ours.cbInQue, 70000u);
  EXPECT_EQ(ours.cbOutQue, 12u);
  std::uint32_t raw = 0;
  // The bit fields fill the first 4 bytes of the system's record, so the expected word can be read
  // straight from there. The record was zeroed at the start, which keeps the unset bits 0.
  std::memcpy(&raw, &system, sizeof raw);
  EXPECT_EQ(ours.Flags, raw);
}

struct DeviceName {
  const char* name;
  const char* path;  // empty: refused
};

class DevicePathOf : public ::testing::TestWithParam<DeviceName> {};

TEST_P(DevicePathOf, FormsTheDeviceNamespacePath) {
  EXPECT_EQ(DevicePath(GetParam().name), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DevicePathOf,
    ::testing::Values(DeviceName{"COM1", R"(\\.\COM1)"}, DeviceName{"COM12", R"(\\.\COM12)"},
                      DeviceName{"COM0", R"(\\.\COM0)"}, DeviceName{"COM255", R"(\\.\COM255)"},
                      DeviceName{"", ""}, DeviceName{"COM", ""}, DeviceName{"LPT1", ""},
                      DeviceName{"COM1:", ""}, DeviceName{"COM1\\..\\PhysicalDrive0", ""},
                      DeviceName{"com1x", ""}));

}  // namespace
}  // namespace nivra::platform::win32
