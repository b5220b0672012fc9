/*
 * Translates serial line settings between a DCB and a termios record, in both directions, working
 * only on the records passed in. The rate travels apart from the rest: DcbToTermios merely refuses
 * 0, TermiosToDcb is handed the rate, and the kSpeeds table converts between numbers and speed
 * constants. Going back, TermiosToDcb reads the flags already in the block to settle what termios
 * cannot express, so it needs the block last applied, not a blank one.
 */
#include "platform/posix/termios_mapping.hpp"

#include <array>
#include <utility>

namespace nivra::platform::posix {
namespace {

// The array size must match the rows: with too few, the remainder would be zero-filled pairs. The
// B0 row only serves RateOfSpeed.
constexpr std::array<std::pair<std::uint32_t, speed_t>, 31> kSpeeds{{
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
    {0, B0},
}};

// Yields 0 to 3, comparable with the RTS_CONTROL_* values: Flags 0x2000 gives 2,
// RTS_CONTROL_HANDSHAKE.
std::uint32_t RtsControl(const DCB& dcb) {
  return (dcb.Flags & kDcbRtsControlMask) >> kDcbRtsControlShift;
}

// Either field is enough, because CRTSCTS switches both directions together.
bool WantsCtsHandshake(const DCB& dcb) {
  return (dcb.Flags & kDcbOutxCtsFlow) != 0 || RtsControl(dcb) == RTS_CONTROL_HANDSHAKE;
}

void SetFlag(DCB& dcb, std::uint32_t flag, bool on) {
  dcb.Flags = on ? (dcb.Flags | flag) : (dcb.Flags & ~flag);
}

}  // namespace

std::optional<speed_t> StandardSpeed(std::uint32_t rate) {
  // Otherwise 0 would match the last row and return B0, which means hang up.
  if (rate == 0) return std::nullopt;
  for (const auto& [r, speed] : kSpeeds) {
    if (r == rate) return speed;
  }
  return std::nullopt;
}

std::uint32_t RateOfSpeed(speed_t speed) {
  for (const auto& [rate, s] : kSpeeds) {
    if (s == speed) return rate;
  }
  return 0;
}

bool DcbToTermios(const DCB& dcb, termios& tio) {
  if (dcb.BaudRate == 0) return false;

  tcflag_t size = 0;
  switch (dcb.ByteSize) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      return false;
  }

  // A UART that sends "two" stop bits after a 5-bit character sends one and a half, so 1.5 is
  // only possible, and 2 only impossible, with 5 data bits.
  bool two_stop = false;
  switch (dcb.StopBits) {
    case ONESTOPBIT:
      break;
    case ONE5STOPBITS:
      if (dcb.ByteSize != 5) return false;
      two_stop = true;
      break;
    case TWOSTOPBITS:
      if (dcb.ByteSize == 5) return false;
      two_stop = true;
      break;
    default:
      return false;
  }

  tcflag_t parity = 0;
  switch (dcb.Parity) {
    case NOPARITY:
      break;
    case ODDPARITY:
      parity = PARENB | PARODD;
      break;
    case EVENPARITY:
      parity = PARENB;
      break;
    case MARKPARITY:
      // CMSPAR makes the parity bit constant; PARODD then selects 1 (mark) instead of 0 (space).
      parity = PARENB | CMSPAR | PARODD;
      break;
    case SPACEPARITY:
      parity = PARENB | CMSPAR;
      break;
    default:
      return false;
  }

  const bool out_x = (dcb.Flags & kDcbOutX) != 0;
  const bool in_x = (dcb.Flags & kDcbInX) != 0;
  // Equal characters matter only when software handshaking is on; a block with both left at 0
  // passes otherwise.
  if ((out_x || in_x) && dcb.XonChar == dcb.XoffChar) return false;

  // Every refusal has to come before this first write to `tio`. The size bits form one field, so
  // CS7 merged over an uncleared CS8 would still read as CS8.
  tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  // CLOCAL ignores the carrier line, and CREAD turns the receiver on.
  tio.c_cflag |= size | parity | CLOCAL | CREAD;
  if (two_stop) tio.c_cflag |= CSTOPB;
  if (WantsCtsHandshake(dcb)) tio.c_cflag |= CRTSCTS;

  // With IXANY off only the XON character resumes output; with ISTRIP off the eighth data bit
  // survives.
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  if (out_x) tio.c_iflag |= IXON;
  if (in_x) tio.c_iflag |= IXOFF;
  if ((dcb.Flags & kDcbParity) != 0 && dcb.Parity != NOPARITY) tio.c_iflag |= INPCK;

  tio.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  tio.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  return true;
}

void TermiosToDcb(const termios& tio, std::uint32_t rate, DCB& dcb) {
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = rate;

  switch (tio.c_cflag & CSIZE) {
    case CS5:
      dcb.ByteSize = 5;
      break;
    case CS6:
      dcb.ByteSize = 6;
      break;
    case CS7:
      dcb.ByteSize = 7;
      break;
    default:
      dcb.ByteSize = 8;
      break;
  }

  if ((tio.c_cflag & PARENB) == 0) {
    dcb.Parity = NOPARITY;
  } else if ((tio.c_cflag & CMSPAR) != 0) {
    dcb.Parity = (tio.c_cflag & PARODD) != 0 ? MARKPARITY : SPACEPARITY;
  } else {
    dcb.Parity = (tio.c_cflag & PARODD) != 0 ? ODDPARITY : EVENPARITY;
  }
  // Without parity, DcbToTermios drops the kDcbParity request, so INPCK says nothing about it and
  // the flag stays.
  if ((tio.c_cflag & PARENB) != 0) SetFlag(dcb, kDcbParity, (tio.c_iflag & INPCK) != 0);

  // Needs ByteSize from above: CSTOPB means 1.5 stop bits with 5 data bits, otherwise 2.
  if ((tio.c_cflag & CSTOPB) == 0) {
    dcb.StopBits = ONESTOPBIT;
  } else {
    dcb.StopBits = dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
  }

  // The line knows only "CTS handshaking or not"; which of the two fields asked for it is kept
  // from the last block unless the line now says otherwise.
  const bool cts = (tio.c_cflag & CRTSCTS) != 0;
  // A block that asked through RTS handshaking alone agrees with CRTSCTS here and does not gain
  // kDcbOutxCtsFlow.
  if (cts != WantsCtsHandshake(dcb)) {
    if (cts) {
      dcb.Flags |= kDcbOutxCtsFlow;
      dcb.Flags =
          (dcb.Flags & ~kDcbRtsControlMask) | (RTS_CONTROL_HANDSHAKE << kDcbRtsControlShift);
    } else {
      dcb.Flags &= ~kDcbOutxCtsFlow;
      // Left at handshake, this field alone would still count as wanting CTS; other RTS modes are
      // kept.
      if (RtsControl(dcb) == RTS_CONTROL_HANDSHAKE) {
        dcb.Flags = (dcb.Flags & ~kDcbRtsControlMask) | (RTS_CONTROL_ENABLE << kDcbRtsControlShift);
      }
    }
  }

  // IXON obeys received XOFF characters; IXOFF sends them to hold back the other end.
  SetFlag(dcb, kDcbOutX, (tio.c_iflag & IXON) != 0);
  SetFlag(dcb, kDcbInX, (tio.c_iflag & IXOFF) != 0);
  dcb.XonChar = static_cast<char>(tio.c_cc[VSTART]);
  dcb.XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
}

}  // namespace nivra::platform::posix
