#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "device.hpp"
#include "options.hpp"

namespace nivra::sim {

// One step of a recorded dialogue, from the device's side.
struct ReplayStep {
  enum class Kind {
    kExpect,  // the client sends these bytes (a tx record)
    kSend,    // the device sends these bytes as one chunk (an rx record)
    kHangup,  // the line went away (a wait-failed event): hang up
  };
  Kind kind = Kind::kExpect;
  std::string bytes;
  std::vector<bool> masked;  // bytes that stand for the password
  std::int64_t gap_us = 0;   // since the record before it
  std::int64_t time_us = 0;  // since the port was opened
  int line = 0;              // line number in the trace file

  // A tx record of nothing but masked bytes: the password on its own.
  bool IsPassword() const;
};

struct ReplayScript {
  std::string run;
  std::vector<ReplayStep> steps;
  std::vector<std::string> warnings;  // damaged lines that were skipped, each with its line
};

// Reads a trace file's text: the records of the run whose header comes last, in the order the
// client and the device took turns. A damaged line (a record cut short, a header glued behind
// one) is skipped with a warning. False, with the reason in `error`, when there is no run or
// its format is not known.
bool ParseTrace(std::string_view text, ReplayScript& script, std::string& error);

// The bytes with every run of masked bytes replaced by `password` (each run stands for one).
std::string Unmask(const std::string& bytes, const std::vector<bool>& masked,
                   const std::string& password);

// Plays the device's side of a recorded dialogue: waits for what the client sent, answers with
// the recorded chunks. Same shape as Device, for the same I/O loop.
class Replay {
 public:
  Replay(ReplayScript script, const Options& options);

  void Open();
  void Receive(std::string_view bytes);
  // The client closed the port: a dialogue that still expected bytes went apart.
  void Closed();

  bool HasOutput() const { return !output_.empty(); }
  Piece TakePiece();
  std::vector<std::string> TakeEvents();

  // The recorded line went away here and everything before it has been handed out.
  bool HangupDue() const;
  // The client sent what the trace did not record (or closed too soon): why, once.
  bool WentApart() const { return !apart_.empty(); }
  const std::string& Apart() const { return apart_; }

 private:
  void Advance();
  void GoApart(const ReplayStep& step, const std::string& expected, const std::string& got);

  // The client sent the password again where the trace expects its next bytes: taken, true.
  bool TakeRepeatedPassword(std::string& bytes, bool& incomplete);

  ReplayScript script_;
  const Options& options_;
  std::size_t next_ = 0;         // the step under way
  bool after_password_ = false;  // the last bytes the client sent as recorded were the password
  std::size_t matched_ = 0;      // bytes of the current kExpect step already received
  std::string unmatched_;        // bytes received beyond what has been compared
  std::deque<Piece> output_;
  std::vector<std::string> events_;
  std::string apart_;
};

}  // namespace nivra::sim
