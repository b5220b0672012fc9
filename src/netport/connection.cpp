#include "netport/connection.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "netport/network_errors.hpp"
#include "platform/driver_plumbing.hpp"

namespace nivra::netport {

using namespace platform;
using std::chrono::milliseconds;

namespace {

// One receive takes at most this much: as much as the line's input queue holds.
constexpr std::size_t kReceiveChunk = EmulatedLine::kInputLimit;
// A write whose time-outs are both 0 has no limit on a local port; on the network it gets this
// one, far above anything a line needs.
constexpr milliseconds kLongestSend{24 * 60 * 60 * 1000};

}  // namespace

Connection::Connection(std::unique_ptr<StreamSocket> socket, NetworkProtocol protocol,
                       milliseconds reply_limit)
    : socket_(std::move(socket)),
      protocol_(protocol),
      reply_limit_(reply_limit),
      received_(kReceiveChunk) {}

void Connection::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  line_.Close();
  socket_->Shutdown();
}

template <class Done>
bool Connection::AwaitUntil(DriverClock::time_point until, Done done) {
  for (;;) {
    // The count first: whatever changes after it ends the sleep below at once.
    const std::uint64_t seen = line_.Changes();
    {
      std::lock_guard lock(mutex_);
      if (done()) return true;
    }
    if (DriverClock::now() >= until) return false;
    line_.AwaitChange(seen, until);
  }
}

bool Connection::Negotiate(std::uint32_t& error) {
  if (!IsRfc2217()) return true;
  // What this side wants is known before the first byte of the server is read: a server that
  // offers the options at once (most do) gets them agreed, not refused.
  std::string requests;
  {
    std::lock_guard lock(mutex_);
    requests = negotiation_.Request(telnet::kOptionBinary, true, true) +
               negotiation_.Request(telnet::kOptionComPort, true, false);
  }
  if (!SendBytes(requests, reply_limit_, error)) return false;
  {
    const bool settled = AwaitUntil(DriverClock::now() + reply_limit_, [&] {
      return closed_ || lost_ ||
             (negotiation_.Settled(telnet::kOptionBinary) &&
              negotiation_.Settled(telnet::kOptionComPort));
    });
    std::lock_guard lock(mutex_);
    if (closed_) {
      error = kErrorOperationAborted;
      return false;
    }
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
  Answers answers;
  if (!Exchange(SettingsQuery(), answers, error)) return false;
  {
    std::lock_guard lock(mutex_);
    ApplyServerSettings(answers, dcb_);
  }
  return SendBytes(telnet::ComPortRequest(telnet::kSetLineStateMask, LineStateMask()),
                   reply_limit_, error);
}

bool Connection::GetState(DCB& dcb) {
  std::lock_guard lock(mutex_);
  if (closed_) return Fail(kErrorInvalidHandle);
  dcb = dcb_;
  return true;
}

bool Connection::SetState(const DCB& dcb) {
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
  const std::optional<std::vector<Request>> requests = ChangeRequests(current, dcb);
  if (!requests) return Fail(kErrorInvalidParameter);
  Answers answers;
  std::uint32_t error = 0;
  if (!requests->empty() && !Exchange(*requests, answers, error)) return Fail(error);

  // What the server confirmed is the line now, whether or not everything was taken.
  bool refused = false;
  const DCB confirmed = ConfirmedDcb(current, dcb, *requests, answers, refused);
  std::lock_guard lock(mutex_);
  if (refused) {
    dcb_ = confirmed;
    return Fail(kErrorInvalidParameter);
  }
  // The fields the server has no say in are kept as given.
  dcb_ = dcb;
  return true;
}

bool Connection::ModemStatus(std::uint32_t& status) {
  std::lock_guard lock(mutex_);
  if (closed_) return Fail(kErrorInvalidHandle);
  if (!IsRfc2217()) return Fail(kNetErrorNotSupported);
  status = ModemStatusOf(modem_);
  return true;
}

bool Connection::Escape(std::uint32_t function) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrorInvalidHandle);
  }
  if (!IsRfc2217()) return Fail(kNetErrorNotSupported);
  const std::optional<std::uint8_t> control = ControlOfEscape(function);
  if (!control) return Fail(kErrorInvalidParameter);
  // The server's answer is not waited for: it only repeats the state, and a close must not
  // wait on it.
  std::uint32_t error = 0;
  return SendBytes(telnet::ComPortRequest(telnet::kSetControl, *control), reply_limit_, error) ||
         Fail(error);
}

bool Connection::Purge(std::uint32_t flags) {
  const bool rx = (flags & (PURGE_RXABORT | PURGE_RXCLEAR)) != 0;
  const bool tx = (flags & (PURGE_TXABORT | PURGE_TXCLEAR)) != 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrorInvalidHandle);
    if (!line_.Purge(rx, tx)) return false;
    if (!IsRfc2217() || (!rx && !tx) || lost_) return true;
  }
  // The server's buffers too. Bytes it sent before it purged are still on their way: they come
  // before its answer, and are dropped with it.
  std::lock_guard exchange(exchange_mutex_);
  const std::uint8_t what =
      rx && tx ? telnet::kPurgeBoth : (rx ? telnet::kPurgeReceived : telnet::kPurgeToSend);
  Answers answers;
  std::uint32_t error = 0;
  if (!Exchange({{telnet::kPurgeData, std::string(1, static_cast<char>(what))}}, answers,
                error)) {
    return Fail(error);
  }
  if (rx) {
    std::lock_guard lock(mutex_);
    line_.DropUpTo(purge_mark_);
  }
  return true;
}

bool Connection::Write(const void* buffer, std::uint32_t count, std::uint32_t& written) {
  written = 0;
  bool binary = true;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrorInvalidHandle);
    if (lost_) return Fail(lost_error_);
    binary = negotiation_.Local(telnet::kOptionBinary) == telnet::Negotiation::State::kYes;
  }
  const COMMTIMEOUTS timeouts = line_.Timeouts();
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
  if (written > 0) line_.NoteSent();
  // Out of time: the write completes with what went, as on a local port.
  if (!ok && error != kNetErrorTimedOut) return Fail(error);
  return true;
}

// Sends bytes as they are; one sender at a time, so that messages never interleave.
bool Connection::SendBytes(std::string_view bytes, milliseconds limit, std::uint32_t& error,
                           std::size_t* sent_out) {
  std::lock_guard lock(send_mutex_);
  std::size_t sent = 0;
  const bool ok = socket_->Send(bytes, limit, sent, error);
  if (sent_out != nullptr) *sent_out = sent;
  return ok;
}

// Sends the requests together and waits, within the reply limit, for the server's answer to
// each; the answers are the values the server sent.
bool Connection::Exchange(const std::vector<Request>& requests, Answers& answers,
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
    for (const auto& entry : before) ++awaited_[entry.first];
  }
  // Whatever way the exchange ends, an answer that comes afterwards is the server's own.
  struct Awaited {
    Connection& c;
    const std::map<std::uint8_t, std::uint64_t>& commands;
    ~Awaited() {
      std::lock_guard lock(c.mutex_);
      for (const auto& entry : commands) --c.awaited_[entry.first];
    }
  } awaited{*this, before};
  if (!SendBytes(bytes, reply_limit_, error)) return false;
  const auto all_answered = [&] {
    for (const auto& [command, count] : before) {
      if (reply_count_[command] == count) return false;
    }
    return true;
  };
  AwaitUntil(DriverClock::now() + reply_limit_,
             [&] { return closed_ || lost_ || all_answered(); });
  std::lock_guard lock(mutex_);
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

void Connection::Pull(std::size_t room, std::optional<DriverClock::time_point> until) {
  // With no room in the queue the stream is not read: the server holds the rest back.
  if (socket_->Wait(room > 0, until) != StreamSocket::Woken::kReadable || room == 0) return;
  std::uint32_t error = 0;
  // Never more than the queue has room for: Telnet framing only ever makes data shorter.
  const std::ptrdiff_t n =
      socket_->Receive(received_.data(), std::min(room, received_.size()), error);
  if (n == StreamSocket::kNothingYet) return;
  if (n <= 0) {
    const std::uint32_t lost = n == 0 ? kNetErrorConnectionReset : error;
    {
      std::lock_guard lock(mutex_);
      lost_ = true;
      lost_error_ = lost;
    }
    line_.Lose(lost);
    return;
  }
  Take(std::string_view(received_.data(), static_cast<std::size_t>(n)));
}

// What one receive brought: line data to the line; for an rfc2217:// port the Telnet messages
// decoded and what they ask answered.
void Connection::Take(std::string_view bytes) {
  if (!IsRfc2217()) {
    line_.Receive(bytes, 0, 0);
    return;
  }
  std::string answers;
  bool broken = false;
  {
    std::lock_guard lock(mutex_);
    Decode(bytes, answers);
    // A server that breaks the framing cannot be read any further: the line is lost, as if it
    // had hung up, after the data that came before.
    if (decoder_.Failed()) {
      lost_ = true;
      lost_error_ = kNetErrorProtocol;
      line_.Lose(kNetErrorProtocol);
      broken = true;
    }
  }
  if (broken) {
    socket_->Shutdown();
    return;
  }
  if (!answers.empty()) {
    std::uint32_t ignored = 0;
    SendBytes(answers, reply_limit_, ignored);
  }
}

// Takes the server's bytes apart (mutex_ held): the line data and the notifications go to the
// line in one step, before any answer that came with them is counted; what must be answered
// goes to `answers`.
void Connection::Decode(std::string_view bytes, std::string& answers) {
  const bool binary =
      negotiation_.Remote(telnet::kOptionBinary) == telnet::Negotiation::State::kYes;
  data_.clear();
  messages_.clear();
  decoder_.Feed(bytes, binary, data_, messages_);
  const std::uint64_t base = line_.End();
  LineReport report;
  // Each report of the server counts: two breaks between two looks are two breaks.
  LineErrorCounts counted;
  std::vector<EmulatedLine::PositionedNotice> notices;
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
        if (reply->value.size() == 1) {
          const LineReport line = LineStateReport(static_cast<std::uint8_t>(reply->value[0]));
          report.events |= line.events;
          report.errors |= line.errors;
          AddLineErrorBits(line.errors, counted);
        }
        break;
      case telnet::kNotifyModemState:
        if (reply->value.size() == 1) {
          const auto state = static_cast<std::uint8_t>(reply->value[0]);
          const std::optional<std::uint8_t> previous =
              modem_known_ ? std::optional<std::uint8_t>(modem_) : std::nullopt;
          report.events |= ModemStateEvents(previous, state);
          notices.push_back({base + message.position, ModemStateNotice(previous, state)});
          modem_ = state;
          modem_known_ = true;
        }
        break;
      case telnet::kSetBaudRate:
        // An answer nobody waits for: the server set its line's rate by itself.
        if (awaited_[reply->command] == 0) {
          if (auto rate = telnet::ReadBigEndian32(reply->value); rate && *rate != 0) {
            LineNotice notice;
            notice.kind = LineNotice::Kind::kRate;
            notice.rate = *rate;
            notices.push_back({base + message.position, notice});
          }
        }
        reply_value_[reply->command] = reply->value;
        ++reply_count_[reply->command];
        break;
      case telnet::kPurgeData:
        // Everything before the answer was sent before the server purged.
        purge_mark_ = base + message.position;
        [[fallthrough]];
      default:
        reply_value_[reply->command] = reply->value;
        ++reply_count_[reply->command];
        break;
    }
  }
  line_.Receive(data_, report.events, report.errors, counted, std::move(notices));
}

}  // namespace nivra::netport
