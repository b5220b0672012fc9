#include "platform/network_serial_driver.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/interrupts.hpp"
#include "platform/network_port.hpp"
#include "platform/serial_errors.hpp"
#include "platform/telnet.hpp"

namespace nivra::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Received bytes that nobody reads are held up to this much; beyond it the connection is not
// read, and the server holds the rest back instead of the program dropping it. The receive
// handler is told the count in 16 bits, as on a local port whose input queue is never larger:
// a larger queue would be announced as its count modulo 64 KiB, and the rest never read.
constexpr std::size_t kInputLimit = 0xFFFF;
constexpr std::size_t kReceiveChunk = 4096;
// A write whose time-outs are both 0 has no limit on a local port; on the network it gets this
// one, far above anything a line needs.
constexpr milliseconds kLongestSend{24 * 60 * 60 * 1000};

// The network driver's handles start here: the system's drivers give out far smaller ones (the
// termios driver counts from 1, Windows handles stay well below this).
constexpr CommHandle kNetworkHandleBase = CommHandle{1} << 30;

thread_local std::uint32_t t_last_error = 0;

bool Fail(std::uint32_t error) {
  t_last_error = error;
  return false;
}

std::optional<Clock::time_point> DeadlineAfter(std::uint64_t ms) {
  constexpr std::uint64_t kNoLimitMs = std::uint64_t{1} << 40;
  if (ms >= kNoLimitMs) return std::nullopt;
  return Clock::now() + milliseconds(static_cast<std::int64_t>(ms));
}

std::uint8_t FlowControlOf(const DCB& dcb) {
  const std::uint32_t rts = (dcb.Flags & kDcbRtsControlMask) >> kDcbRtsControlShift;
  if ((dcb.Flags & kDcbOutxCtsFlow) != 0 || rts == RTS_CONTROL_HANDSHAKE) {
    return telnet::kControlHardware;
  }
  if ((dcb.Flags & (kDcbOutX | kDcbInX)) != 0) return telnet::kControlXonXoff;
  return telnet::kControlNoFlow;
}

void SetFlowControl(DCB& dcb, std::uint8_t flow) {
  dcb.Flags &= ~(kDcbOutxCtsFlow | kDcbOutX | kDcbInX | kDcbRtsControlMask);
  if (flow == telnet::kControlHardware) {
    dcb.Flags |= kDcbOutxCtsFlow | (RTS_CONTROL_HANDSHAKE << kDcbRtsControlShift);
  } else {
    dcb.Flags |= RTS_CONTROL_ENABLE << kDcbRtsControlShift;
    if (flow == telnet::kControlXonXoff) dcb.Flags |= kDcbOutX | kDcbInX;
  }
}

std::uint8_t StopSizeOf(std::uint8_t stop_bits) {
  if (stop_bits == ONE5STOPBITS) return telnet::kStopOneAndHalf;
  return stop_bits == TWOSTOPBITS ? telnet::kStopTwo : telnet::kStopOne;
}

std::optional<std::uint8_t> StopBitsOf(std::uint8_t stop_size) {
  switch (stop_size) {
    case telnet::kStopOne:
      return ONESTOPBIT;
    case telnet::kStopTwo:
      return TWOSTOPBITS;
    case telnet::kStopOneAndHalf:
      return ONE5STOPBITS;
    default:
      return std::nullopt;
  }
}

DCB DefaultDcb() {
  DCB dcb;
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = 9600;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.Flags = kDcbBinary | (DTR_CONTROL_ENABLE << kDcbDtrControlShift) |
              (RTS_CONTROL_ENABLE << kDcbRtsControlShift);
  dcb.XonChar = 17;
  dcb.XoffChar = 19;
  return dcb;
}

// One request of the COM port control option and the value the server must answer with (at
// most four bytes, held in place).
struct Request {
  Request(std::uint8_t code, std::string_view text) : command(code) {
    length = std::min(text.size(), bytes.size());
    std::copy_n(text.begin(), length, bytes.begin());
  }
  std::string_view value() const { return {bytes.data(), length}; }

  std::uint8_t command = 0;
  std::array<char, 4> bytes{};
  std::size_t length = 0;
};

// One connection to a server: its socket, the thread that reads it, and the state of the line
// as the driver shows it.
class Connection {
 public:
  Connection(std::unique_ptr<StreamSocket> socket, NetworkProtocol protocol,
             const NetworkOptions& options)
      : socket_(std::move(socket)), protocol_(protocol), options_(options) {}

  ~Connection() { Close(); }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() {
    reader_ = std::thread([this] { ReadLoop(); });
  }

  // Ends the connection and the reading thread; every call waiting on the connection returns.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    socket_->Shutdown();
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

  // Starts reading the connection; for an rfc2217:// port the Telnet side first: the options
  // both ways, then the server's line settings.
  bool Negotiate(std::uint32_t& error) {
    if (protocol_ != NetworkProtocol::kRfc2217) {
      Start();
      return true;
    }
    // What this side wants is known before the first byte of the server is read: a server that
    // offers the options at once (most do) gets them agreed, not refused.
    std::string requests;
    {
      std::lock_guard lock(mutex_);
      requests = negotiation_.Request(telnet::kOptionBinary, true, true) +
                 negotiation_.Request(telnet::kOptionComPort, true, false);
    }
    Start();
    if (!SendBytes(requests, options_.reply_limit, error)) return false;
    {
      std::unique_lock lock(mutex_);
      const auto deadline = Clock::now() + options_.reply_limit;
      const bool settled = changed_.wait_until(lock, deadline, [&] {
        return lost_ || (negotiation_.Settled(telnet::kOptionBinary) &&
                         negotiation_.Settled(telnet::kOptionComPort));
      });
      if (lost_) {
        error = lost_error_;
        return false;
      }
      if (!settled) {
        error = kNetErrorNoReply;
        return false;
      }
      if (negotiation_.Local(telnet::kOptionComPort) != telnet::Negotiation::State::kYes) {
        error = kNetErrorNotSupported;
        return false;
      }
    }
    // The line as the server has it, so that only what differs is ever sent.
    std::vector<Request> asks = {
        {telnet::kSetBaudRate, telnet::BigEndian32(0)},
        {telnet::kSetDataSize, std::string(1, '\0')},
        {telnet::kSetParity, std::string(1, '\0')},
        {telnet::kSetStopSize, std::string(1, '\0')},
        {telnet::kSetControl, std::string(1, '\0')},
    };
    std::map<std::uint8_t, std::string> answers;
    if (!Exchange(asks, answers, error)) return false;
    std::lock_guard lock(mutex_);
    if (auto rate = telnet::ReadBigEndian32(answers[telnet::kSetBaudRate]); rate && *rate != 0) {
      dcb_.BaudRate = *rate;
    }
    const auto byte_of = [&](std::uint8_t command) -> int {
      const std::string& value = answers[command];
      return value.size() == 1 ? static_cast<std::uint8_t>(value[0]) : -1;
    };
    if (const int size = byte_of(telnet::kSetDataSize); size >= 5 && size <= 8) {
      dcb_.ByteSize = static_cast<std::uint8_t>(size);
    }
    if (const int parity = byte_of(telnet::kSetParity);
        parity >= telnet::kParityNone && parity <= telnet::kParitySpace) {
      dcb_.Parity = static_cast<std::uint8_t>(parity - telnet::kParityNone);
    }
    if (const int stop = byte_of(telnet::kSetStopSize); stop >= 0) {
      if (auto bits = StopBitsOf(static_cast<std::uint8_t>(stop))) dcb_.StopBits = *bits;
    }
    if (const int flow = byte_of(telnet::kSetControl);
        flow >= telnet::kControlNoFlow && flow <= telnet::kControlHardware) {
      SetFlowControl(dcb_, static_cast<std::uint8_t>(flow));
    }
    // Line errors and breaks are reported only when asked for; the modem lines by default.
    const std::string mask = telnet::ComPortRequest(
        telnet::kSetLineStateMask,
        static_cast<std::uint8_t>(telnet::kLineOverrun | telnet::kLineParity |
                                  telnet::kLineFraming | telnet::kLineBreak));
    return SendBytes(mask, options_.reply_limit, error);
  }

  bool IsRfc2217() const { return protocol_ == NetworkProtocol::kRfc2217; }

  bool GetState(DCB& dcb) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrorInvalidHandle);
    dcb = dcb_;
    return true;
  }

  bool SetState(const DCB& dcb) {
    std::lock_guard exchange(exchange_mutex_);
    DCB current;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Fail(kErrorInvalidHandle);
      current = dcb_;
      if (!IsRfc2217()) {
        // The server's own settings apply: nothing to send, nothing to refuse.
        dcb_ = dcb;
        return true;
      }
    }
    std::vector<Request> requests;
    if (dcb.BaudRate != current.BaudRate) {
      requests.push_back({telnet::kSetBaudRate, telnet::BigEndian32(dcb.BaudRate)});
    }
    if (dcb.ByteSize != current.ByteSize) {
      requests.push_back({telnet::kSetDataSize, std::string(1, static_cast<char>(dcb.ByteSize))});
    }
    if (dcb.Parity != current.Parity) {
      if (dcb.Parity > SPACEPARITY) return Fail(kErrorInvalidParameter);
      requests.push_back({telnet::kSetParity,
                          std::string(1, static_cast<char>(dcb.Parity + telnet::kParityNone))});
    }
    if (dcb.StopBits != current.StopBits) {
      if (dcb.StopBits > TWOSTOPBITS) return Fail(kErrorInvalidParameter);
      requests.push_back(
          {telnet::kSetStopSize, std::string(1, static_cast<char>(StopSizeOf(dcb.StopBits)))});
    }
    if (FlowControlOf(dcb) != FlowControlOf(current)) {
      requests.push_back(
          {telnet::kSetControl, std::string(1, static_cast<char>(FlowControlOf(dcb)))});
    }
    std::map<std::uint8_t, std::string> answers;
    std::uint32_t error = 0;
    if (!requests.empty() && !Exchange(requests, answers, error)) return Fail(error);

    // What the server confirmed is the line now, whether or not everything was taken.
    bool refused = false;
    DCB confirmed = current;
    for (const Request& request : requests) {
      const std::string& answer = answers[request.command];
      if (answer != request.value()) {
        refused = true;
        continue;
      }
      switch (request.command) {
        case telnet::kSetBaudRate:
          confirmed.BaudRate = dcb.BaudRate;
          break;
        case telnet::kSetDataSize:
          confirmed.ByteSize = dcb.ByteSize;
          break;
        case telnet::kSetParity:
          confirmed.Parity = dcb.Parity;
          break;
        case telnet::kSetStopSize:
          confirmed.StopBits = dcb.StopBits;
          break;
        case telnet::kSetControl:
          SetFlowControl(confirmed, FlowControlOf(dcb));
          break;
      }
    }
    std::lock_guard lock(mutex_);
    if (refused) {
      dcb_ = confirmed;
      return Fail(kErrorInvalidParameter);
    }
    // The fields the server has no say in are kept as given.
    dcb_ = dcb;
    return true;
  }

  bool GetMask(std::uint32_t& mask) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrorInvalidHandle);
    mask = mask_;
    return true;
  }

  bool SetMask(std::uint32_t mask) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Fail(kErrorInvalidHandle);
      mask_ = mask;
      ++mask_generation_;
    }
    changed_.notify_all();
    return true;
  }

  bool SetTimeouts(const COMMTIMEOUTS& timeouts) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrorInvalidHandle);
    timeouts_ = timeouts;
    return true;
  }

  bool WaitEvent(std::uint32_t& event_word) {
    event_word = 0;
    std::unique_lock lock(mutex_);
    if (closed_) return Fail(kErrorInvalidHandle);
    if (mask_ == 0 || waiting_) return Fail(kErrorInvalidParameter);
    waiting_ = true;
    const std::uint64_t generation = mask_generation_;
    for (;;) {
      if (closed_) {
        waiting_ = false;
        return Fail(kErrorOperationAborted);
      }
      if (mask_generation_ != generation) break;  // the mask changed: word 0
      if (rx_announced_ > input_.size()) rx_announced_ = input_.size();
      std::uint32_t word = 0;
      if ((mask_ & EV_RXCHAR) != 0 && input_.size() > rx_announced_) {
        rx_announced_ = input_.size();
        word |= EV_RXCHAR;
      }
      if ((mask_ & EV_TXEMPTY) != 0 && tx_pending_) {
        tx_pending_ = false;
        word |= EV_TXEMPTY;
      }
      word |= line_events_ & mask_;
      line_events_ &= ~mask_;
      if (word != 0) {
        event_word = word;
        break;
      }
      if (lost_) {
        // The line hung up and everything that came before it has been announced.
        waiting_ = false;
        return Fail(lost_error_);
      }
      changed_.wait(lock);
    }
    waiting_ = false;
    return true;
  }

  bool ClearErrors(std::uint32_t& errors, COMSTAT& status) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrorInvalidHandle);
    errors = line_errors_;
    line_errors_ = 0;
    status = COMSTAT{};
    status.cbInQue = static_cast<std::uint32_t>(std::min<std::size_t>(input_.size(), 0xFFFFFFFFu));
    status.cbOutQue = 0;  // everything written is with the system already
    return true;
  }

  bool ModemStatus(std::uint32_t& status) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrorInvalidHandle);
    if (!IsRfc2217()) return Fail(kNetErrorNotSupported);
    status = 0;
    if ((modem_ & telnet::kModemCts) != 0) status |= MS_CTS_ON;
    if ((modem_ & telnet::kModemDsr) != 0) status |= MS_DSR_ON;
    if ((modem_ & telnet::kModemRing) != 0) status |= MS_RING_ON;
    if ((modem_ & telnet::kModemCd) != 0) status |= MS_RLSD_ON;
    return true;
  }

  bool Escape(std::uint32_t function) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Fail(kErrorInvalidHandle);
    }
    if (!IsRfc2217()) return Fail(kNetErrorNotSupported);
    std::uint8_t control = 0;
    switch (function) {
      case SETDTR:
        control = telnet::kControlDtrOn;
        break;
      case CLRDTR:
        control = telnet::kControlDtrOff;
        break;
      case SETRTS:
        control = telnet::kControlRtsOn;
        break;
      case CLRRTS:
        control = telnet::kControlRtsOff;
        break;
      case SETBREAK:
        control = telnet::kControlBreakOn;
        break;
      case CLRBREAK:
        control = telnet::kControlBreakOff;
        break;
      default:
        return Fail(kErrorInvalidParameter);
    }
    // The server's answer is not waited for: it only repeats the state, and a close must not
    // wait on it.
    std::uint32_t error = 0;
    return SendBytes(telnet::ComPortRequest(telnet::kSetControl, control), options_.reply_limit,
                     error) ||
           Fail(error);
  }

  bool Purge(std::uint32_t flags) {
    const bool rx = (flags & (PURGE_RXABORT | PURGE_RXCLEAR)) != 0;
    const bool tx = (flags & (PURGE_TXABORT | PURGE_TXCLEAR)) != 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Fail(kErrorInvalidHandle);
      if (rx) DropInput(input_base_ + input_.size());
      if (tx) tx_pending_ = false;
      if (!IsRfc2217() || (!rx && !tx) || lost_) return true;
    }
    // The server's buffers too. Bytes it sent before it purged are still on their way: they
    // come before its answer, and are dropped with it.
    std::lock_guard exchange(exchange_mutex_);
    const std::uint8_t what =
        rx && tx ? telnet::kPurgeBoth : (rx ? telnet::kPurgeReceived : telnet::kPurgeToSend);
    std::map<std::uint8_t, std::string> answers;
    std::uint32_t error = 0;
    if (!Exchange({{telnet::kPurgeData, std::string(1, static_cast<char>(what))}}, answers,
                  error)) {
      return Fail(error);
    }
    if (rx) {
      std::lock_guard lock(mutex_);
      DropInput(purge_mark_);
    }
    return true;
  }

  bool Write(const void* buffer, std::uint32_t count, std::uint32_t& written) {
    written = 0;
    COMMTIMEOUTS timeouts;
    bool binary = true;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Fail(kErrorInvalidHandle);
      if (lost_) return Fail(lost_error_);
      timeouts = timeouts_;
      binary = negotiation_.Local(telnet::kOptionBinary) == telnet::Negotiation::State::kYes;
    }
    milliseconds limit = kLongestSend;
    if (timeouts.WriteTotalTimeoutMultiplier != 0 || timeouts.WriteTotalTimeoutConstant != 0) {
      const std::uint64_t ms = std::uint64_t{timeouts.WriteTotalTimeoutMultiplier} * count +
                               timeouts.WriteTotalTimeoutConstant;
      limit = milliseconds(
          static_cast<std::int64_t>(std::min<std::uint64_t>(ms, kLongestSend.count())));
    }
    const std::string_view data(static_cast<const char*>(buffer), count);
    const std::string encoded = IsRfc2217() ? telnet::EncodeData(data, binary) : std::string(data);
    std::size_t sent = 0;
    std::uint32_t error = 0;
    const bool ok = SendBytes(encoded, limit, error, &sent);
    written =
        static_cast<std::uint32_t>(IsRfc2217() ? telnet::DataBytesIn(data, binary, sent) : sent);
    if (written > 0) {
      {
        std::lock_guard lock(mutex_);
        tx_pending_ = true;
      }
      changed_.notify_all();
    }
    // Out of time: the write completes with what went, as on a local port.
    if (!ok && error != kNetErrorTimedOut) return Fail(error);
    return true;
  }

  bool Read(void* buffer, std::uint32_t count, std::uint32_t& read) {
    read = 0;
    std::unique_lock lock(mutex_);
    if (closed_) return Fail(kErrorInvalidHandle);
    const COMMTIMEOUTS t = timeouts_;
    // The rules of a local port: interval MAXDWORD with both totals 0 returns what is there;
    // with the multiplier MAXDWORD too it returns as soon as anything is there; otherwise the
    // read waits for `count` bytes, the total limit (none when both totals are 0) or a gap
    // between two bytes longer than the interval limit (none when 0).
    const bool at_once = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                         t.ReadTotalTimeoutConstant == 0;
    const bool any_bytes =
        t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD;
    const bool interval_limit = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;
    std::optional<Clock::time_point> deadline;
    if (any_bytes) {
      deadline = DeadlineAfter(t.ReadTotalTimeoutConstant);
    } else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
      deadline = DeadlineAfter(std::uint64_t{t.ReadTotalTimeoutMultiplier} * count +
                               t.ReadTotalTimeoutConstant);
    }
    std::size_t seen = input_.size();
    std::optional<Clock::time_point> interval_deadline;
    if (interval_limit && seen > 0) interval_deadline = DeadlineAfter(t.ReadIntervalTimeout);
    while (input_.size() < count && !at_once && !(any_bytes && !input_.empty()) && !lost_) {
      if (closed_) return Fail(kErrorOperationAborted);
      std::optional<Clock::time_point> until = deadline;
      if (interval_deadline && (!until || *interval_deadline < *until)) until = interval_deadline;
      if (until) {
        if (changed_.wait_until(lock, *until) == std::cv_status::timeout && input_.size() == seen) {
          break;
        }
      } else {
        changed_.wait(lock);
      }
      if (input_.size() > seen) {
        seen = input_.size();
        if (interval_limit) interval_deadline = DeadlineAfter(t.ReadIntervalTimeout);
      }
    }
    const std::size_t n = std::min<std::size_t>(count, input_.size());
    if (n == 0 && count > 0 && lost_) return Fail(lost_error_);
    if (n > 0) std::memcpy(buffer, input_.data(), n);
    DropInput(input_base_ + n);
    // A read that leaves bytes behind has them announced again: a receive handler takes what
    // it was told of, and bytes that came before its look would otherwise wait unannounced
    // until more come, which after a device's last burst is never.
    if (n > 0) rx_announced_ = 0;
    read = static_cast<std::uint32_t>(n);
    lock.unlock();
    changed_.notify_all();  // room for the reading thread again
    return true;
  }

 private:
  // Sends bytes as they are; one sender at a time, so that messages never interleave.
  bool SendBytes(std::string_view bytes, milliseconds limit, std::uint32_t& error,
                 std::size_t* sent_out = nullptr) {
    std::lock_guard lock(send_mutex_);
    std::size_t sent = 0;
    const bool ok = socket_->Send(bytes, limit, sent, error);
    if (sent_out != nullptr) *sent_out = sent;
    return ok;
  }

  // Sends the requests together and waits, within the reply limit, for the server's answer to
  // each; the answers are the values the server sent.
  bool Exchange(const std::vector<Request>& requests, std::map<std::uint8_t, std::string>& answers,
                std::uint32_t& error) {
    std::map<std::uint8_t, std::uint64_t> before;
    std::string bytes;
    {
      std::lock_guard lock(mutex_);
      if (lost_) {
        error = lost_error_;
        return false;
      }
      for (const Request& request : requests) {
        before[request.command] = reply_count_[request.command];
        bytes += telnet::ComPortRequest(request.command, request.value());
      }
    }
    if (!SendBytes(bytes, options_.reply_limit, error)) return false;
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + options_.reply_limit;
    const auto all_answered = [&] {
      for (const auto& [command, count] : before) {
        if (reply_count_[command] == count) return false;
      }
      return true;
    };
    changed_.wait_until(lock, deadline, [&] { return closed_ || lost_ || all_answered(); });
    if (closed_) {
      error = kErrorOperationAborted;
      return false;
    }
    if (!all_answered()) {
      error = lost_ ? lost_error_ : kNetErrorNoReply;
      return false;
    }
    for (const auto& entry : before) answers[entry.first] = reply_value_[entry.first];
    return true;
  }

  // Drops the received bytes up to the stream position `end` (mutex_ held).
  void DropInput(std::uint64_t end) {
    if (end <= input_base_) return;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(end - input_base_, input_.size()));
    input_.erase(0, n);
    input_base_ += n;
    rx_announced_ -= std::min(rx_announced_, n);
  }

  void ReadLoop() {
    std::array<char, kReceiveChunk> buffer{};
    for (;;) {
      std::size_t room = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || input_.size() < kInputLimit; });
        if (closed_) return;
        // Never more than the queue has room for: Telnet framing only ever makes data shorter.
        room = std::min(buffer.size(), kInputLimit - input_.size());
      }
      std::uint32_t error = 0;
      const std::ptrdiff_t n = socket_->Receive(buffer.data(), room, error);
      if (n <= 0) {
        {
          std::lock_guard lock(mutex_);
          lost_ = true;
          lost_error_ = n == 0 ? kNetErrorConnectionReset : error;
        }
        changed_.notify_all();
        return;
      }
      const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
      std::string answers;
      bool broken = false;
      {
        std::lock_guard lock(mutex_);
        if (IsRfc2217()) {
          Decode(bytes, answers);
          // A server that breaks the framing cannot be read any further: the line is lost, as
          // if it had hung up, after the data that came before.
          if (decoder_.Failed()) {
            lost_ = true;
            lost_error_ = kNetErrorProtocol;
            broken = true;
          }
        } else {
          input_.append(bytes);
        }
      }
      changed_.notify_all();
      if (broken) {
        socket_->Shutdown();
        return;
      }
      if (!answers.empty()) {
        std::uint32_t ignored = 0;
        SendBytes(answers, options_.reply_limit, ignored);
      }
    }
  }

  // Takes the server's bytes apart (mutex_ held); what must be answered goes to `answers`.
  void Decode(std::string_view bytes, std::string& answers) {
    const bool binary =
        negotiation_.Remote(telnet::kOptionBinary) == telnet::Negotiation::State::kYes;
    messages_.clear();
    decoder_.Feed(bytes, binary, input_, messages_);
    for (const telnet::Message& message : messages_) {
      if (message.kind == telnet::Message::Kind::kCommand) {
        if (message.verb >= telnet::kWill && message.verb <= telnet::kDont) {
          answers += negotiation_.Receive(message.verb, message.option);
        }
        continue;
      }
      if (message.option != telnet::kOptionComPort) continue;
      const auto reply = telnet::ParseComPortReply(message.payload);
      if (!reply) continue;
      switch (reply->command) {
        case telnet::kNotifyLineState:
          if (reply->value.size() == 1) LineState(static_cast<std::uint8_t>(reply->value[0]));
          break;
        case telnet::kNotifyModemState:
          if (reply->value.size() == 1) ModemState(static_cast<std::uint8_t>(reply->value[0]));
          break;
        case telnet::kPurgeData:
          // Everything before the answer was sent before the server purged.
          purge_mark_ = input_base_ + message.position;
          [[fallthrough]];
        default:
          reply_value_[reply->command] = reply->value;
          ++reply_count_[reply->command];
          break;
      }
    }
  }

  void LineState(std::uint8_t state) {
    if ((state & telnet::kLineOverrun) != 0) line_errors_ |= CE_OVERRUN;
    if ((state & telnet::kLineParity) != 0) line_errors_ |= CE_RXPARITY;
    if ((state & telnet::kLineFraming) != 0) line_errors_ |= CE_FRAME;
    if ((state & (telnet::kLineOverrun | telnet::kLineParity | telnet::kLineFraming)) != 0) {
      line_events_ |= EV_ERR;
    }
    if ((state & telnet::kLineBreak) != 0) {
      line_errors_ |= CE_BREAK;
      line_events_ |= EV_BREAK;
    }
  }

  void ModemState(std::uint8_t state) {
    // The first report tells the lines as they are, as a local port's lines are at its open; the
    // events are the changes after it.
    if (modem_known_) {
      const std::uint8_t changed = static_cast<std::uint8_t>(state ^ modem_);
      if ((changed & telnet::kModemCts) != 0 || (state & telnet::kModemDeltaCts) != 0) {
        line_events_ |= EV_CTS;
      }
      if ((changed & telnet::kModemDsr) != 0 || (state & telnet::kModemDeltaDsr) != 0) {
        line_events_ |= EV_DSR;
      }
      if ((changed & telnet::kModemCd) != 0 || (state & telnet::kModemDeltaCd) != 0) {
        line_events_ |= EV_RLSD;
      }
      if ((state & telnet::kModemRingEnded) != 0) line_events_ |= EV_RING;
    }
    modem_ = state;
    modem_known_ = true;
  }

  const std::unique_ptr<StreamSocket> socket_;
  const NetworkProtocol protocol_;
  const NetworkOptions options_;
  std::thread reader_;
  std::mutex send_mutex_;
  std::mutex exchange_mutex_;  // one exchange of requests and answers at a time

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  bool closed_ = false;
  bool lost_ = false;
  std::uint32_t lost_error_ = 0;
  std::string input_;             // received line data not yet read
  std::uint64_t input_base_ = 0;  // stream position of input_[0]
  std::size_t rx_announced_ = 0;  // bytes of input_ that EV_RXCHAR already reported
  bool tx_pending_ = false;
  bool waiting_ = false;
  std::uint32_t mask_ = 0;
  std::uint64_t mask_generation_ = 0;
  std::uint32_t line_events_ = 0;  // events from the server's notifications, not yet reported
  std::uint32_t line_errors_ = 0;  // CE_ bits since the last ClearCommError
  std::uint8_t modem_ = 0;
  bool modem_known_ = false;
  DCB dcb_ = DefaultDcb();
  COMMTIMEOUTS timeouts_;
  telnet::Decoder decoder_;
  telnet::Negotiation negotiation_;
  std::vector<telnet::Message> messages_;
  std::array<std::uint64_t, 256> reply_count_{};
  std::array<std::string, 256> reply_value_{};
  std::uint64_t purge_mark_ = 0;
};

// One connection being made, shared with the thread that makes it: the name lookup of the
// system has no limit of its own (a resolver that does not answer holds it for a minute and
// more), so the open waits for the thread only up to the connect limit, or until an interrupt,
// and then leaves it behind. A connection that comes after that is closed by the thread.
struct ConnectAttempt {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool interrupted = false;
  std::unique_ptr<StreamSocket> socket;
  std::uint32_t error = 0;
};

class NetworkSerialDriver final : public SerialDriver {
 public:
  NetworkSerialDriver(DeviceResolver resolver, NetworkOptions options)
      : resolver_(std::move(resolver)),
        options_(std::move(options)),
        interrupts_before_(InterruptRequestCount()) {}

  ~NetworkSerialDriver() override {
    std::map<CommHandle, std::shared_ptr<Connection>> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(connections_);
    }
    for (auto& entry : left) entry.second->Close();
  }

  EventHandle CreateEventA() override {
    std::lock_guard lock(mutex_);
    return next_event_++;
  }
  void CloseEvent(EventHandle) override {}

  std::string DevicePath(const std::string& name) override {
    const std::string target = resolver_ ? resolver_(name) : std::string();
    if (auto port = ParseNetworkPort(target)) return port->Url();
    return target;
  }

  CommHandle CreateFileA(const std::string& name) override {
    const std::string target = resolver_ ? resolver_(name) : std::string();
    const std::optional<NetworkPort> port = ParseNetworkPort(target);
    if (!port) {
      Fail(kNetErrorInvalidName);
      return kInvalidHandle;
    }
    std::uint32_t error = 0;
    std::unique_ptr<StreamSocket> socket = Connect(*port, error);
    if (!socket) {
      Fail(error);
      return kInvalidHandle;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), port->protocol, options_);
    if (!connection->Negotiate(error)) {
      connection->Close();
      Fail(error);
      return kInvalidHandle;
    }
    std::lock_guard lock(mutex_);
    const CommHandle handle = next_handle_++;
    connections_[handle] = std::move(connection);
    return handle;
  }

  bool CloseHandle(CommHandle handle) override {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex_);
      auto it = connections_.find(handle);
      if (it == connections_.end()) return Fail(kErrorInvalidHandle);
      connection = std::move(it->second);
      connections_.erase(it);
    }
    connection->Close();
    return true;
  }

  bool SetupComm(CommHandle handle, std::uint32_t, std::uint32_t) override {
    return Find(handle) != nullptr;
  }
  bool PurgeComm(CommHandle handle, std::uint32_t flags) override {
    auto c = Find(handle);
    return c && c->Purge(flags);
  }
  bool SetCommTimeouts(CommHandle handle, const COMMTIMEOUTS& timeouts) override {
    auto c = Find(handle);
    return c && c->SetTimeouts(timeouts);
  }
  bool GetCommState(CommHandle handle, DCB& dcb) override {
    auto c = Find(handle);
    return c && c->GetState(dcb);
  }
  bool SetCommState(CommHandle handle, const DCB& dcb) override {
    auto c = Find(handle);
    return c && c->SetState(dcb);
  }
  bool GetCommMask(CommHandle handle, std::uint32_t& mask) override {
    auto c = Find(handle);
    return c && c->GetMask(mask);
  }
  bool SetCommMask(CommHandle handle, std::uint32_t mask) override {
    auto c = Find(handle);
    return c && c->SetMask(mask);
  }
  bool WaitCommEvent(CommHandle handle, std::uint32_t& event_word) override {
    event_word = 0;
    auto c = Find(handle);
    return c && c->WaitEvent(event_word);
  }
  bool ClearCommError(CommHandle handle, std::uint32_t& errors, COMSTAT& status) override {
    auto c = Find(handle);
    return c && c->ClearErrors(errors, status);
  }
  bool GetCommModemStatus(CommHandle handle, std::uint32_t& status) override {
    auto c = Find(handle);
    return c && c->ModemStatus(status);
  }
  bool EscapeCommFunction(CommHandle handle, std::uint32_t function) override {
    auto c = Find(handle);
    return c && c->Escape(function);
  }
  bool WriteFile(CommHandle handle, const void* buffer, std::uint32_t count, std::uint32_t& written,
                 OVERLAPPED&) override {
    written = 0;
    auto c = Find(handle);
    return c && c->Write(buffer, count, written);
  }
  bool ReadFile(CommHandle handle, void* buffer, std::uint32_t count, std::uint32_t& read,
                OVERLAPPED&) override {
    read = 0;
    auto c = Find(handle);
    return c && c->Read(buffer, count, read);
  }
  bool GetOverlappedResult(CommHandle, OVERLAPPED&, std::uint32_t& transferred, bool) override {
    // Every transfer completed before its call returned: there is nothing to wait for.
    transferred = 0;
    return Fail(kErrorInvalidParameter);
  }
  std::uint32_t GetLastError() override { return t_last_error; }

 private:
  // Looks the host up and connects within the connect limit; an interrupt request ends the
  // wait at once (kErrorOperationAborted).
  std::unique_ptr<StreamSocket> Connect(const NetworkPort& port, std::uint32_t& error) {
    auto attempt = std::make_shared<ConnectAttempt>();
    const auto interrupt = [attempt] {
      {
        std::lock_guard lock(attempt->mutex);
        attempt->interrupted = true;
      }
      attempt->changed.notify_all();
    };
    const InterruptListener listener(interrupt);
    if (InterruptRequestCount() != interrupts_before_) {
      error = kErrorOperationAborted;
      return nullptr;
    }
    const auto deadline = Clock::now() + options_.connect_limit;
    std::thread([attempt, connect = options_.connect, host = port.host, number = port.port,
                 limit = options_.connect_limit] {
      std::uint32_t failure = 0;
      std::unique_ptr<StreamSocket> socket = connect(host, number, limit, failure);
      {
        std::lock_guard lock(attempt->mutex);
        attempt->socket = std::move(socket);
        attempt->error = failure;
        attempt->done = true;
      }
      attempt->changed.notify_all();
    }).detach();
    std::unique_lock lock(attempt->mutex);
    attempt->changed.wait_until(lock, deadline,
                                [&] { return attempt->done || attempt->interrupted; });
    if (attempt->interrupted) {
      error = kErrorOperationAborted;
      return nullptr;  // a connection made after this is closed by the thread that made it
    }
    if (!attempt->done) {
      error = kNetErrorTimedOut;
      return nullptr;
    }
    error = attempt->error;
    return std::move(attempt->socket);
  }

  std::shared_ptr<Connection> Find(CommHandle handle) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(handle);
    if (it == connections_.end()) {
      Fail(kErrorInvalidHandle);
      return nullptr;
    }
    return it->second;
  }

  DeviceResolver resolver_;
  NetworkOptions options_;
  const std::uint64_t interrupts_before_;  // interrupt requests before the driver was made
  std::mutex mutex_;  // guards the table and the counters
  std::map<CommHandle, std::shared_ptr<Connection>> connections_;
  CommHandle next_handle_ = kNetworkHandleBase;
  EventHandle next_event_ = 1;
};

// Local ports to the system's driver, network ports to the network driver. The network driver's
// handles lie in a range of their own, far above any the system's driver gives out, so every
// handle names its driver; events are the local driver's. A handle this driver never gave out
// goes to the local driver, which refuses it as it always has.
class RoutingSerialDriver final : public SerialDriver {
 public:
  RoutingSerialDriver(std::unique_ptr<SerialDriver> local, DeviceResolver resolver,
                      NetworkOptions options)
      : local_(std::move(local)),
        network_(MakeNetworkSerialDriver(resolver, std::move(options))),
        resolver_(std::move(resolver)) {}

  EventHandle CreateEventA() override {
    t_last_driver = local_.get();
    return local_->CreateEventA();
  }
  void CloseEvent(EventHandle event) override { local_->CloseEvent(event); }

  std::string DevicePath(const std::string& name) override { return Driver(name).DevicePath(name); }

  CommHandle CreateFileA(const std::string& name) override {
    SerialDriver& driver = Driver(name);
    t_last_driver = &driver;
    return driver.CreateFileA(name);
  }
  bool CloseHandle(CommHandle h) override { return Of(h).CloseHandle(h); }
  bool SetupComm(CommHandle h, std::uint32_t in, std::uint32_t out) override {
    return Of(h).SetupComm(h, in, out);
  }
  bool PurgeComm(CommHandle h, std::uint32_t flags) override { return Of(h).PurgeComm(h, flags); }
  bool SetCommTimeouts(CommHandle h, const COMMTIMEOUTS& t) override {
    return Of(h).SetCommTimeouts(h, t);
  }
  bool GetCommState(CommHandle h, DCB& dcb) override { return Of(h).GetCommState(h, dcb); }
  bool SetCommState(CommHandle h, const DCB& dcb) override { return Of(h).SetCommState(h, dcb); }
  bool GetCommMask(CommHandle h, std::uint32_t& mask) override {
    return Of(h).GetCommMask(h, mask);
  }
  bool SetCommMask(CommHandle h, std::uint32_t mask) override { return Of(h).SetCommMask(h, mask); }
  bool WaitCommEvent(CommHandle h, std::uint32_t& word) override {
    return Of(h).WaitCommEvent(h, word);
  }
  bool ClearCommError(CommHandle h, std::uint32_t& errors, COMSTAT& status) override {
    return Of(h).ClearCommError(h, errors, status);
  }
  bool GetCommModemStatus(CommHandle h, std::uint32_t& status) override {
    return Of(h).GetCommModemStatus(h, status);
  }
  bool EscapeCommFunction(CommHandle h, std::uint32_t function) override {
    return Of(h).EscapeCommFunction(h, function);
  }
  bool WriteFile(CommHandle h, const void* buffer, std::uint32_t count, std::uint32_t& written,
                 OVERLAPPED& overlapped) override {
    return Of(h).WriteFile(h, buffer, count, written, overlapped);
  }
  bool ReadFile(CommHandle h, void* buffer, std::uint32_t count, std::uint32_t& read,
                OVERLAPPED& overlapped) override {
    return Of(h).ReadFile(h, buffer, count, read, overlapped);
  }
  bool GetOverlappedResult(CommHandle h, OVERLAPPED& overlapped, std::uint32_t& transferred,
                           bool wait) override {
    return Of(h).GetOverlappedResult(h, overlapped, transferred, wait);
  }
  std::uint32_t GetLastError() override {
    SerialDriver* driver = t_last_driver;
    return driver != nullptr ? driver->GetLastError() : local_->GetLastError();
  }

 private:
  SerialDriver& Driver(const std::string& name) {
    const std::string target = resolver_ ? resolver_(name) : std::string();
    return IsNetworkUrl(target) ? *network_ : *local_;
  }

  // The driver of handle `h`; it also answers for this thread's next GetLastError.
  SerialDriver& Of(CommHandle h) {
    SerialDriver& driver = h >= kNetworkHandleBase ? *network_ : *local_;
    t_last_driver = &driver;
    return driver;
  }

  // The driver whose call this thread made last: its last error is this driver's.
  static thread_local SerialDriver* t_last_driver;

  std::unique_ptr<SerialDriver> local_;
  std::unique_ptr<SerialDriver> network_;
  DeviceResolver resolver_;
};

thread_local SerialDriver* RoutingSerialDriver::t_last_driver = nullptr;

}  // namespace

std::optional<std::string> NetworkErrorReason(std::uint32_t error) {
  switch (error) {
    case kNetErrorInvalidName:
      return "not a network port - write socket://HOST:PORT or rfc2217://HOST:PORT";
    case kNetErrorNotSupported:
      return "the server refused the COM port control option (RFC 2217) - use socket:// for a "
             "server that only passes bytes through";
    case kNetErrorNoReply:
      return "the server did not answer in time";
    case kNetErrorConnectionRefused:
      return "connection refused - nothing listens on that port";
    case kNetErrorTimedOut:
      return "no answer from the host (connection timed out)";
    case kNetErrorHostUnreachable:
      return "host unreachable";
    case kNetErrorNetworkUnreachable:
    case kNetErrorNetworkDown:
      return "network unreachable";
    case kNetErrorHostNotFound:
      return "unknown host";
    case kNetErrorTryAgain:
      return "the host name could not be looked up now";
    case kNetErrorConnectionReset:
    case kNetErrorConnectionAborted:
      return "the server closed the connection";
    case kNetErrorProtocol:
      return "the server broke the Telnet protocol";
    case kNetErrorAddressNotAvailable:
      return "address not available";
    case kNetErrorAccess:
      return "connection not permitted";
    default:
      return std::nullopt;
  }
}

std::unique_ptr<SerialDriver> MakeNetworkSerialDriver(DeviceResolver resolver,
                                                      NetworkOptions options) {
  return std::make_unique<NetworkSerialDriver>(std::move(resolver), std::move(options));
}

std::unique_ptr<SerialDriver> WithNetworkPorts(std::unique_ptr<SerialDriver> local,
                                               DeviceResolver resolver, NetworkOptions options) {
  return std::make_unique<RoutingSerialDriver>(std::move(local), std::move(resolver),
                                               std::move(options));
}

}  // namespace nivra::platform
