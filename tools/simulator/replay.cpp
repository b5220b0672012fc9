#include "replay.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace nivra::sim {

namespace {

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool ParseCount(std::string_view text, std::int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "41 42 **": two hex digits a byte, "**" for a masked one.
bool ParseBytes(std::string_view hex, std::size_t count, std::string& bytes,
                std::vector<bool>& masked) {
  bytes.clear();
  masked.clear();
  if (count == 0) return hex.empty();
  for (const std::string_view pair : Split(hex, ' ')) {
    if (pair.size() != 2) return false;
    if (pair == "**") {
      bytes += '*';
      masked.push_back(true);
      continue;
    }
    const int high = HexValue(pair[0]);
    const int low = HexValue(pair[1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
    masked.push_back(false);
  }
  return bytes.size() == count;
}

std::string Quote(const std::string& bytes) {
  constexpr std::size_t kShown = 64;
  std::string shown = Escape(bytes.substr(0, kShown));
  if (bytes.size() > kShown) shown += "...";
  return "\"" + shown + "\"";
}

}  // namespace

bool ParseTrace(std::string_view text, ReplayScript& script, std::string& error) {
  script = ReplayScript{};
  std::vector<std::string_view> lines = Split(text, '\n');
  for (std::string_view& line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  // The run whose header comes last: a file that nightly runs append to is replayed from its
  // newest run.
  std::size_t header = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    const auto fields = Split(lines[i], '\t');
    if (fields.size() >= 4 && fields[2] == "trace") {
      header = i;
      break;
    }
  }
  if (header == lines.size()) {
    error = "no trace header in the file";
    return false;
  }
  const auto head = Split(lines[header], '\t');
  if (head[3] != "format=1") {
    error = "line " + std::to_string(header + 1) + ": the trace format '" + std::string(head[3]) +
            "' is not known (format=1 is)";
    return false;
  }
  script.run = std::string(head[0]);

  std::int64_t previous = 0;
  for (std::size_t i = header + 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const auto fields = Split(lines[i], '\t');
    if (fields.size() < 3 || fields[0] != script.run) continue;  // another run's record
    const std::string where = "line " + std::to_string(i + 1) + ": ";
    if (fields[2] == "trace") break;  // the same id again: a later run of another day
    std::int64_t time = 0;
    if (!ParseCount(fields[1], time)) {
      error = where + "bad time '" + std::string(fields[1]) + "'";
      return false;
    }
    ReplayStep step;
    step.gap_us = std::max<std::int64_t>(0, time - previous);
    step.line = static_cast<int>(i + 1);
    previous = time;
    if (fields[2] == "tx" || fields[2] == "rx") {
      std::int64_t count = 0;
      if (fields.size() < 6 || !ParseCount(fields[3], count) ||
          !ParseBytes(fields[4], static_cast<std::size_t>(count), step.bytes, step.masked)) {
        error = where + "bad " + std::string(fields[2]) + " record";
        return false;
      }
      step.kind = fields[2] == "tx" ? ReplayStep::Kind::kExpect : ReplayStep::Kind::kSend;
      script.steps.push_back(std::move(step));
    } else if (fields[2] == "event" && fields.size() >= 4 && fields[3] == "wait-failed") {
      // The client's port saw the line go: a hang-up, played once.
      if (script.steps.empty() || script.steps.back().kind != ReplayStep::Kind::kHangup) {
        step.kind = ReplayStep::Kind::kHangup;
        script.steps.push_back(std::move(step));
      }
    }
  }
  return true;
}

std::string Unmask(const std::string& bytes, const std::vector<bool>& masked,
                   const std::string& password) {
  std::string result;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool hidden = i < masked.size() && masked[i];
    if (!hidden) {
      result += bytes[i];
    } else if (i == 0 || !masked[i - 1]) {
      result += password;
    }
  }
  return result;
}

Replay::Replay(ReplayScript script, const Options& options)
    : script_(std::move(script)), options_(options) {}

void Replay::Open() {
  events_.push_back("replay run " + script_.run + ", " + std::to_string(script_.steps.size()) +
                    " records");
  Advance();
}

void Replay::Receive(std::string_view bytes) {
  unmatched_.append(bytes);
  Advance();
}

void Replay::Closed() {
  if (!apart_.empty()) return;
  for (std::size_t i = next_; i < script_.steps.size(); ++i) {
    const ReplayStep& step = script_.steps[i];
    if (step.kind != ReplayStep::Kind::kExpect) continue;
    const std::string expected = Unmask(step.bytes, step.masked, options_.password);
    apart_ = "the client closed the port at line " + std::to_string(step.line) +
             " of the trace, which expected " +
             Quote(i == next_ ? expected.substr(matched_) : expected);
    events_.push_back("apart " + apart_);
    return;
  }
}

Piece Replay::TakePiece() {
  Piece piece = std::move(output_.front());
  output_.pop_front();
  return piece;
}

std::vector<std::string> Replay::TakeEvents() { return std::exchange(events_, {}); }

bool Replay::HangupDue() const {
  return apart_.empty() && output_.empty() && next_ < script_.steps.size() &&
         script_.steps[next_].kind == ReplayStep::Kind::kHangup;
}

void Replay::GoApart(const ReplayStep& step, const std::string& expected, const std::string& got) {
  apart_ = "the dialogue went apart at line " + std::to_string(step.line) +
           " of the trace: expected " + Quote(expected) + ", got " + Quote(got);
  events_.push_back("apart " + apart_);
}

void Replay::Advance() {
  while (apart_.empty() && next_ < script_.steps.size()) {
    const ReplayStep& step = script_.steps[next_];
    if (step.kind == ReplayStep::Kind::kHangup) return;
    if (step.kind == ReplayStep::Kind::kSend) {
      Piece piece;
      piece.bytes = Unmask(step.bytes, step.masked, options_.password);
      const std::int64_t pause =
          options_.replay_timing ? (step.gap_us + 500) / 1000 : options_.gap_ms;
      piece.pause_ms = static_cast<int>(std::min<std::int64_t>(pause, 3'600'000));
      piece.done_event = "sent line " + std::to_string(step.line);
      output_.push_back(std::move(piece));
      ++next_;
      continue;
    }
    // The client's bytes are compared as a stream: its chunks need not be the recorded ones.
    const std::string expected = Unmask(step.bytes, step.masked, options_.password);
    const std::size_t take = std::min(expected.size() - matched_, unmatched_.size());
    if (expected.compare(matched_, take, unmatched_, 0, take) != 0) {
      GoApart(step, expected.substr(matched_), unmatched_);
      return;
    }
    matched_ += take;
    unmatched_.erase(0, take);
    if (matched_ < expected.size()) return;
    events_.push_back("received line " + std::to_string(step.line));
    matched_ = 0;
    ++next_;
  }
  if (apart_.empty() && next_ == script_.steps.size() && !unmatched_.empty()) {
    apart_ = "the client sent " + Quote(unmatched_) + " after the last record of the trace";
    events_.push_back("apart " + apart_);
  }
}

}  // namespace nivra::sim
