// The receive handler's steps of the dialogue session: Session::Receive and the reply rules
// it applies, which end in the list files. The rules' building blocks are in reply.cpp.
#include <string>

#include "dialogue/exit_status.hpp"
#include "dialogue/reply.hpp"
#include "dialogue/session.hpp"

namespace nivra::dialogue {

namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

void Session::Receive(std::string_view chunk) {
  std::lock_guard lock(lock_);
  if (finished_) return;
  HandleChunkLocked(chunk);
}

void Session::HandleChunkLocked(std::string_view chunk) {
  received_ += chunk.size();
  AppendToRecvBuffer(RecvBuffer, chunk);

  if (State == dsConnecting) {
    answers_.Take(chunk);
    if (!Contains(RecvBuffer, kConnectReply)) return;
    fx_.PrintLine("KD-7300 Connect");
    Connected = true;
    ExitMessage.clear();
    RecvBuffer.clear();
    return;
  }
  if (State != dsCommand) return;

  if (settings_.print) fx_.Echo(chunk);
  // The run ends two seconds after the device falls silent, however long its reply takes.
  fx_.RestartExitTimer(2000);
  if (outcome_ == ReplyOutcome::kNone) outcome_ = ReplyOutcome::kAnswered;

  const bool script = !Command.empty() && Command.front() == '*';
  if (!script && Contains(RecvBuffer, kCommandErrorReply)) {
    State = dsIdle;
    RecvBuffer.clear();
    fx_.PrintLine("CMD ERROR");
    decided_reason_ = CommandErrorReason(Command);
    fx_.ErrorLine(decided_reason_);
    if (settings_.errlog) fx_.Log(TimeStamp + " command error [" + Command + "]");
    outcome_ = ReplyOutcome::kCommandError;
    writer_.reset();  // no list after a command error: the old one stays
    fx_.SetExitTimerInterval(1);
  }

  if (!Capturing) return;
  if (captured_ + chunk.size() > kCaptureLimit) {
    // A device that floods: the list cannot be complete any more, so the run ends now.
    State = dsIdle;
    RecvBuffer.clear();
    if (outcome_ != ReplyOutcome::kCommandError) outcome_ = ReplyOutcome::kIncomplete;
    writer_.reset();
    fx_.RestartExitTimer(1);
    return;
  }
  const ListKind* list = ListOf(Command);
  if (list != nullptr) {
    // After a command error the capture only runs out: no list is completed any more.
    const ListEndFinder::Step step = list_end_.Take(chunk);
    if (outcome_ == ReplyOutcome::kCommandError) {
      CaptureLocked(chunk, list->marker);
    } else {
      CaptureLocked(chunk.substr(0, step.usable), list->marker);
      if (step.complete) CompleteListLocked(*list);
    }
  }
  captured_ += chunk.size();
  list_lines_.Take(chunk);
}

// Takes the next bytes of the list. Until the marker line is found only the current line stays
// in the capture text, as it may yet turn out to be that line; from the marker line on every
// byte goes to the list file as it comes, and the capture text stays empty.
void Session::CaptureLocked(std::string_view bytes, std::string_view marker) {
  if (ListStarted) {
    if (writer_) writer_->Write(bytes);
    return;
  }
  const std::size_t old = Memo1.Text().size();
  Memo1.Append(bytes);
  const std::string& text = Memo1.Text();
  const std::size_t found =
      text.find(marker, old >= marker.size() - 1 ? old - (marker.size() - 1) : 0);
  if (found != std::string::npos) {
    if (writer_) writer_->Write(std::string_view(text).substr(MarkerLineStart(text, found)));
    Memo1.Clear();
    ListStarted = true;
    return;
  }
  // Only the new bytes can hold a line end: the text before them is one line.
  if (const std::size_t start = LastLineStart(text, old); start > 0) {
    Memo1.SetText(text.substr(start));
  }
}

// At the end of the run, a list whose "End" has come but whose line never ended is complete
// with what arrived.
void Session::TryCompleteLocked() {
  const ListKind* list = ListOf(Command);
  if (list == nullptr || !list_end_.EndSeen()) return;
  // A command error ends the capture for good, even when "End" came before it.
  if (outcome_ == ReplyOutcome::kCommandError) return;
  list_end_.Reset();
  CompleteListLocked(*list);
}

// Puts the list file in place and ends the run; a file that cannot be written is reported and
// leaves the capture open, so the countdown ends the run.
void Session::CompleteListLocked(const ListKind& list) {
  State = dsIdle;
  RecvBuffer.clear();
  // Bytes that came through a break, a framing or parity error or an overrun may be corrupt or
  // missing: such a list is no list, and the old one stays.
  if (const LineErrorTally during = fx_.LineErrors().Since(capture_from_); during.Any()) {
    writer_.reset();
    Memo1.Clear();
    decided_reason_ = LineErrorReason(during, list.file);
    fx_.ErrorLine(decided_reason_);
    if (settings_.errlog) fx_.Log(TimeStamp + " line errors [" + Command + "]");
    outcome_ = ReplyOutcome::kLineErrors;
    fx_.SetExitTimerInterval(1);
    return;
  }
  // No marker line: the file is empty.
  const std::string error = writer_ ? writer_->Commit() : std::string("not started");
  const Archived archived = writer_ && error.empty() ? writer_->ArchivedCopy() : Archived{};
  writer_.reset();
  Memo1.Clear();
  if (!error.empty()) {
    decided_reason_ = std::string(list.file) + " could not be written: " + error;
    fx_.ErrorLine(decided_reason_);
    if (settings_.errlog) fx_.Log(TimeStamp + " list file error [" + Command + "]");
    outcome_ = ReplyOutcome::kListFileError;
    return;
  }
  fx_.PrintLine(list.done_line);
  Capturing = false;
  archived_ = archived.path;
  // The list is in place, but the copy the archive was asked for is missing: the run did not
  // do all it was set up for.
  if (!archived.error.empty()) {
    fx_.ErrorLine(std::string(list.file) + " was written, but its copy could not be archived: " +
                  archived.error);
    if (settings_.errlog) fx_.Log(TimeStamp + " list file error [" + Command + "]");
    outcome_ = ReplyOutcome::kListFileError;
  } else {
    outcome_ = ReplyOutcome::kAnswered;
  }
  fx_.SetExitTimerInterval(1);
}

void Session::Finish() {
  std::lock_guard lock(lock_);
  if (!begun_ || finished_) return;
  if (settled_ == kExitNoAnswer && Capturing) TryCompleteLocked();
  finished_ = true;
  writer_.reset();
  State = dsIdle;
}

}  // namespace nivra::dialogue
