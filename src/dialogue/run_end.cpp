#include "dialogue/run_end.hpp"

#include "dialogue/exit_status.hpp"
#include "dialogue/reasons.hpp"

namespace nivra::dialogue {

namespace {

int StatusOf(const RunEnd& end) {
  // An interrupt ends whatever the run was doing, a start-up failure before any dialogue.
  if (end.interrupt != 0) return end.interrupt;
  if (end.internal_error) return kExitInternalError;
  if (end.startup_failed) return kExitStartupFailed;
  if (!end.dialogue) return kExitOk;
  const int status = DialogueExitStatus(end.settled, end.outcome, end.capturing);
  // A command or script cut short (by the watchdog, or left in the queue) is never a success,
  // whatever came back.
  if (status == kExitOk && end.ended && SendCutShort(end.at_end)) return kExitNoAnswer;
  return status;
}

std::string InterruptReason(int status) {
  switch (status) {
    case kExitHangUp:
      return "the run was interrupted: its terminal hung up (SIGHUP)";
    case kExitInterrupted:
      return "the run was interrupted (SIGINT, Ctrl+C)";
    case kExitQuit:
      return "the run was interrupted (SIGQUIT)";
    case kExitTerminated:
      return "the run was terminated (SIGTERM, Ctrl+Break or its console closed)";
    default:
      return "the run was interrupted";
  }
}

}  // namespace

RunConclusion Conclude(const RunEnd& end) {
  RunConclusion c;
  c.status = StatusOf(end);
  c.outcome = end.dialogue || c.status != kExitOk ? OutcomeWord(c.status) : "done";
  if (end.ended) {
    ShortRunFacts facts = end.at_end;
    facts.list_refused = end.outcome == ReplyOutcome::kLineErrors;
    if (c.status != kExitNoAnswer) {
      if (facts.queued > 0) c.end_reasons.push_back(NotAllSentReason(facts.queued));
    } else {
      ShortRunReport report = ReportShortRun(facts);
      // The component's text of a lost line goes right before the reason that explains it in
      // English, the last one (a list cut short by the loss is said first).
      const bool lost_text = facts.cause == EndCause::kLineGone && !end.line_lost_text.empty();
      if (lost_text && report.reasons.empty()) c.end_reasons.push_back(end.line_lost_text);
      for (std::size_t i = 0; i < report.reasons.size(); ++i) {
        if (lost_text && i + 1 == report.reasons.size())
          c.end_reasons.push_back(end.line_lost_text);
        c.end_reasons.push_back(std::move(report.reasons[i]));
      }
      c.log_entry = std::move(report.log_entry);
    }
    c.keep_output = facts.queued == 0 && c.status == kExitOk;
  }
  if (c.status == kExitOk) return c;
  if (end.interrupt != 0) {
    c.reason = InterruptReason(end.interrupt);
  } else if (end.internal_error || end.startup_failed) {
    c.reason = end.startup_reason.empty() ? "unexpected internal error" : end.startup_reason;
  } else if (!end.decided_reason.empty()) {
    c.reason = end.decided_reason;
  } else if (!c.end_reasons.empty()) {
    // The last line is the one that says why; the ones before say what is missing.
    c.reason = c.end_reasons.back();
  }
  return c;
}

const char* OutcomeWord(int status) {
  switch (status) {
    case kExitOk:
      return "answered";
    case kExitInternalError:
      return "internal-error";
    case kExitComOpenError:
      return "port";
    case kExitConnectError:
      return "connect";
    case kExitCommandError:
      return "command-error";
    case kExitNoAnswer:
      return "incomplete";
    case kExitListFileError:
      return "list-file";
    case kExitStartupFailed:
      return "start-up";
    case kExitHangUp:
      return "hang-up";
    case kExitInterrupted:
      return "interrupt";
    case kExitQuit:
      return "quit";
    case kExitTerminated:
      return "terminated";
    default:
      return "other";
  }
}

}  // namespace nivra::dialogue
