#pragma once

#include <cstdint>
#include <initializer_list>

// The line settings of the serial port component: their enumerations, the sets of them, and
// the standard rates.
namespace nivra {

enum TCommParityBits : std::uint8_t { cpbNone, cpbOdd, cpbEven, cpbMark, cpbSpace };
enum TCommByteSize : std::uint8_t { cbs4, cbs5, cbs6, cbs7, cbs8 };
enum TCommStopBits : std::uint8_t { csb1, csb15, csb2 };
enum TCommFlowControl : std::uint8_t { cfcDtrDsr, cfcRtsCts, cfcXonXoff };
enum TCommEvents : std::uint8_t {
  evRxchar,
  evRxflag,
  evTxempty,
  evCts,
  evDsr,
  evRlsd,
  evBreak,
  evErr,
  evRing,
  evPerr
};

// A set of enumeration members stored as bits: member n at bit n.
template <class Member, class Storage>
class TSmallSet {
 public:
  constexpr TSmallSet() = default;
  constexpr TSmallSet(std::initializer_list<Member> members) {
    for (Member m : members) Include(m);
  }
  static constexpr TSmallSet FromBits(Storage bits) {
    TSmallSet set;
    set.bits_ = bits;
    return set;
  }

  constexpr Storage Bits() const { return bits_; }
  constexpr bool Contains(Member m) const { return (bits_ & Bit(m)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr TSmallSet& Include(Member m) {
    bits_ = static_cast<Storage>(bits_ | Bit(m));
    return *this;
  }
  constexpr TSmallSet& Exclude(Member m) {
    bits_ = static_cast<Storage>(bits_ & ~Bit(m));
    return *this;
  }
  friend constexpr bool operator==(TSmallSet a, TSmallSet b) { return a.bits_ == b.bits_; }

 private:
  static constexpr Storage Bit(Member m) {
    return static_cast<Storage>(Storage{1} << static_cast<unsigned>(m));
  }
  Storage bits_ = 0;
};

using TCommFlowControls = TSmallSet<TCommFlowControl, std::uint8_t>;
using TCommEventMask = TSmallSet<TCommEvents, std::uint16_t>;
static_assert(sizeof(TCommFlowControls) == 1);
static_assert(sizeof(TCommEventMask) == 2);

// The standard rates with their nine-character display texts; -1 stands for a user-defined rate.
struct TBaudEntry {
  std::int32_t Rate;
  const char* DisplayName;
};
extern const TBaudEntry BaudTable[14];

}  // namespace nivra
