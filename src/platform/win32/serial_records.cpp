// Conversions between the driver interface's records and the system's own.
#include "platform/win32/serial_records.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace nivra::platform::win32 {

::DCB ToSystem(const platform::DCB& dcb) {
  ::DCB out{};
  // The length is taken over from the caller's record, not set from sizeof, so the caller must
  // have filled it in.
  out.DCBlength = dcb.DCBlength;
  out.BaudRate = dcb.BaudRate;
  const std::uint32_t flags = dcb.Flags;
  // The system's flags are one-bit fields, which keep only the lowest bit of what they are given.
  // The comparison turns a mask result such as 0x4 into 1; stored directly it would become 0.
  out.fBinary = (flags & kDcbBinary) != 0;
  out.fParity = (flags & kDcbParity) != 0;
  out.fOutxCtsFlow = (flags & kDcbOutxCtsFlow) != 0;
  out.fOutxDsrFlow = (flags & kDcbOutxDsrFlow) != 0;
  // A control mode is a small number, not a yes or no: it is cut out of the word and moved down to
  // bit 0 so that its value survives. fRtsControl below is treated the same way.
  out.fDtrControl = (flags & kDcbDtrControlMask) >> kDcbDtrControlShift;
  out.fDsrSensitivity = (flags & kDcbDsrSensitivity) != 0;
  out.fTXContinueOnXoff = (flags & kDcbTXContinueOnXoff) != 0;
  out.fOutX = (flags & kDcbOutX) != 0;
  out.fInX = (flags & kDcbInX) != 0;
  out.fErrorChar = (flags & kDcbErrorChar) != 0;
  out.fNull = (flags & kDcbNull) != 0;
  out.fRtsControl = (flags & kDcbRtsControlMask) >> kDcbRtsControlShift;
  out.fAbortOnError = (flags & kDcbAbortOnError) != 0;
  out.fDummy2 = flags >> 15;  // the 17 reserved bits travel unchanged
  out.wReserved = dcb.wReserved;
  out.XonLim = dcb.XonLim;
  out.XoffLim = dcb.XoffLim;
  out.ByteSize = dcb.ByteSize;
  out.Parity = dcb.Parity;
  out.StopBits = dcb.StopBits;
  out.XonChar = dcb.XonChar;
  out.XoffChar = dcb.XoffChar;
  out.ErrorChar = dcb.ErrorChar;
  out.EofChar = dcb.EofChar;
  out.EvtChar = dcb.EvtChar;
  out.wReserved1 = dcb.wReserved1;
  return out;
}

// The inverse of ToSystem for this record: a flag or field added to one must be added to the
// other, or a port's settings change when they are read and written back.
platform::DCB FromSystem(const ::DCB& dcb) {
  platform::DCB out;
  out.DCBlength = dcb.DCBlength;
  out.BaudRate = dcb.BaudRate;
  std::uint32_t flags = 0;
  if (dcb.fBinary) flags |= kDcbBinary;
  if (dcb.fParity) flags |= kDcbParity;
  if (dcb.fOutxCtsFlow) flags |= kDcbOutxCtsFlow;
  if (dcb.fOutxDsrFlow) flags |= kDcbOutxDsrFlow;
  // Masked after the shift, so the mode cannot spill into neighbouring flags.
  flags |=
      (static_cast<std::uint32_t>(dcb.fDtrControl) << kDcbDtrControlShift) & kDcbDtrControlMask;
  if (dcb.fDsrSensitivity) flags |= kDcbDsrSensitivity;
  if (dcb.fTXContinueOnXoff) flags |= kDcbTXContinueOnXoff;
  if (dcb.fOutX) flags |= kDcbOutX;
  if (dcb.fInX) flags |= kDcbInX;
  if (dcb.fErrorChar) flags |= kDcbErrorChar;
  if (dcb.fNull) flags |= kDcbNull;
  flags |=
      (static_cast<std::uint32_t>(dcb.fRtsControl) << kDcbRtsControlShift) & kDcbRtsControlMask;
  if (dcb.fAbortOnError) flags |= kDcbAbortOnError;
  // The cast comes before the shift because a 17-bit field is promoted to signed int, and its top
  // bit lands in bit 31: 0x1FFFF becomes 0xFFFF8000.
  flags |= static_cast<std::uint32_t>(dcb.fDummy2) << 15;
  out.Flags = flags;
  out.wReserved = dcb.wReserved;
  out.XonLim = dcb.XonLim;
  out.XoffLim = dcb.XoffLim;
  out.ByteSize = dcb.ByteSize;
  out.Parity = dcb.Parity;
  out.StopBits = dcb.StopBits;
  out.XonChar = dcb.XonChar;
  out.XoffChar = dcb.XoffChar;
  out.ErrorChar = dcb.ErrorChar;
  out.EofChar = dcb.EofChar;
  out.EvtChar = dcb.EvtChar;
  out.wReserved1 = dcb.wReserved1;
  return out;
}

::COMMTIMEOUTS ToSystem(const platform::COMMTIMEOUTS& timeouts) {
  ::COMMTIMEOUTS out{};
  // Copied without scaling or clamping, so special values such as MAXDWORD keep their meaning for
  // the system.
  out.ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
  out.ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
  out.ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
  out.WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
  out.WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
  return out;
}

platform::COMMTIMEOUTS FromSystem(const ::COMMTIMEOUTS& timeouts) {
  platform::COMMTIMEOUTS out;
  out.ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
  out.ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
  out.ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
  out.WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
  out.WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
  return out;
}

platform::COMSTAT FromSystem(const ::COMSTAT& status) {
  platform::COMSTAT out;
  std::uint32_t flags = 0;
  // The bits follow the order of the system's fields, lowest first: fCtsHold and fEof together
  // give 0x21. The reserved bits fill the word from bit 7 up.
  if (status.fCtsHold) flags |= 1u << 0;
  if (status.fDsrHold) flags |= 1u << 1;
  if (status.fRlsdHold) flags |= 1u << 2;
  if (status.fXoffHold) flags |= 1u << 3;
  if (status.fXoffSent) flags |= 1u << 4;
  if (status.fEof) flags |= 1u << 5;
  if (status.fTxim) flags |= 1u << 6;
  flags |= static_cast<std::uint32_t>(status.fReserved) << 7;
  out.Flags = flags;
  out.cbInQue = status.cbInQue;
  out.cbOutQue = status.cbOutQue;
  return out;
}

std::string DevicePath(const std::string& name) {
  // Only "COM" and a decimal number: the driver opens serial ports and nothing else that the
  // device namespace holds.
  constexpr std::string_view kPrefix = "COM";
  // A bare "COM" is refused here, since the digit loop would have nothing to reject. The match is
  // case-sensitive: "com3" gives an empty path.
  if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  for (std::size_t i = kPrefix.size(); i < name.size(); ++i) {
    // One other character refuses the whole name, so "COM1:" and "COM1\x" both give an empty path.
    if (name[i] < '0' || name[i] > '9') return {};
  }
  return "\\\\.\\" + name;
}

}  // namespace nivra::platform::win32
