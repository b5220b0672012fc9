#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/memo.hpp"

namespace nivra::dialogue {

// The building blocks of the reply rules; the rules themselves are the receive steps of the
// dialogue session (session.hpp), in session_receive.cpp.

// RecvBuffer keeps this many characters in the normal case.
inline constexpr std::size_t kRecvBufferSize = 255;
// One less than the longest reply looked for ("CMD ERROR"): that many characters before a new
// chunk always stay, so a reply split over chunks is found whatever their sizes.
inline constexpr std::size_t kReplyOverlap = 8;
// The most a list capture takes in: 8 MiB, far above any list a device sends (a full list is a
// few hundred kilobytes at most). A device that sends more is flooding; the capture stops
// there and the list counts as incomplete. (The list goes to its file as it comes, so this
// bounds the disk a flood can fill, not the memory.)
inline constexpr std::size_t kCaptureLimit = std::size_t{8} << 20;

// The replies and markers the device speaks.
inline constexpr std::string_view kConnectReply = "Connect";
inline constexpr std::string_view kCommandErrorReply = "CMD ERROR";
inline constexpr std::string_view kListEndReply = "End";

// A list that a command asks for: the marker its first line holds, its file, the line that
// reports it written. The one place where a command's list file is named.
struct ListKind {
  std::string_view command;
  std::string_view marker;
  const char* file;
  const char* done_line;
};
inline constexpr ListKind kLists[] = {
    {"BL", "Clear", "blist.txt", "file output <blist.txt>"},
    {"SL", "R01=", "slist.txt", "file output <slist.txt>"},
};
// The list that `command` (as sent, upper case) asks for; none for any other command.
const ListKind* ListOf(std::string_view command);

// Where a list ends: at the line end (CR LF, CR or LF) that follows the first "End" of the
// capture. It is fed the capture's bytes chunk by chunk and tells, for each chunk, how many of
// its bytes belong to the list, so the same bytes give the same list however they are cut.
// A CR at the end of a chunk ends the list with the next chunk, which adds its LF when it
// starts with one.
class ListEndFinder {
 public:
  struct Step {
    std::size_t usable = 0;  // bytes of the chunk that belong to the list
    bool complete = false;   // the line that holds "End" ended with this chunk
  };
  // Takes the next chunk of the capture; once a step is complete the finder starts afresh.
  Step Take(std::string_view chunk);
  // "End" has come and its line has not ended yet.
  bool EndSeen() const { return end_ != std::string::npos; }
  void Reset() { *this = ListEndFinder(); }

 private:
  // The capture offset just after "End", or npos while it has not come.
  std::size_t end_ = std::string::npos;
  bool end_line_cr_ = false;  // the line of "End" ended in a CR at the end of the last chunk
  std::size_t taken_ = 0;     // bytes taken so far (the offsets above count them)
  std::string tail_;          // the last two bytes taken, where an "End" may begin
};

// RecvBuffer := the last max(255, |T| + 8) characters of RecvBuffer followed by T.
void AppendToRecvBuffer(std::string& buffer, std::string_view chunk);

// Where the line that holds the marker found at `found` starts (a line ends at CR LF, CR or LF).
std::size_t MarkerLineStart(std::string_view text, std::size_t found);
// Where the last line of `text` starts: just after its last CR or LF at `from` or later; 0 when
// there is none.
std::size_t LastLineStart(std::string_view text, std::size_t from = 0);

// Keeps the capture from the first line (ended by CR LF, CR or LF) that contains `marker`;
// empties it when no line does.
void TrimToMarker(TMemo& memo, std::string_view marker);

}  // namespace nivra::dialogue
