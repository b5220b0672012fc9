#include "dialogue/reply.hpp"

#include <algorithm>

namespace nivra::dialogue {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

struct ListKind {
  std::string_view command;
  std::string_view marker;
  const char* file;
  const char* done_line;
};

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

// Writes the trimmed capture to its file and ends the run; a file that cannot be written is
// reported and leaves the capture open, so the countdown ends the run.
void CompleteList(ReplyContext& c, ReplyEffects& fx, const ListKind& list, ReplyOutcome& outcome) {
  c.State = dsIdle;
  c.RecvBuffer.clear();
  TrimToMarker(c.Memo1, list.marker);
  const std::string error = fx.SaveList(list.file, c.Memo1.Text());
  if (!error.empty()) {
    fx.ErrorLine(std::string(list.file) + " could not be written: " + error);
    outcome = ReplyOutcome::kListFileError;
    return;
  }
  fx.PrintLine(list.done_line);
  c.Capturing = false;
  outcome = ReplyOutcome::kAnswered;
  fx.SetExitTimerInterval(1);
}

// Completes the list once the line that holds "End" has ended; at the end of the run with
// whatever came.
void TryComplete(ReplyContext& c, ReplyEffects& fx, ReplyOutcome& outcome, bool at_end) {
  const ListKind* list = ListOf(c.Command);
  if (list == nullptr || c.ListEnd == std::string::npos) return;
  // A command error ends the capture for good, even when "End" came before it.
  if (outcome == ReplyOutcome::kCommandError) return;
  const std::string& text = c.Memo1.Text();
  const std::size_t p = text.find_first_of("\r\n", std::min(c.ListEnd, text.size()));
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
  c.Memo1.SetText(std::move(kept));
  c.ListEnd = std::string::npos;
  CompleteList(c, fx, *list, outcome);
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
  // The marker holds no line end, so it lies inside one line: keep from that line's start.
  std::size_t start = 0;
  if (found > 0) {
    const std::size_t end = text.rfind(kLineEnd, found - 1);
    if (end != std::string::npos) start = end + kLineEnd.size();
  }
  if (start > 0) memo.SetText(text.substr(start));
}

void HandleChunk(ReplyContext& c, ReplyEffects& fx, std::string_view chunk,
                 ReplyOutcome& outcome) {
  AppendToRecvBuffer(c.RecvBuffer, chunk);

  if (c.State == dsConnecting) {
    if (!Contains(c.RecvBuffer, kConnectReply)) return;
    fx.PrintLine("KD-7300 Connect");
    c.Connected = true;
    c.ExitMessage.clear();
    c.RecvBuffer.clear();
    return;
  }
  if (c.State != dsCommand) return;

  if (c.print) fx.Echo(chunk);
  // The run ends two seconds after the device falls silent, however long its reply takes.
  fx.RestartExitTimer(2000);
  if (outcome == ReplyOutcome::kNone) outcome = ReplyOutcome::kAnswered;

  const bool script = !c.Command.empty() && c.Command.front() == '*';
  if (!script && Contains(c.RecvBuffer, kCommandErrorReply)) {
    c.State = dsIdle;
    c.RecvBuffer.clear();
    fx.PrintLine("CMD ERROR");
    if (c.errlog) fx.Log(c.TimeStamp + " command error [" + c.Command + "]");
    outcome = ReplyOutcome::kCommandError;
    fx.SetExitTimerInterval(1);
  }

  if (!c.Capturing) return;
  if (c.Memo1.Text().size() + chunk.size() > kCaptureLimit) {
    // A device that floods: the list cannot be complete any more, so the run ends now.
    c.State = dsIdle;
    c.RecvBuffer.clear();
    if (outcome != ReplyOutcome::kCommandError) outcome = ReplyOutcome::kIncomplete;
    fx.RestartExitTimer(1);
    return;
  }
  const std::size_t before = c.Memo1.Text().size();
  c.Memo1.Append(chunk);
  if (c.ListEnd == std::string::npos && ListOf(c.Command) != nullptr &&
      Contains(c.RecvBuffer, kListEndReply)) {
    // The first "End" of the capture: it ends in this chunk, so it starts at most two bytes
    // before it.
    const std::string& text = c.Memo1.Text();
    std::size_t found = text.find(kListEndReply, before >= 2 ? before - 2 : 0);
    if (found == std::string::npos) found = text.find(kListEndReply);
    c.ListEnd = found == std::string::npos ? text.size() : found + kListEndReply.size();
  }
  TryComplete(c, fx, outcome, false);
}

void FinishPendingList(ReplyContext& c, ReplyEffects& fx, ReplyOutcome& outcome) {
  if (c.Capturing) TryComplete(c, fx, outcome, true);
}

}  // namespace nivra::dialogue
