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

void TrimToMarker(TMemo& memo, std::string_view marker) {
  const std::string& text = memo.Text();
  const std::size_t found = text.find(marker);
  if (found == std::string::npos) {
    memo.Clear();
    return;
  }
  // The marker holds no line end, so it lies inside one line: keep from that line's start,
  // just past the line end before it (CR LF, CR or LF, as for the end of the list).
  std::size_t start = 0;
  if (found > 0) {
    const std::size_t end = text.find_last_of(kLineEndBytes, found - 1);
    if (end != std::string::npos) start = end + 1;
  }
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
    fx_.SetExitTimerInterval(1);
  }

  if (!Capturing) return;
  if (capture_.Text().size() + chunk.size() > kCaptureLimit) {
    // A device that floods: the list cannot be complete any more, so the run ends now.
    State = dsIdle;
    RecvBuffer.clear();
    if (outcome_ != ReplyOutcome::kCommandError) outcome_ = ReplyOutcome::kIncomplete;
    fx_.RestartExitTimer(1);
    return;
  }
  const std::size_t before = capture_.Text().size();
  capture_.Append(chunk);
  if (ListEnd == std::string::npos && ListOf(Command) != nullptr &&
      Contains(RecvBuffer, kListEndReply)) {
    // The first "End" of the capture: it ends in this chunk, so it starts at most two bytes
    // before it.
    const std::string& text = capture_.Text();
    std::size_t found = text.find(kListEndReply, before >= 2 ? before - 2 : 0);
    if (found == std::string::npos) found = text.find(kListEndReply);
    ListEnd = found == std::string::npos ? text.size() : found + kListEndReply.size();
  }
  TryCompleteLocked(false);
}

// Completes the list once the line that holds "End" has ended; at the end of the run with
// whatever came.
void Session::TryCompleteLocked(bool at_end) {
  const ListKind* list = ListOf(Command);
  if (list == nullptr || ListEnd == std::string::npos) return;
  // A command error ends the capture for good, even when "End" came before it.
  if (outcome_ == ReplyOutcome::kCommandError) return;
  const std::string& text = capture_.Text();
  const std::size_t p = text.find_first_of(kLineEndBytes, std::min(ListEnd, text.size()));
  std::size_t cut = text.size();
  if (p == std::string::npos) {
    if (!at_end) return;
  } else if (text[p] == '\n') {
    cut = p + 1;
  } else if (p + 1 < text.size()) {
    cut = p + 1 + (text[p + 1] == '\n' ? 1 : 0);
  } else {
    // A CR that may yet be followed by its LF.
    if (!at_end) return;
    cut = p + 1;
  }
  std::string kept = text.substr(0, cut);
  capture_.SetText(std::move(kept));
  ListEnd = std::string::npos;
  CompleteListLocked(*list);
}

// Writes the trimmed capture to its file and ends the run; a file that cannot be written is
// reported and leaves the capture open, so the countdown ends the run.
void Session::CompleteListLocked(const ListKind& list) {
  State = dsIdle;
  RecvBuffer.clear();
  TrimToMarker(capture_, list.marker);
  const std::string error = lists_.Save(list.file, capture_.Text());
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
  if (settled_ == kExitNoAnswer && Capturing) TryCompleteLocked(true);
  finished_ = true;
  State = dsIdle;
  if (settled_ == kExitNoAnswer && Capturing && outcome_ != ReplyOutcome::kCommandError &&
      outcome_ != ReplyOutcome::kListFileError) {
    const std::string file = Command == "BL" ? "blist.txt" : "slist.txt";
    fx_.ErrorLine("The list is incomplete: " + file + " was not written");
    if (settings_.errlog) fx_.Log(TimeStamp + " list incomplete [" + Command + "]");
  }
}

}  // namespace nivra::dialogue
