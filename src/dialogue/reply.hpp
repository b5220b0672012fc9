#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/memo.hpp"

namespace nivra {

// Where the dialogue stands; the receive handler acts on replies according to it.
enum TDialogueState { dsIdle, dsConnecting, dsCommand };

namespace dialogue {

// RecvBuffer keeps this many characters in the normal case.
inline constexpr std::size_t kRecvBufferSize = 255;
// One less than the longest reply looked for ("CMD ERROR"): that many characters before a new
// chunk always stay, so a reply split over chunks is found whatever their sizes.
inline constexpr std::size_t kReplyOverlap = 8;
// The most a list capture holds: 8 MiB, far above any list a device sends (a full list is a
// few hundred kilobytes at most). A device that sends more is flooding; the capture stops
// there and the list counts as incomplete.
inline constexpr std::size_t kCaptureLimit = std::size_t{8} << 20;

// The replies and markers the device speaks.
inline constexpr std::string_view kConnectReply = "Connect";
inline constexpr std::string_view kCommandErrorReply = "CMD ERROR";
inline constexpr std::string_view kListEndReply = "End";

// RecvBuffer := the last max(255, |T| + 8) characters of RecvBuffer followed by T.
void AppendToRecvBuffer(std::string& buffer, std::string_view chunk);

// Keeps the capture from the first line (CR LF separated) that contains `marker`; empties it
// when no line does.
void TrimToMarker(TMemo& memo, std::string_view marker);

// What the reply handler works on: the controller's dialogue variables (guarded by the
// controller's dialogue lock while the handler runs) and the settings it reads.
struct ReplyContext {
  TDialogueState& State;
  bool& Connected;
  bool& Capturing;
  std::string& ExitMessage;
  std::string& RecvBuffer;
  TMemo& Memo1;
  const std::string& Command;
  const std::string& TimeStamp;
  // Where the line that holds "End" starts to be waited for: the capture offset just after
  // "End", or npos while "End" has not been seen. The list is complete at the end of that line.
  std::size_t& ListEnd;
  bool print = false;
  bool errlog = false;
};

// How a command's replies have turned out so far.
enum class ReplyOutcome {
  kNone,          // nothing received in reply to the command yet
  kAnswered,      // the device answered (and a list, when one was asked for, was written)
  kCommandError,  // the device said "CMD ERROR"
  kListFileError, // the list was complete but its file could not be written
  kIncomplete,    // the capture reached its limit
};

// What the handler makes happen outside the dialogue variables. Called with the dialogue lock
// held; none of these may wait for the port's watcher.
class ReplyEffects {
 public:
  virtual ~ReplyEffects() = default;
  virtual void PrintLine(std::string_view line) = 0;
  // The raw copy of a chunk for the `print` setting.
  virtual void Echo(std::string_view bytes) = 0;
  virtual void ErrorLine(std::string_view utf8_message) = 0;
  // Starts the exit timer's countdown afresh with `ms`.
  virtual void RestartExitTimer(std::uint32_t ms) = 0;
  // Sets the exit timer's interval (as the timer rule says: an equal value changes nothing).
  virtual void SetExitTimerInterval(std::uint32_t ms) = 0;
  virtual void Log(const std::string& entry) = 0;
  // Replaces the list file whole; empty text on success, otherwise the system's reason.
  virtual std::string SaveList(const std::string& file, std::string_view bytes) = 0;
};

// One chunk of received bytes, every byte of it (a zero byte is a byte like any other).
// Updates `outcome` when the chunk settles how the command went.
//
// A list is complete at the line end (CR LF, CR or LF) that follows "End": the file holds the
// capture from the marker line up to that line end, so the same bytes give the same file
// however the system cuts them into chunks.
void HandleChunk(ReplyContext& context, ReplyEffects& effects, std::string_view chunk,
                 ReplyOutcome& outcome);

// The run ends: a list whose "End" has come but whose last line never ended is complete with
// what arrived.
void FinishPendingList(ReplyContext& context, ReplyEffects& effects, ReplyOutcome& outcome);

}  // namespace dialogue
}  // namespace nivra
