// The building blocks of the reply rules: RecvBuffer, the lists and their files, where a list
// starts and where it ends.
#include "dialogue/reply.hpp"

#include <algorithm>

namespace nivra::dialogue {

namespace {

// The bytes that end a line, alone or as CR LF.
constexpr const char* kLineEndBytes = "\r\n";

}  // namespace

const ListKind* ListOf(std::string_view command) {
  for (const ListKind& list : kLists) {
    if (command == list.command) return &list;
  }
  return nullptr;
}

ListEndFinder::Step ListEndFinder::Take(std::string_view chunk) {
  const std::size_t before = taken_;
  if (end_ == std::string::npos) {
    // The first "End" of the capture: when it ends in this chunk it starts at most two bytes
    // before it.
    std::string edge = tail_;
    edge.append(chunk.substr(0, 2));
    std::size_t found = edge.find(kListEndReply);
    if (found != std::string::npos) {
      found = before - tail_.size() + found;
    } else if (found = chunk.find(kListEndReply); found != std::string::npos) {
      found += before;
    }
    if (found != std::string::npos) end_ = found + kListEndReply.size();
  }
  taken_ += chunk.size();
  tail_.append(chunk.substr(chunk.size() > 2 ? chunk.size() - 2 : 0));
  if (tail_.size() > 2) tail_.erase(0, tail_.size() - 2);

  // All of the chunk belongs to the list until the line that holds "End" ends.
  Step step{chunk.size(), false};
  if (end_ == std::string::npos) return step;
  if (end_line_cr_) {
    // That line ended in a CR at the end of the last chunk; an LF may follow it here.
    if (chunk.empty()) return step;
    step = {chunk.front() == '\n' ? std::size_t{1} : std::size_t{0}, true};
  } else {
    const std::size_t from = end_ > before ? end_ - before : 0;
    const std::size_t p = chunk.find_first_of(kLineEndBytes, from);
    if (p == std::string_view::npos) return step;  // the line goes on
    if (chunk[p] == '\n') {
      step = {p + 1, true};
    } else if (p + 1 < chunk.size()) {
      step = {p + 1 + (chunk[p + 1] == '\n' ? 1 : 0), true};
    } else {
      end_line_cr_ = true;  // a CR that may yet be followed by its LF
      return step;
    }
  }
  end_ = std::string::npos;
  end_line_cr_ = false;
  return step;
}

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


}  // namespace nivra::dialogue
