// How a run ends, from the facts it recorded: one table, a row per way a run ends, every exit
// status among them; each row gives the status, its word, the lines the end says, the one
// reason, the end's log entry and whether the output queue is kept.
#include "dialogue/run_end.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dialogue/exit_status.hpp"
#include "list_run_facts.hpp"

namespace nivra::dialogue {
namespace {

// A connected BL dialogue whose command went out whole and was answered, at its end.
RunEnd AnsweredList() {
  RunEnd e;
  e.dialogue = true;
  e.settled = kExitNoAnswer;
  e.outcome = ReplyOutcome::kAnswered;
  e.ended = true;
  e.at_end = ConnectedListRun();
  return e;
}

// The same dialogue while its list still arrives.
RunEnd ListArriving() {
  RunEnd e = AnsweredList();
  e.capturing = true;
  e.at_end.list_file = "blist.txt";
  e.at_end.list_bytes = 57344;
  e.at_end.list_lines = 2867;
  return e;
}

struct RunEndCase {
  const char* name;
  RunEnd facts;
  int status;
  std::string outcome;
  std::vector<std::string> end_reasons;
  std::string reason;
  std::string log_entry;
  bool keep_output;
};

class Concluding : public ::testing::TestWithParam<RunEndCase> {};

TEST_P(Concluding, GivesStatusReasonsAndLogEntry) {
  const RunEndCase& c = GetParam();
  const RunConclusion end = Conclude(c.facts);
  EXPECT_EQ(end.status, c.status);
  EXPECT_EQ(std::string(end.outcome), c.outcome);
  EXPECT_EQ(end.end_reasons, c.end_reasons);
  EXPECT_EQ(end.reason, c.reason);
  EXPECT_EQ(end.log_entry, c.log_entry);
  EXPECT_EQ(end.keep_output, c.keep_output);
}

const char* const kIncomplete = "The list is incomplete: blist.txt was not written";
const char* const kWatchdogInList =
    "the watchdog ended the run after 60 s while blist.txt was still arriving (57344 bytes, "
    "2867 lines so far): raise watchdog= in [SYSTEM] of /opt/nivra/nivra.Ini";
const char* const kGone =
    "the line to the device is gone (hung up or unplugged) after 40 bytes received: nothing "
    "more can come";

std::vector<RunEndCase> Rows() {
  std::vector<RunEndCase> rows;
  rows.push_back({"UtilityMode", RunEnd{}, kExitOk, "done", {}, "", "", false});
  rows.push_back({"Answered", AnsweredList(), kExitOk, "answered", {}, "", "", true});
  {
    // Before the end of the run nothing is said and nothing is kept.
    RunEnd e = AnsweredList();
    e.ended = false;
    e.at_end.write_stopped = true;
    rows.push_back({"AnsweredNotYetEnded", e, kExitOk, "answered", {}, "", "", false});
  }
  {
    RunEnd e;
    e.internal_error = true;
    rows.push_back({"InternalError",
                    e,
                    kExitInternalError,
                    "internal-error",
                    {},
                    "unexpected internal error",
                    "",
                    false});
  }
  {
    RunEnd e = AnsweredList();
    e.settled = kExitComOpenError;
    e.outcome = ReplyOutcome::kNone;
    e.at_end.connected = false;
    e.decided_reason = "COM1 (/dev/ttyS0) does not exist";
    rows.push_back({"PortFailed",
                    e,
                    kExitComOpenError,
                    "port",
                    {},
                    "COM1 (/dev/ttyS0) does not exist",
                    "",
                    false});
  }
  {
    // A failure decided on the way keeps its status; bytes still queued are only said.
    RunEnd e = AnsweredList();
    e.settled = kExitConnectError;
    e.outcome = ReplyOutcome::kNone;
    e.at_end.connected = false;
    e.at_end.queued = 7;
    e.decided_reason = "no \"Connect\" reply to 3 passwords";
    rows.push_back({"ConnectFailedBytesLeft",
                    e,
                    kExitConnectError,
                    "connect",
                    {"Not everything was sent: 7 bytes were still queued for the device"},
                    "no \"Connect\" reply to 3 passwords",
                    "",
                    false});
  }
  {
    RunEnd e = AnsweredList();
    e.outcome = ReplyOutcome::kCommandError;
    e.decided_reason = "the device rejected the command BL";
    rows.push_back({"CommandError",
                    e,
                    kExitCommandError,
                    "command-error",
                    {},
                    "the device rejected the command BL",
                    "",
                    false});
  }
  rows.push_back({"WatchdogDuringTheList",
                  [] {
                    RunEnd e = ListArriving();
                    e.at_end.cause = EndCause::kWatchdog;
                    return e;
                  }(),
                  kExitNoAnswer,
                  "incomplete",
                  {kIncomplete, kWatchdogInList},
                  kWatchdogInList,
                  "list incomplete [BL]",
                  false});
  {
    RunEnd e = ListArriving();
    e.at_end.cause = EndCause::kLineGone;
    e.line_gone = true;
    e.line_lost_text = "Input/output error (EIO)";
    // The list said incomplete first, the component's text right before the English reason.
    rows.push_back({"LineGoneInTheList",
                    e,
                    kExitNoAnswer,
                    "incomplete",
                    {kIncomplete, "Input/output error (EIO)", kGone},
                    kGone,
                    "line lost, list incomplete [BL]",
                    false});
  }
  {
    // Answered, yet the command stayed in the queue: cut short, never a success.
    RunEnd e = AnsweredList();
    e.at_end.command = "ST";
    e.at_end.queued = 3;
    const char* const line = "Not everything was sent: 3 bytes were still queued for the device";
    rows.push_back({"AnsweredButLeftInTheQueue",
                    e,
                    kExitNoAnswer,
                    "incomplete",
                    {line},
                    line,
                    "command cut short [ST]",
                    false});
  }
  {
    // The list's own reason and entry came when it completed through line errors.
    RunEnd e = ListArriving();
    e.outcome = ReplyOutcome::kLineErrors;
    e.at_end.list_file.clear();
    e.decided_reason = "blist.txt came through 2 framing errors: not written";
    rows.push_back({"ListThroughLineErrors",
                    e,
                    kExitNoAnswer,
                    "incomplete",
                    {},
                    "blist.txt came through 2 framing errors: not written",
                    "",
                    false});
  }
  {
    RunEnd e = ListArriving();
    e.outcome = ReplyOutcome::kListFileError;
    e.decided_reason = "blist.txt could not be written: disk full";
    rows.push_back({"ListFileError",
                    e,
                    kExitListFileError,
                    "list-file",
                    {},
                    "blist.txt could not be written: disk full",
                    "",
                    false});
  }
  {
    RunEnd e;
    e.startup_failed = true;
    e.startup_reason = "The script file NIGHT.TXT cannot be read";
    rows.push_back({"StartUpFailed",
                    e,
                    kExitStartupFailed,
                    "start-up",
                    {},
                    "The script file NIGHT.TXT cannot be read",
                    "",
                    false});
  }
  const struct {
    const char* name;
    int status;
    const char* word;
    const char* reason;
  } interrupts[] = {
      {"HangUp", kExitHangUp, "hang-up", "the run was interrupted: its terminal hung up (SIGHUP)"},
      {"Interrupt", kExitInterrupted, "interrupt", "the run was interrupted (SIGINT, Ctrl+C)"},
      {"Quit", kExitQuit, "quit", "the run was interrupted (SIGQUIT)"},
      {"Terminated", kExitTerminated, "terminated",
       "the run was terminated (SIGTERM, Ctrl+Break or its console closed)"},
  };
  for (const auto& i : interrupts) {
    // Interrupted while the output drained: the end's facts were never taken.
    RunEnd e = ListArriving();
    e.ended = false;
    e.interrupt = i.status;
    rows.push_back({i.name, e, i.status, i.word, {}, i.reason, "", false});
  }
  {
    // An interrupt during the wait after a failed start-up ends the run as an interrupt.
    RunEnd e;
    e.startup_failed = true;
    e.startup_reason = "settings";
    e.interrupt = kExitInterrupted;
    rows.push_back({"InterruptAfterAFailedStartUp",
                    e,
                    kExitInterrupted,
                    "interrupt",
                    {},
                    "the run was interrupted (SIGINT, Ctrl+C)",
                    "",
                    false});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Ends, Concluding, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Concluding, EveryExitStatusIsReachedByARow) {
  std::set<int> reached;
  for (const RunEndCase& row : Rows()) reached.insert(Conclude(row.facts).status);
  const std::set<int> table = {
      kExitOk,           kExitInternalError, kExitComOpenError,  kExitConnectError,
      kExitCommandError, kExitNoAnswer,      kExitListFileError, kExitStartupFailed,
      kExitHangUp,       kExitInterrupted,   kExitQuit,          kExitTerminated};
  EXPECT_EQ(reached, table);
}

TEST(OutcomeWord, AnUnknownStatusIsOther) { EXPECT_STREQ(OutcomeWord(42), "other"); }

}  // namespace
}  // namespace nivra::dialogue
