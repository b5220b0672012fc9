#include "netport/telnet.hpp"

namespace nivra::netport::telnet {
namespace {

constexpr char kCr = '\r';
constexpr char kNul = '\0';

char Byte(std::uint8_t value) { return static_cast<char>(value); }

}  // namespace

std::string EncodeData(std::string_view data, bool binary) {
  std::string out;
  out.reserve(data.size() + 8);
  for (char c : data) {
    out += c;
    if (static_cast<std::uint8_t>(c) == kIac) {
      out += c;
    } else if (c == kCr && !binary) {
      out += kNul;
    }
  }
  return out;
}

std::size_t DataBytesIn(std::string_view data, bool binary, std::size_t sent) {
  std::size_t used = 0;
  std::size_t count = 0;
  for (char c : data) {
    const bool doubled = static_cast<std::uint8_t>(c) == kIac || (c == kCr && !binary);
    used += doubled ? 2 : 1;
    if (used > sent) break;
    ++count;
  }
  return count;
}

std::string Command(std::uint8_t verb, std::uint8_t option) {
  return {Byte(kIac), Byte(verb), Byte(option)};
}

std::string ComPortRequest(std::uint8_t command, std::string_view value) {
  std::string out{Byte(kIac), Byte(kSb), Byte(kOptionComPort), Byte(command)};
  for (char c : value) {
    out += c;
    if (static_cast<std::uint8_t>(c) == kIac) out += c;
  }
  out += Byte(kIac);
  out += Byte(kSe);
  return out;
}

std::string ComPortRequest(std::uint8_t command, std::uint8_t value) {
  return ComPortRequest(command, std::string(1, Byte(value)));
}

std::string BigEndian32(std::uint32_t value) {
  return {Byte(static_cast<std::uint8_t>(value >> 24)),
          Byte(static_cast<std::uint8_t>(value >> 16)), Byte(static_cast<std::uint8_t>(value >> 8)),
          Byte(static_cast<std::uint8_t>(value))};
}

std::optional<std::uint32_t> ReadBigEndian32(std::string_view value) {
  if (value.size() != 4) return std::nullopt;
  std::uint32_t result = 0;
  for (char c : value) result = (result << 8) | static_cast<std::uint8_t>(c);
  return result;
}

void Decoder::Feed(std::string_view bytes, bool binary, std::string& data,
                   std::vector<Message>& messages) {
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    switch (state_) {
      case State::kFailed:
        return;
      case State::kCr:
        state_ = State::kData;
        // CR NUL stands for a CR alone; anything else after the CR is read as it comes.
        if (c == kNul) break;
        [[fallthrough]];
      case State::kData:
        if (b == kIac) {
          state_ = State::kIac;
        } else {
          data += c;
          if (c == kCr && !binary) state_ = State::kCr;
        }
        break;
      case State::kIac:
        if (b == kIac) {
          data += c;  // a doubled IAC is one data byte 255
          state_ = State::kData;
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          verb_ = b;
          state_ = State::kVerb;
        } else if (b == kSb) {
          state_ = State::kSbOption;
        } else {
          // NOP, GA, a data mark and the like carry nothing for a serial line.
          messages.push_back({Message::Kind::kCommand, b, 0, {}, data.size()});
          state_ = State::kData;
        }
        break;
      case State::kVerb:
        messages.push_back({Message::Kind::kCommand, verb_, b, {}, data.size()});
        state_ = State::kData;
        break;
      case State::kSbOption:
        block_ = {Message::Kind::kSubnegotiation, kSb, b, {}};
        state_ = State::kSbData;
        break;
      case State::kSbData:
        if (b == kIac) {
          state_ = State::kSbIac;
        } else {
          block_.payload += c;
        }
        break;
      case State::kSbIac:
        if (b == kIac) {
          block_.payload += c;
          state_ = State::kSbData;
        } else if (b == kSe) {
          block_.position = data.size();
          messages.push_back(std::move(block_));
          block_ = {};
          state_ = State::kData;
        } else {
          // A block cut short by another command (not allowed, but seen): keep what came and
          // read the command as if the block had ended.
          block_.position = data.size();
          messages.push_back(std::move(block_));
          block_ = {};
          state_ = State::kIac;
          const char again[1] = {c};
          Feed(std::string_view(again, 1), binary, data, messages);
        }
        break;
    }
    if (block_.payload.size() > kLongestSubnegotiation) {
      block_ = {};
      state_ = State::kFailed;
      return;
    }
  }
}

std::string Negotiation::Request(std::uint8_t option, bool local, bool remote) {
  std::string out;
  if (local) {
    accept_local_[option] = true;
    if (local_[option] == State::kNo) {
      local_[option] = State::kWantYes;
      out += Command(kWill, option);
    }
  }
  if (remote) {
    accept_remote_[option] = true;
    if (remote_[option] == State::kNo) {
      remote_[option] = State::kWantYes;
      out += Command(kDo, option);
    }
  }
  return out;
}

std::string Negotiation::Receive(std::uint8_t verb, std::uint8_t option) {
  const bool about_local = verb == kDo || verb == kDont;
  State& state = about_local ? local_[option] : remote_[option];
  const bool accepted = about_local ? accept_local_[option] : accept_remote_[option];
  const std::uint8_t yes = about_local ? kWill : kDo;
  const std::uint8_t no = about_local ? kWont : kDont;
  const bool enable = verb == kDo || verb == kWill;
  if (enable) {
    switch (state) {
      case State::kNo:
        if (!accepted) return Command(no, option);
        state = State::kYes;
        return Command(yes, option);
      case State::kWantYes:
        state = State::kYes;  // the answer to our request
        return {};
      case State::kYes:
        return {};
    }
  } else {
    switch (state) {
      case State::kNo:
        return {};
      case State::kWantYes:
        state = State::kNo;  // our request refused
        return {};
      case State::kYes:
        state = State::kNo;
        return Command(no, option);
    }
  }
  return {};
}

std::optional<ComPortReply> ParseComPortReply(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  const auto code = static_cast<std::uint8_t>(payload.front());
  if (code < kServerOffset || code > kServerOffset + kPurgeData) return std::nullopt;
  return ComPortReply{static_cast<std::uint8_t>(code - kServerOffset),
                      std::string(payload.substr(1))};
}

}  // namespace nivra::netport::telnet
