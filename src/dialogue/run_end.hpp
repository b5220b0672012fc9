#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dialogue/outcome.hpp"

namespace nivra::dialogue {

// The facts a run recorded about how it ends: a plain value, filled by the main controller
// (start-up, interrupts, the line, the end of the run) and by the session (its part, through
// Session::RecordEnd). Conclude turns it into the exit status, the reasons the end says and
// the one log entry; nothing else decides them. Not synchronised: the controller keeps it on
// the main thread and takes the session's part, under the session's lock, when it asks.
struct RunEnd {
  // ---- start-up (the controller) ----
  bool startup_failed = false;  // the settings, the script file, INI could not be written
  std::string startup_reason;   // what start-up said when it failed
  bool internal_error = false;  // an unexpected error ended the program

  // ---- the dialogue (the session) ----
  bool dialogue = false;  // a dialogue began
  int settled = 0;        // what its set-up settled on (see DialogueExitStatus)
  ReplyOutcome outcome = ReplyOutcome::kNone;
  bool capturing = false;  // a list was still being collected
  // The reason said when a failure was decided on the way (the port, the connect reply, the
  // command, the list file, a list through line errors); empty while none was.
  std::string decided_reason;

  // ---- how it ended (the controller) ----
  // The status of the interrupt that ended the run (129, 130, 131, 143); 0 when none did.
  int interrupt = 0;
  bool line_gone = false;      // the line went away for good
  std::string line_lost_text;  // the component's text for that loss
  // The end of the run was reached: the output drained, the replies settled, the facts below
  // taken (an interrupt that comes meanwhile leaves it false).
  bool ended = false;
  // What ended it, how far the command went out, the bytes still queued, a write the watchdog
  // stopped, the list awaited, the line errors (the session fills its part, the controller the
  // cause, the queue, the watchdog, the settings file and the line errors).
  ShortRunFacts at_end;
  // Where the run's list was kept besides its own file; none while lists are not archived.
  std::optional<std::string> archived;
};

// How a run ends, from its facts.
struct RunConclusion {
  int status = 0;
  // The outcome as one word for records (OutcomeWord).
  const char* outcome = "";
  // The lines the end of the run says on standard error, in order (the failures decided on the
  // way said theirs when they happened).
  std::vector<std::string> end_reasons;
  // The one line that says why the run did not succeed; empty when it did.
  std::string reason;
  // The end's error log entry (without the time stamp); empty when it leaves none.
  std::string log_entry;
  // The run ended well with every byte gone: the port closes without discarding its queue.
  bool keep_output = false;
};

RunConclusion Conclude(const RunEnd& end);

// The word for an exit status in records: "answered", "internal-error", "port", "connect",
// "command-error", "incomplete", "list-file", "start-up", "hang-up", "interrupt", "quit",
// "terminated"; "other" for anything else.
const char* OutcomeWord(int status);

}  // namespace nivra::dialogue
