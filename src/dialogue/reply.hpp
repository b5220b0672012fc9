#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/memo.hpp"

namespace nivra::dialogue {

// The building blocks of the reply rules; the rules themselves are the receive steps of the
// dialogue session (session.hpp), in reply.cpp.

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
