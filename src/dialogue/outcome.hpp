#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dialogue/reasons.hpp"

namespace nivra::dialogue {

// How a command's replies have turned out so far.
enum class ReplyOutcome {
  kNone,           // nothing received in reply to the command yet
  kAnswered,       // the device answered (and a list, when one was asked for, was written)
  kCommandError,   // the device said "CMD ERROR"
  kListFileError,  // the list was complete but its file could not be written
  kIncomplete,     // the capture reached its limit
  kLineErrors,     // the list was complete but came through line errors: not written
};

// The exit status of a dialogue run. `settled` is what the set-up settled on: kExitNoAnswer
// while the device's replies decide, otherwise the failure that ended it (the port, the
// handshake). `capturing` tells whether a list was still being collected when the run ended.
int DialogueExitStatus(int settled, ReplyOutcome outcome, bool capturing);

// What ended a run that did not get its whole answer.
enum class EndCause {
  kReplies,   // the exit countdown: the device fell silent, or the replies ended the capture
  kWatchdog,  // the watchdog came due
  kLineGone,  // the line went away for good
};

// The facts a dialogue run recorded by its end, for the run that ends with no complete answer.
struct ShortRunFacts {
  EndCause cause = EndCause::kReplies;
  std::string command;        // as sent, upper-cased ("*NAME" for a script)
  bool connected = false;     // the connect reply came
  bool command_sent = false;  // the command's write (a script's first line) returned
  bool script = false;
  std::uint64_t send_bytes = 0;    // the command's or the script's bytes with their CRs
  std::uint64_t handed_bytes = 0;  // of them handed to the port
  std::size_t writes = 0;          // the writes they make (a script: its lines and a lone CR)
  std::size_t writes_done = 0;     // of them returned
  std::uint32_t queued = 0;        // bytes still queued for the device at the end, discarded
  bool write_stopped = false;      // the watchdog stopped a write under way
  std::string list_file;           // the list awaited and never completed; empty when none
  std::size_t list_bytes = 0;
  std::size_t list_lines = 0;
  std::uint32_t list_ms = 0;  // since the command went out: the list's time so far
  std::size_t received = 0;  // every byte received
  std::int64_t watchdog_seconds = 0;
  std::string settings_file;
  // The list came whole but through line errors: it was not written, and that was said and
  // logged when it completed.
  bool list_refused = false;
  LineErrorTally line_errors;  // every line error of the run, named beside an incomplete list
};

// What such a run says: its reason lines for standard error, in order, and its one error log
// entry (without the time stamp). Conclude (run_end.hpp) gives them for a run that ends with 5.
struct ShortRunReport {
  std::vector<std::string> reasons;
  std::string log_entry;
};

ShortRunReport ReportShortRun(const ShortRunFacts& facts);

// Part of what a connected run was to send never went out: a write stopped, writes never made,
// or bytes left in the queue. Such a run never ends with status 0.
bool SendCutShort(const ShortRunFacts& facts);

}  // namespace nivra::dialogue
