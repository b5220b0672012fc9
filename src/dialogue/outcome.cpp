#include "dialogue/outcome.hpp"

#include "dialogue/exit_status.hpp"
#include "dialogue/reasons.hpp"

namespace nivra::dialogue {

int DialogueExitStatus(int settled, ReplyOutcome outcome, bool capturing) {
  if (settled != kExitNoAnswer) return settled;
  switch (outcome) {
    case ReplyOutcome::kAnswered:
      return capturing ? kExitNoAnswer : kExitOk;
    case ReplyOutcome::kCommandError:
      return kExitCommandError;
    case ReplyOutcome::kListFileError:
      return kExitListFileError;
    case ReplyOutcome::kNone:
    case ReplyOutcome::kIncomplete:
    case ReplyOutcome::kLineErrors:
      break;
  }
  return kExitNoAnswer;
}

namespace {

std::string Bracketed(const std::string& command) { return "[" + command + "]"; }

}  // namespace

bool SendCutShort(const ShortRunFacts& f) {
  return f.write_stopped || f.queued > 0 || (f.command_sent && f.writes_done < f.writes);
}

ShortRunReport ReportShortRun(const ShortRunFacts& f) {
  ShortRunReport report;
  if (f.list_refused) {
    // The list's own reason and entry are out already; only bytes left behind are news.
    if (f.queued > 0) report.reasons.push_back(NotAllSentReason(f.queued));
    return report;
  }
  const std::string command = Bracketed(f.command);
  const bool list = !f.list_file.empty();
  const auto incomplete = [&f] {
    return WithLineErrors(ListIncompleteReason(f.list_file), f.line_errors, "during the run");
  };
  if (f.cause == EndCause::kLineGone) {
    if (!f.connected) {
      report.reasons.push_back(LineGoneReason(f.received, "before the connect reply"));
      report.log_entry = "line lost before Connect";
    } else if (!f.command_sent) {
      // The command never reached the device: no list was asked for, none is missing.
      report.reasons.push_back(LineGoneReason(f.received, "before " + f.command + " was sent"));
      report.log_entry = "line lost before the command " + command;
    } else if (f.script && f.writes_done < f.writes) {
      report.reasons.push_back(LineGoneReason(
          f.received, "while " + f.command + " was being sent (" + std::to_string(f.handed_bytes) +
                          " of " + std::to_string(f.send_bytes) + " bytes sent)"));
      report.log_entry = "line lost, script cut short " + command;
    } else if (list) {
      report.reasons.push_back(incomplete());
      report.reasons.push_back(LineGoneReason(f.received));
      report.log_entry = "line lost, list incomplete " + command;
    } else {
      report.reasons.push_back(LineGoneReason(f.received));
      report.log_entry = "line lost " + command;
    }
    return report;
  }
  if (f.queued > 0) report.reasons.push_back(NotAllSentReason(f.queued));
  if (f.connected && SendCutShort(f)) {
    // Whatever the device answered, what it was sent is not what was asked for.
    const std::uint64_t gone_out = f.handed_bytes > f.queued ? f.handed_bytes - f.queued : 0;
    // A command handed over whole whose bytes stayed queued: the line above says it all.
    const bool handed_whole = f.writes_done == f.writes && !f.write_stopped;
    if (!f.script && handed_whole) {
      report.log_entry = "command cut short " + command;
      return report;
    }
    report.reasons.push_back(
        CutShortReason(f.cause == EndCause::kWatchdog ? f.watchdog_seconds : -1, f.command,
                       f.script, gone_out, f.send_bytes, f.writes_done, f.writes, f.settings_file));
    report.log_entry = (f.script ? "script cut short " : "command cut short ") + command;
    return report;
  }
  if (list) report.reasons.push_back(incomplete());
  if (f.cause == EndCause::kWatchdog) {
    report.reasons.push_back(
        WatchdogReason(f.watchdog_seconds, list ? f.list_file : "", f.list_bytes, f.list_lines,
                       f.settings_file) +
        (list ? WatchdogSuggestion(f.list_bytes, f.list_ms, f.watchdog_seconds) : ""));
  }
  if (list) {
    report.log_entry = "list incomplete " + command;
  } else if (!f.connected) {
    report.log_entry = "no connect reply before the watchdog";
  } else {
    report.log_entry = "no answer " + command;
  }
  return report;
}

}  // namespace nivra::dialogue
