// The record of a dialogue run, for the run log (`runlog`) and the metrics file (`metrics`):
// made once the port is closed, from the run's end as dialogue::Conclude gives it. The rest of
// the form is in form1.cpp, modes.cpp, form1_dialogue.cpp and form1_end.cpp.
#include <chrono>

#include "app/form1.hpp"
#include "app/run_metrics.hpp"
#include "app/run_record.hpp"
#include "app/version.hpp"
#include "dialogue/reply.hpp"
#include "dialogue/script.hpp"
#include "platform/files.hpp"
#include "platform/outside_text.hpp"
#include "platform/system.hpp"

namespace nivra {

namespace {

// A metrics file larger than this is not one of ours: its last success is not carried over.
constexpr std::size_t kMetricsReadLimit = 1 << 20;

std::int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TForm1::RunStart TForm1::RunStart::Now(std::uint32_t tick) {
  RunStart start;
  start.unix_ms = UnixMillisNow();
  start.local = platform::LocalTimeAt(static_cast<std::time_t>(start.unix_ms / 1000));
  start.tick = tick;
  return start;
}

void TForm1::NoteRecordedRun(const std::string& port, const std::string& command) {
  recorded_port_ = port;
  const std::string upper = services_.upper_case(command);
  // A script by its file name as typed; a command as it is sent.
  if (!upper.empty() && upper.front() == '*') {
    recorded_command_ = '*';
    recorded_command_ += platform::SystemTextToUtf8(dialogue::ScriptName(command));
  } else {
    recorded_command_ = upper;
  }
  if (const dialogue::ListKind* list = dialogue::ListOf(upper)) recorded_list_ = list->file;
}

RunReport TForm1::ReportOfRun() {
  const dialogue::RunEnd end = EndFacts();
  const dialogue::RunConclusion conclusion = dialogue::Conclude(end);
  const RunStart now = RunStart::Now(app().clock().Ticks());
  RunReport run;
  run.start = run_start_.local.local;
  run.start_offset_minutes = run_start_.local.utc_offset_minutes;
  run.start_unix_ms = run_start_.unix_ms;
  run.end = now.local.local;
  run.end_offset_minutes = now.local.utc_offset_minutes;
  run.end_unix_ms = now.unix_ms;
  run.duration_ms = TicksSince(run_start_.tick, now.tick);
  run.port = *recorded_port_;
  if (port_tried_) {
    run.device = Comm1.DevicePath().empty() ? Comm1.DeviceName() : Comm1.DevicePath();
  }
  run.command = recorded_command_;
  run.status = conclusion.status;
  run.outcome = conclusion.outcome;
  run.reason = conclusion.reason;
  run.list_file = recorded_list_;
  if (!run.list_file.empty()) {
    const dialogue::CaptureProgress capture = session_.Capture();
    run.list_written =
        end.dialogue && end.outcome == dialogue::ReplyOutcome::kAnswered && !end.capturing;
    run.list_bytes = capture.bytes;
    run.list_lines = capture.lines;
    run.archived = end.archived;
  }
  run.line_errors = end.ended ? end.at_end.line_errors : PortLineErrors();
  run.version = kVersion;
  return run;
}

void TForm1::RecordRun() {
  if (!recorded_port_ || (runlog_file_.empty() && metrics_file_.empty())) return;
  const RunReport run = ReportOfRun();
  // A record that cannot be written is said once; the run's status stands.
  const auto said = [this](const char* what, const std::string& path, const std::string& reason) {
    ErrorLine(std::string("The ") + what + " " + platform::EscapeText(path) +
              " cannot be written (" + reason + ")");
  };
  if (!runlog_file_.empty()) {
    const std::string path = InWorkingFolder(platform::SystemTextToUtf8(runlog_file_));
    std::string reason;
    if (!platform::AppendLine(path, RunRecordLine(run, secret_), "", &reason)) {
      said("run log", path, reason);
    }
  }
  if (!metrics_file_.empty()) {
    const std::string path = InWorkingFolder(platform::SystemTextToUtf8(metrics_file_));
    std::string previous;
    std::optional<std::int64_t> last_success;
    if (platform::ReadRegularFile(path, kMetricsReadLimit, previous) == platform::FileRead::kRead) {
      last_success = LastSuccessIn(previous, run, secret_);
    }
    // Whole or not at all, under the rules for files in shared folders.
    const std::string reason = platform::ReplaceFile(path, MetricsText(run, last_success, secret_));
    if (!reason.empty()) said("metrics file", path, reason);
  }
}

}  // namespace nivra
