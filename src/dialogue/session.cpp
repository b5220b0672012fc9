// The main thread's steps of the dialogue session: the handshake, the command, the outcome.
// The receive handler's steps are in session_receive.cpp.
#include "dialogue/session.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "dialogue/exit_status.hpp"
#include "dialogue/script.hpp"

namespace nivra::dialogue {

namespace {

constexpr const char* kComOpenError = "Com Open Error";
constexpr const char* kConnectError = "Connect Error";
// Lets the device settle after the port opens.
constexpr std::int32_t kSettlePause = 500;

}  // namespace

Session::Session(const TMemo& script, SessionEffects& effects, ListFiles& lists)
    : script_(script), fx_(effects), lists_(lists) {}

void Session::Reset() {
  std::lock_guard lock(lock_);
  State = dsIdle;
  Capturing = false;
  Memo1.Clear();
  ExitMessage.clear();
  RecvBuffer.clear();
}

void Session::Begin(const DialogueSettings& settings, std::string time_stamp, std::string password,
                    std::string command) {
  std::lock_guard lock(lock_);
  settings_ = settings;
  TimeStamp = std::move(time_stamp);
  Password = std::move(password);
  Command = std::move(command);
  begun_ = true;
  settled_ = kExitNoAnswer;
}

bool Session::Handshake() {
  fx_.Delay(kSettlePause);
  if (Finished()) return false;
  StartConnecting();

  const std::int64_t wait_ms = std::min<std::int64_t>(std::int64_t{settings_.wait} * 1000,
                                                      std::numeric_limits<std::int32_t>::max());
  std::int64_t sent = 0;
  while (sent <= std::int64_t{settings_.loop}) {
    fx_.WriteString(Password);
    ++sent;
    fx_.Delay(static_cast<std::int32_t>(std::max<std::int64_t>(wait_ms, -1)));
    if (Finished()) return false;
    if (IsConnected()) break;
  }
  fx_.SetExitTimerEnabled(false);

  {
    // Decided under the dialogue lock, so that the receive handler sees the connect reply
    // either before (the run is connected) or after: then it no longer waits for one and the
    // reply changes nothing.
    std::lock_guard lock(lock_);
    if (Connected) {
      State = dsCommand;
      return true;
    }
    State = dsIdle;
    settled_ = kExitConnectError;
    // Noise while the password was offered is named beside the reason; it is not the reason.
    decided_reason_ = WithLineErrors(
        ConnectErrorReason(answers_, sent, sent * std::max<std::int64_t>(wait_ms, 0) / 1000,
                           settings_.bps),
        fx_.LineErrors(), "while the password was offered");
    fx_.ErrorLine(decided_reason_);
    if (settings_.errlog) fx_.Log(TimeStamp + " " + kConnectError);
  }
  fx_.SetExitTimerEnabled(true);
  return false;
}

void Session::StartConnecting() {
  {
    std::lock_guard lock(lock_);
    Connected = false;
    State = dsConnecting;
    ExitMessage = kConnectError;
    answers_ = AnswerTally(Password);
  }
  fx_.SetExitTimerInterval(1);
}

bool Session::IsConnected() const {
  std::lock_guard lock(lock_);
  return Connected;
}

void Session::StartCommand() {
  std::lock_guard lock(lock_);
  State = dsCommand;
}

void Session::WriteDone(std::size_t bytes) {
  std::lock_guard lock(lock_);
  sending_.sent = true;
  sending_.handed += bytes;
  ++sending_.writes_done;
}

void Session::SendCommand() {
  if (Command.empty() || Command.front() != '*') {
    {
      std::lock_guard lock(lock_);
      sending_ = SendProgress{false, false, Command.size() + 1, 0, 1, 0};
    }
    if (const ListKind* list = ListOf(Command)) {
      // Ready before the command goes out, so that every reply is captured.
      std::lock_guard lock(lock_);
      RecvBuffer.clear();
      Memo1.Clear();
      list_end_.Reset();
      ListStarted = false;
      captured_ = 0;
      list_lines_ = LineCounter();
      // Line errors count against the list from here on; earlier ones only against the run.
      capture_from_ = fx_.LineErrors();
      // The list file is started now, so that its bytes can follow the replies as they come.
      writer_ = lists_.Start(list->file);
      Capturing = true;
    }
    fx_.WriteString(Command + "\r");
    WriteDone(Command.size() + 1);
    return;
  }
  // Every line with its CR, then one lone CR: n + 1 writes.
  const std::vector<std::string> lines = ScriptLines(script_.Text());
  {
    std::uint64_t bytes = 1;
    for (const std::string& line : lines) bytes += line.size() + 1;
    std::lock_guard lock(lock_);
    sending_ = SendProgress{true, false, bytes, 0, lines.size() + 1, 0};
  }
  for (const std::string& line : lines) {
    // An interrupt ends the sending: the run ends as soon as the main thread acts on it.
    if (fx_.StopRequested()) return;
    fx_.WriteString(line + "\r");
    WriteDone(line.size() + 1);
  }
  if (fx_.StopRequested()) return;
  fx_.WriteString("\r");
  WriteDone(1);
  // A countdown that replies have started already keeps running: the run ends two seconds
  // after the last of them, not at once.
  std::lock_guard lock(lock_);
  if (!fx_.ExitTimerEnabled()) fx_.SetExitTimerInterval(1);
}

void Session::ReportComOpenError(std::string_view reason) {
  fx_.PrintLine(kComOpenError);
  // Standard output keeps its one line; standard error says why.
  fx_.ErrorLine(reason);
  if (settings_.errlog) fx_.Log(TimeStamp + " " + kComOpenError);
  std::lock_guard lock(lock_);
  settled_ = kExitComOpenError;
  decided_reason_ = std::string(reason);
}

void Session::Log(std::string_view entry) {
  if (settings_.errlog) fx_.Log(TimeStamp + " " + std::string(entry));
}

bool Session::Abandon() {
  std::lock_guard lock(lock_);
  if (finished_) return false;
  finished_ = true;
  State = dsIdle;
  ExitMessage.clear();
  writer_.reset();
  return true;
}

bool Session::Finished() const {
  std::lock_guard lock(lock_);
  return finished_;
}

bool Session::Active() const {
  std::lock_guard lock(lock_);
  return begun_ && !finished_;
}

ReplyProgress Session::Progress() const {
  std::lock_guard lock(lock_);
  return ProgressLocked();
}

ReplyProgress Session::ProgressLocked() const {
  ReplyProgress progress;
  progress.received = received_;
  const ListKind* list = ListOf(Command);
  if (Capturing && list != nullptr && outcome_ != ReplyOutcome::kCommandError &&
      outcome_ != ReplyOutcome::kListFileError && outcome_ != ReplyOutcome::kLineErrors) {
    progress.list_file = list->file;
    progress.list_bytes = captured_;
    progress.list_lines = list_lines_.Lines();
  }
  return progress;
}

std::string Session::ArchivedList() const {
  std::lock_guard lock(lock_);
  return archived_;
}

int Session::ExitStatus() const {
  RunEnd end;
  RecordEnd(end);
  return Conclude(end).status;
}

void Session::RecordEnd(RunEnd& end) const {
  std::lock_guard lock(lock_);
  RecordEndLocked(end);
}

void Session::RecordEndLocked(RunEnd& end) const {
  end.dialogue = begun_;
  end.settled = settled_;
  end.outcome = outcome_;
  end.capturing = Capturing;
  end.decided_reason = decided_reason_;
  if (!archived_.empty()) end.archived = archived_;
  ShortRunFacts& f = end.at_end;
  f.command = Command;
  f.connected = Connected;
  f.command_sent = sending_.sent;
  f.script = sending_.script;
  f.send_bytes = sending_.bytes;
  f.handed_bytes = sending_.handed;
  f.writes = sending_.writes;
  f.writes_done = sending_.writes_done;
  const ReplyProgress progress = ProgressLocked();
  f.list_file = progress.list_file;
  f.list_bytes = progress.list_bytes;
  f.list_lines = progress.list_lines;
  f.received = progress.received;
  f.list_refused = outcome_ == ReplyOutcome::kLineErrors;
}

DialogueVariables Session::Variables() const {
  std::lock_guard lock(lock_);
  return DialogueVariables{State,      Connected, Capturing, ExitMessage,
                           RecvBuffer, Command,   TimeStamp};
}

ReplyOutcome Session::Outcome() const {
  std::lock_guard lock(lock_);
  return outcome_;
}

SendProgress Session::Sending() const {
  std::lock_guard lock(lock_);
  return sending_;
}

CaptureProgress Session::Capture() const {
  std::lock_guard lock(lock_);
  CaptureProgress progress;
  const ListKind* list = ListOf(Command);
  progress.active = !finished_ && Capturing && State == dsCommand && list != nullptr;
  if (list != nullptr) progress.file = list->file;
  progress.bytes = captured_;
  progress.lines = list_lines_.Lines();
  return progress;
}

std::string Session::CaptureText() const {
  std::lock_guard lock(lock_);
  return Memo1.Text();
}

}  // namespace nivra::dialogue
