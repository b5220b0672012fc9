#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// Why a run failed, in one English line a technician can act on. Standard output and the error
// log keep the system's own lines; these go to standard error beside them.
namespace nivra::dialogue {

// What the device sent while the password was being offered: enough to tell a device that never
// answered from one that refused the password and from one that speaks at another rate.
class AnswerTally {
 public:
  // `secret` (the password) never shows in LastAnswer: a device may echo it back.
  explicit AnswerTally(std::string secret = {}) : secret_(std::move(secret)) {}

  void Take(std::string_view bytes);

  std::size_t Bytes() const { return bytes_; }
  // Bytes that are printable text or line breaks.
  std::size_t TextBytes() const { return text_bytes_; }
  // Lines that held something (a line ends at CR or LF; the last one need not have ended).
  std::size_t Answers() const { return answers_ + (line_.empty() ? 0 : 1); }
  // The last line that held something, as it came, the secret masked as the line trace masks
  // it ('*' for each of its bytes, also where a line that was cut ends in a beginning of it).
  std::string LastAnswer() const;

 private:
  std::string secret_;
  std::size_t bytes_ = 0;
  std::size_t text_bytes_ = 0;
  std::size_t answers_ = 0;
  std::string last_;
  std::string line_;  // the line under way
  bool last_cut_ = false;
  bool line_cut_ = false;  // more came of it than is kept
};

// Counts the lines of a list as they arrive: CR LF, a lone CR and a lone LF each end one, however
// the bytes are cut into chunks.
class LineCounter {
 public:
  void Take(std::string_view bytes);
  std::size_t Lines() const { return lines_; }

 private:
  std::size_t lines_ = 0;
  bool after_cr_ = false;
};

// Line errors by kind, as the port counted them: bytes received through them may be corrupt
// (a break or a framing error reads as a zero byte) or missing (an overrun).
struct LineErrorTally {
  std::uint64_t breaks = 0;
  std::uint64_t framing = 0;
  std::uint64_t parity = 0;
  std::uint64_t overruns = 0;

  bool Any() const { return breaks + framing + parity + overruns != 0; }
  // What was counted after `before`, an earlier tally of the same port.
  LineErrorTally Since(const LineErrorTally& before) const;
};

// "2 breaks and 0 framing errors": breaks and framing errors always, parity errors and overruns
// when there were any.
std::string LineErrorCounts(const LineErrorTally& tally);

// The list came through line errors and was not written over the old one.
std::string LineErrorReason(const LineErrorTally& during, std::string_view list_file);

// `reason` with the line errors counted `when` ("while the password was offered") added, when
// there were any; `reason` alone otherwise.
std::string WithLineErrors(std::string reason, const LineErrorTally& tally, std::string_view when);

// `text` as the device sent it, escaped as every outside text is (platform::EscapeText), cut
// to about `limit` characters with "...".
std::string Printable(std::string_view text, std::size_t limit = 60);

// Why no connect reply came, after `passwords` passwords over `seconds` seconds at `bps`.
std::string ConnectErrorReason(const AnswerTally& tally, std::int64_t passwords,
                               std::int64_t seconds, std::int32_t bps);

// The watchdog ended the run after `seconds`: `list_file` is the list still arriving (empty when
// none was), with the bytes and lines of it received so far; `settings_file` holds the key.
std::string WatchdogReason(std::int64_t seconds, std::string_view list_file, std::size_t bytes,
                           std::size_t lines, std::string_view settings_file);

// What the watchdog's reason for a list still arriving adds: the list's rate so far (`bytes` in
// `list_ms`) and a watchdog to try for this run, e.g. "; at 960 bytes/s the list needs more: try
// --set watchdog=150"; empty when there is no rate to tell.
std::string WatchdogSuggestion(std::size_t bytes, std::uint32_t list_ms,
                               std::int64_t watchdog_seconds);

// The device answered `command` with "CMD ERROR".
std::string CommandErrorReason(std::string_view command);

// The line went away for good after `received` bytes had come from the device; `when` says
// what the run was doing then (empty: nothing worth saying).
std::string LineGoneReason(std::size_t received, std::string_view when = {});

// A list awaited whose end never came.
std::string ListIncompleteReason(std::string_view list_file);

// `queued` bytes were still queued for the device when the run ended.
std::string NotAllSentReason(std::uint64_t queued);

// The command or script did not all go out: `gone_out` of its `total` bytes went out, and
// `writes_done` of its `writes` writes were handed to the port. `watchdog_seconds` is the
// watchdog that ended the run (negative: the run ended otherwise); `settings_file` holds its key.
std::string CutShortReason(std::int64_t watchdog_seconds, std::string_view command, bool script,
                           std::uint64_t gone_out, std::uint64_t total, std::size_t writes_done,
                           std::size_t writes, std::string_view settings_file);

// What to say when the modem lines changed (`status` the MS_ bits now, `changed` those that
// changed) while `list_file` was arriving (empty: no list under way), with the bytes and lines of
// it received so far: a carrier (DCD) that dropped then; nothing otherwise.
std::string CarrierLostReason(std::uint32_t status, std::uint32_t changed,
                              std::string_view list_file, std::uint64_t bytes, std::uint64_t lines);

}  // namespace nivra::dialogue
