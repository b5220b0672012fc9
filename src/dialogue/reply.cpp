// The receive handler's steps of the dialogue session: the reply rules.
#include "dialogue/reply.hpp"

#include <algorithm>

#include "dialogue/exit_status.hpp"
#include "dialogue/session.hpp"

namespace nivra::dialogue {

namespace {

// The bytes that end a line, alone or as CR LF.
constexpr const char* kLineEndBytes = "\r\n";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// A list that a command asks for: the marker its first line holds, its file, the line that
// reports it written.
struct ListKind {
  std::string_view command;
  std::string_view marker;
  const char* file;
  const char* done_line;
};

namespace {

constexpr ListKind kLists[] = {
    {"BL", "Clear", "blist.txt", "file output <blist.txt>"},
    {"SL", "R01=", "slist.txt", "file output <slist.txt>"},
};

const ListKind* ListOf(const std::string& command) {
  for (const ListKind& list : kLists) {
    if (command == list.command) return &list;
  }
  return nullptr;
}

}  // namespace

void AppendToRecvBuffer(std::string& buffer, std::string_view chunk) {
  const std::size_t keep = std::max(kRecvBufferSize, chunk.size() + kReplyOverlap);
  const std::size_t total = buffer.size() + chunk.size();
  if (total > keep) buffer.erase(0, std::min(buffer.size(), total - keep));
  buffer.append(chunk);
}

std::size_t MarkerLineStart(std::string_view text, std::size_t found) {
  // The marker holds no line end, so it lies inside one line: that line starts just past the
  // line end before it (CR LF, CR or LF, as for the end of the list).
  if (found == 0) return 0;
  const std::size_t end = text.find_last_of(kLineEndBytes, found - 1);
  return end == std::string_view::npos ? 0 : end + 1;
}

std::size_t LastLineStart(std::string_view text, std::size_t from) {
  from = std::min(from, text.size());
  const std::size_t end = text.substr(from).find_last_of(kLineEndBytes);
  return end == std::string_view::npos ? 0 : from + end + 1;
}

void TrimToMarker(TMemo& memo, std::string_view marker) {
  const std::string& text = memo.Text();
  const std::size_t found = text.find(marker);
  if (found == std::string::npos) {
    memo.Clear();
    return;
  }
  const std::size_t start = MarkerLineStart(text, found);
  if (start > 0) memo.SetText(text.substr(start));
}

void Session::Receive(std::string_view chunk) {
  std::lock_guard lock(lock_);
  if (finished_) return;
  HandleChunkLocked(chunk);
}

void Session::HandleChunkLocked(std::string_view chunk) {
  AppendToRecvBuffer(RecvBuffer, chunk);

  if (State == dsConnecting) {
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
  const std::size_t before = captured_;
  if (ListEnd == std::string::npos && list != nullptr && Contains(RecvBuffer, kListEndReply)) {
    // The first "End" of the capture: it ends in this chunk, so it starts at most two bytes
    // before it.
    std::string edge = tail_;
    edge.append(chunk.substr(0, 2));
    std::size_t found = edge.find(kListEndReply);
    if (found != std::string::npos) {
      found = before - tail_.size() + found;
    } else if (found = chunk.find(kListEndReply); found != std::string::npos) {
      found += before;
    }
    ListEnd = found == std::string::npos ? before + chunk.size() : found + kListEndReply.size();
  }

  // How much of the chunk belongs to the list: all of it until the line that holds "End" ends.
  std::size_t usable = chunk.size();
  bool complete = false;
  if (list != nullptr && ListEnd != std::string::npos && outcome_ != ReplyOutcome::kCommandError) {
    if (EndLineCr) {
      // That line ended in a CR at the end of the last chunk; an LF may follow it here.
      if (!chunk.empty()) {
        usable = chunk.front() == '\n' ? 1 : 0;
        complete = true;
      }
    } else {
      const std::size_t from = ListEnd > before ? ListEnd - before : 0;
      const std::size_t p = chunk.find_first_of("\r\n", from);
      if (p == std::string_view::npos) {
        // The line goes on.
      } else if (chunk[p] == '\n') {
        usable = p + 1;
        complete = true;
      } else if (p + 1 < chunk.size()) {
        usable = p + 1 + (chunk[p + 1] == '\n' ? 1 : 0);
        complete = true;
      } else {
        EndLineCr = true;  // a CR that may yet be followed by its LF
      }
    }
  }
  if (list != nullptr) CaptureLocked(chunk.substr(0, usable), list->marker);
  captured_ += chunk.size();
  tail_.append(chunk.substr(chunk.size() > 2 ? chunk.size() - 2 : 0));
  if (tail_.size() > 2) tail_.erase(0, tail_.size() - 2);
  if (complete) {
    ListEnd = std::string::npos;
    CompleteListLocked(*list);
  }
}

// Takes the next bytes of the list. Until the marker line is found only the current line stays
// in the capture text, as it may yet turn out to be that line; from the marker line on every
// byte goes to the list file as it comes, and the capture text stays empty.
void Session::CaptureLocked(std::string_view bytes, std::string_view marker) {
  if (ListStarted) {
    if (writer_) writer_->Write(bytes);
    return;
  }
  const std::size_t old = capture_.Text().size();
  capture_.Append(bytes);
  const std::string& text = capture_.Text();
  const std::size_t found =
      text.find(marker, old >= marker.size() - 1 ? old - (marker.size() - 1) : 0);
  if (found != std::string::npos) {
    if (writer_) writer_->Write(std::string_view(text).substr(MarkerLineStart(text, found)));
    capture_.Clear();
    ListStarted = true;
    return;
  }
  // Only the new bytes can hold a line end: the text before them is one line.
  if (const std::size_t start = LastLineStart(text, old); start > 0) {
    capture_.SetText(text.substr(start));
  }
}

// At the end of the run, a list whose "End" has come but whose line never ended is complete
// with what arrived.
void Session::TryCompleteLocked() {
  const ListKind* list = ListOf(Command);
  if (list == nullptr || ListEnd == std::string::npos) return;
  // A command error ends the capture for good, even when "End" came before it.
  if (outcome_ == ReplyOutcome::kCommandError) return;
  ListEnd = std::string::npos;
  CompleteListLocked(*list);
}

// Puts the list file in place and ends the run; a file that cannot be written is reported and
// leaves the capture open, so the countdown ends the run.
void Session::CompleteListLocked(const ListKind& list) {
  State = dsIdle;
  RecvBuffer.clear();
  // No marker line: the file is empty.
  const std::string error = writer_ ? writer_->Commit() : std::string("not started");
  writer_.reset();
  capture_.Clear();
  if (!error.empty()) {
    fx_.ErrorLine(std::string(list.file) + " could not be written: " + error);
    if (settings_.errlog) fx_.Log(TimeStamp + " list file error [" + Command + "]");
    outcome_ = ReplyOutcome::kListFileError;
    return;
  }
  fx_.PrintLine(list.done_line);
  Capturing = false;
  outcome_ = ReplyOutcome::kAnswered;
  fx_.SetExitTimerInterval(1);
}

void Session::Finish() {
  std::lock_guard lock(lock_);
  if (!begun_ || finished_) return;
  if (settled_ == kExitNoAnswer && Capturing) TryCompleteLocked();
  finished_ = true;
  writer_.reset();
  State = dsIdle;
  if (settled_ == kExitNoAnswer && Capturing && outcome_ != ReplyOutcome::kCommandError &&
      outcome_ != ReplyOutcome::kListFileError) {
    const std::string file = Command == "BL" ? "blist.txt" : "slist.txt";
    fx_.ErrorLine("The list is incomplete: " + file + " was not written");
    if (settings_.errlog) fx_.Log(TimeStamp + " list incomplete [" + Command + "]");
  }
}

}  // namespace nivra::dialogue
