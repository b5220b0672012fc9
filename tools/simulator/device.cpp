#include "device.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

namespace nivra::sim {

namespace {

// A command line longer than this is not a command the device knows; it is answered with the
// error reply once its CR comes.
constexpr std::size_t kMaxCommandLine = 65536;
constexpr std::size_t kFloodPiece = 4096;
// Cuts inside reply words get at least this pause, so that the client reads the two halves
// separately.
constexpr int kSplitPauseMs = 20;
constexpr int kEarlyReplyPauseMs = 150;

const char* const kReplyWords[] = {"Connect", "CMD ERROR", "Clear", "R01=", "End"};

std::string Shown(std::string_view bytes) {
  constexpr std::size_t kShown = 200;
  std::string text = Escape(std::string(bytes.substr(0, kShown)));
  if (bytes.size() > kShown) text += "...(" + std::to_string(bytes.size()) + " bytes)";
  return '"' + text + '"';
}

}  // namespace

Device::Device(const Options& options) : options_(options), random_(options.seed) {}

void Device::Reset() {
  connected_ = false;
  pending_.clear();
  line_.clear();
  line_overflow_ = false;
  last_was_cr_ = false;
  output_.clear();
  flood_active_ = false;
  flood_left_ = 0;
}

void Device::Open() {
  events_.push_back("open");
  if (options_.early_reply && !options_.silent) {
    const std::size_t first = output_.size();
    Reply(*options_.early_reply, false, "");
    // A client discards what its port held when it opened it: the early reply waits until the
    // opening is surely over, and still comes well within the client's first half second.
    if (output_.size() > first) {
      output_[first].pause_ms = std::max(output_[first].pause_ms, kEarlyReplyPauseMs);
    }
  }
}

void Device::Receive(std::string_view bytes) {
  if (!options_.quiet) events_.push_back("received " + Shown(bytes));
  if (options_.silent) return;
  if (!connected_) {
    pending_.append(bytes);
    const std::string& password = options_.password;
    const bool ends_with_password =
        pending_.size() >= password.size() &&
        pending_.compare(pending_.size() - password.size(), password.size(), password) == 0;
    if (ends_with_password && !options_.wrong_password) {
      pending_.clear();
      connected_ = true;
      events_.push_back("connected");
      Reply(options_.connect_reply, false, "");
    } else if (pending_.size() >= password.size()) {
      // A password has no line end: as many bytes as the password has, and not it, are a wrong
      // one.
      pending_.clear();
      events_.push_back("rejected");
      Reply(options_.reject_reply, false, "");
    }
    return;
  }
  for (const char c : bytes) {
    if (c == '\r') {
      const std::string line = std::exchange(line_, std::string());
      const bool overflow = std::exchange(line_overflow_, false);
      last_was_cr_ = true;
      HandleCommand(overflow ? std::string(kMaxCommandLine + 1, '?') : line);
      continue;
    }
    // A terminal program may end its lines with CR LF.
    if (c == '\n' && last_was_cr_ && line_.empty()) {
      last_was_cr_ = false;
      continue;
    }
    last_was_cr_ = false;
    if (line_.size() < kMaxCommandLine) {
      line_ += c;
    } else {
      line_overflow_ = true;
    }
  }
}

void Device::HandleCommand(const std::string& line) {
  events_.push_back("command " + Shown(line));
  // A lone CR (the end of a script) asks for nothing.
  if (line.empty() || options_.ignore_commands) return;
  if (options_.flood) {
    flood_active_ = true;
    flood_left_ = *options_.flood;
    return;
  }
  const bool bl = line == "BL";
  const bool sl = line == "SL";
  if (bl || sl) {
    const std::string& file = bl ? options_.bl_file : options_.sl_file;
    std::string list;
    if (file.empty()) {
      list = GeneratedList(bl, options_.header_lines, options_.data_lines);
    } else {
      std::ifstream in(file, std::ios::binary);
      list.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    Reply(std::move(list), true, std::string("list-sent ") + (bl ? "BL" : "SL"));
  } else if (options_.accepted.count(line) != 0) {
    Reply(options_.ack_reply, false, "");
  } else {
    Reply(options_.error_reply, false, "");
  }
}

std::string Device::GeneratedList(bool bl, int header_lines, int data_lines) {
  std::string list;
  char line[64];
  for (int i = 1; i <= header_lines; ++i) {
    std::snprintf(line, sizeof line, "KD-7300 %s list, header %d\r\n", bl ? "block" : "setting", i);
    list += line;
  }
  std::uint32_t value = 12345;
  auto next = [&value] {
    value = value * 1103515245u + 12345u;
    return (value >> 8) % 100000;
  };
  if (bl) {
    list += "Clear\r\n";
    for (int i = 1; i <= data_lines; ++i) {
      std::snprintf(line, sizeof line, "B%05d=%05u,%05u\r\n", i, next(), next());
      list += line;
    }
  } else {
    std::snprintf(line, sizeof line, "R01=%05u\r\n", next());
    list += line;
    for (int i = 2; i <= data_lines + 1; ++i) {
      std::snprintf(line, sizeof line, "R%02d=%05u\r\n", i, next());
      list += line;
    }
  }
  list += "End\r\n";
  return list;
}

std::string Device::Garbage(std::size_t count, bool line_ends) {
  // Never one of the letters that begin a reply word or marker, so garbage cannot complete one.
  std::string bytes;
  bytes.reserve(count);
  while (bytes.size() < count) {
    random_ = random_ * 1664525u + 1013904223u;
    const auto c = static_cast<char>(random_ >> 24);
    if (c == 'C' || c == 'E' || c == 'R') continue;
    if (!line_ends && (c == '\r' || c == '\n')) continue;
    bytes += c;
  }
  return bytes;
}

void Device::Reply(std::string body, bool is_list, const std::string& done_event) {
  if (options_.zero_bytes) {
    std::string with_zeros;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (i == 0 || body[i - 1] == '\n') with_zeros += '\0';
      with_zeros += body[i];
    }
    body = std::move(with_zeros);
  }
  // Cut points, each with the pause before the piece that starts there.
  std::map<std::size_t, int> cuts;
  auto cut = [&cuts](std::size_t at, int pause) {
    int& p = cuts[at];
    p = std::max(p, pause);
  };
  std::string text = Garbage(static_cast<std::size_t>(options_.garbage), true);
  const std::size_t start = text.size();
  if (start != 0) cut(start, options_.gap_ms);
  text += body;
  if (options_.split_markers) {
    for (const char* word : kReplyWords) {
      const std::string w = word;
      for (auto at = text.find(w, start); at != std::string::npos; at = text.find(w, at + 1)) {
        cut(at + w.size() / 2, std::max(options_.gap_ms, kSplitPauseMs));
      }
    }
  }
  if (is_list && options_.late_end_ms > 0) {
    const auto end = text.rfind("End");
    if (end != std::string::npos && end >= start) {
      const auto line_start = text.rfind('\n', end);
      cut(line_start == std::string::npos || line_start < start ? end : line_start + 1,
          options_.late_end_ms);
    }
  }
  if (options_.chunk > 0) {
    for (std::size_t at = options_.chunk; at < text.size(); at += options_.chunk) {
      cut(at, options_.gap_ms);
    }
  }
  std::size_t from = 0;
  int pause = 0;
  for (const auto& [at, next_pause] : cuts) {
    if (at == 0 || at >= text.size()) continue;
    output_.push_back(Piece{text.substr(from, at - from), pause, ""});
    from = at;
    pause = next_pause;
  }
  output_.push_back(Piece{text.substr(from), pause, done_event});
}

Piece Device::TakePiece() {
  if (!output_.empty()) {
    Piece piece = std::move(output_.front());
    output_.pop_front();
    return piece;
  }
  std::size_t count = kFloodPiece;
  if (flood_left_ > 0) {
    count = static_cast<std::size_t>(std::min<std::int64_t>(flood_left_, kFloodPiece));
    flood_left_ -= static_cast<std::int64_t>(count);
    if (flood_left_ == 0) flood_active_ = false;
  }
  return Piece{Garbage(count, false), 0, ""};
}

std::vector<std::string> Device::TakeEvents() { return std::exchange(events_, {}); }

}  // namespace nivra::sim
