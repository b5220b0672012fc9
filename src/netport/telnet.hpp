#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The Telnet framing of a serial line reached through a device server (RFC 854, 856, 1143) and
// the COM port control option on top of it (RFC 2217): pure byte work, no I/O, so that both
// systems' network ports share it and it can be tested on its own.
namespace nivra::netport::telnet {

inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

inline constexpr std::uint8_t kOptionBinary = 0;
inline constexpr std::uint8_t kOptionComPort = 44;

// Requests of the COM port control option, client to server; the server answers each with the
// same code plus kServerOffset and the value it has now.
enum ComPortCommand : std::uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
inline constexpr std::uint8_t kServerOffset = 100;

// Values of SET-PARITY, SET-STOPSIZE, SET-CONTROL and PURGE-DATA that this program uses; 0 asks
// the server for its current value of the first four.
inline constexpr std::uint8_t kAskValue = 0;
inline constexpr std::uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4,
                              kParitySpace = 5;
inline constexpr std::uint8_t kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3;
inline constexpr std::uint8_t kControlNoFlow = 1, kControlXonXoff = 2, kControlHardware = 3,
                              kControlBreakOn = 5, kControlBreakOff = 6, kControlDtrOn = 8,
                              kControlDtrOff = 9, kControlRtsOn = 11, kControlRtsOff = 12;
inline constexpr std::uint8_t kPurgeReceived = 1, kPurgeToSend = 2, kPurgeBoth = 3;

// Bits of NOTIFY-LINESTATE and NOTIFY-MODEMSTATE.
inline constexpr std::uint8_t kLineOverrun = 0x02, kLineParity = 0x04, kLineFraming = 0x08,
                              kLineBreak = 0x10;
inline constexpr std::uint8_t kModemDeltaCts = 0x01, kModemDeltaDsr = 0x02, kModemRingEnded = 0x04,
                              kModemDeltaCd = 0x08, kModemCts = 0x10, kModemDsr = 0x20,
                              kModemRing = 0x40, kModemCd = 0x80;

// Line data as it goes on the connection: every IAC doubled, and while the binary option is off
// a CR followed by NUL, as a Telnet peer expects a CR on its own.
std::string EncodeData(std::string_view data, bool binary);
// How many bytes of `data` the first `sent` bytes of EncodeData(data, binary) carry whole.
std::size_t DataBytesIn(std::string_view data, bool binary, std::size_t sent);

// IAC <verb> <option>.
std::string Command(std::uint8_t verb, std::uint8_t option);
// IAC SB COM-PORT-OPTION <command> <value, IAC doubled> IAC SE.
std::string ComPortRequest(std::uint8_t command, std::string_view value);
std::string ComPortRequest(std::uint8_t command, std::uint8_t value);
std::string BigEndian32(std::uint32_t value);

// A message of the peer other than line data.
struct Message {
  enum class Kind { kCommand, kSubnegotiation };
  Kind kind = Kind::kCommand;
  std::uint8_t verb = 0;    // kCommand: WILL, WONT, DO, DONT or another command byte
  std::uint8_t option = 0;  // the option (kSubnegotiation: the option the block belongs to)
  std::string payload;      // kSubnegotiation: the bytes after the option, IAC undoubled
  // How much line data the decoder had put out when the message was complete: the data before
  // the message and the data after it can be told apart.
  std::size_t position = 0;
  bool operator==(const Message& other) const {
    return kind == other.kind && verb == other.verb && option == other.option &&
           payload == other.payload;
  }
};

// Splits what arrives into line data and messages. A message may come in pieces over several
// calls; the decoder keeps its place. `binary` is whether the peer sends in binary mode (then a
// CR is data like any byte, else the NUL of a CR NUL pair is dropped).
class Decoder {
 public:
  // The longest subnegotiation payload taken: the COM port option's blocks are a few bytes.
  static constexpr std::size_t kLongestSubnegotiation = 4096;

  // Appends the line data to `data` and each message, with its position in `data`, to
  // `messages`. A subnegotiation that runs past kLongestSubnegotiation (a peer that sent
  // IAC SB and never IAC SE) is a broken stream: the decoder fails, and from then on takes
  // nothing more.
  void Feed(std::string_view bytes, bool binary, std::string& data, std::vector<Message>& messages);
  bool Failed() const { return state_ == State::kFailed; }

 private:
  enum class State { kData, kCr, kIac, kVerb, kSbOption, kSbData, kSbIac, kFailed };
  State state_ = State::kData;
  std::uint8_t verb_ = 0;
  Message block_;
};

// Option negotiation without loops (RFC 1143, reduced to a side that only ever asks to enable):
// for each option the state on this side (WILL/WONT) and on the peer's (DO/DONT).
class Negotiation {
 public:
  enum class State : std::uint8_t { kNo, kYes, kWantYes };

  // Asks for `option` on this side (WILL) and/or the peer's (DO); returns the requests to send.
  std::string Request(std::uint8_t option, bool local, bool remote);
  // Handles WILL, WONT, DO or DONT from the peer; returns the answer to send, if any. Options
  // never asked for are refused.
  std::string Receive(std::uint8_t verb, std::uint8_t option);

  State Local(std::uint8_t option) const { return local_[option]; }
  State Remote(std::uint8_t option) const { return remote_[option]; }
  // No request about `option` waits for its answer.
  bool Settled(std::uint8_t option) const {
    return local_[option] != State::kWantYes && remote_[option] != State::kWantYes;
  }

 private:
  std::array<State, 256> local_{};
  std::array<State, 256> remote_{};
  std::array<bool, 256> accept_local_{};
  std::array<bool, 256> accept_remote_{};
};

// A COM port control block of the server: its command (server code) and value.
struct ComPortReply {
  std::uint8_t command = 0;  // the client's command code (the server's minus kServerOffset)
  std::string value;
};
// The reply a subnegotiation payload of the COM port option carries; nothing for a payload that
// is no server block.
std::optional<ComPortReply> ParseComPortReply(std::string_view payload);
// The 32-bit value of a SET-BAUDRATE answer; nothing when it is not four bytes long.
std::optional<std::uint32_t> ReadBigEndian32(std::string_view value);

}  // namespace nivra::netport::telnet
