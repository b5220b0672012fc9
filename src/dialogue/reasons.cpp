#include "dialogue/reasons.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/serial_driver.hpp"
#include "platform/outside_text.hpp"

namespace nivra::dialogue {

namespace {

bool IsText(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\r' || c == '\n' || c == '\t'; }

}  // namespace

void AnswerTally::Take(std::string_view bytes) {
  for (const char c : bytes) {
    ++bytes_;
    if (IsText(static_cast<unsigned char>(c))) ++text_bytes_;
    if (c == '\r' || c == '\n') {
      if (!line_.empty()) {
        ++answers_;
        last_ = std::move(line_);
        last_cut_ = line_cut_;
        line_.clear();
        line_cut_ = false;
      }
      continue;
    }
    // A line of a misbehaving device can be endless: only its start is ever shown.
    if (line_.size() < 256) {
      line_ += c;
    } else {
      line_cut_ = true;
    }
  }
}

std::string AnswerTally::LastAnswer() const {
  return line_.empty() ? platform::MaskSecret(last_, secret_, last_cut_)
                       : platform::MaskSecret(line_, secret_, line_cut_);
}

void LineCounter::Take(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto* const p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // The first byte ends a line against the last byte of the chunk before; every other byte
  // against the byte before it in this chunk. A CR ends a line, and so does an LF that does
  // not follow a CR.
  lines_ += (p[0] == '\r' || (p[0] == '\n' && !after_cr_)) ? 1 : 0;
  // Branch-free, in blocks whose count fits one byte (under 256 bytes) and that are a whole
  // number of vector widths (16 bytes): the compiler turns the inner loop into vector compares
  // and adds with no byte-at-a-time tail but the chunk's last (a list is counted at every chunk).
  constexpr std::size_t kBlock = 240;
  for (std::size_t i = 1; i < n;) {
    const std::size_t end = std::min(n, i + kBlock);
    std::uint8_t block = 0;
    for (; i < end; ++i) {
      block = static_cast<std::uint8_t>(
          block + ((p[i] == '\r') | ((p[i] == '\n') & (p[i - 1] != '\r'))));
    }
    lines_ += block;
  }
  after_cr_ = p[n - 1] == '\r';
}

std::string Printable(std::string_view text, std::size_t limit) {
  return platform::EscapeText(text, platform::Quoting::kQuoted, limit);
}

std::string ConnectErrorReason(const AnswerTally& tally, std::int64_t passwords,
                               std::int64_t seconds, std::int32_t bps) {
  const std::string offered = std::to_string(passwords) + (passwords == 1 ? " password" : " passwords");
  if (tally.Bytes() == 0) {
    return "no answer to " + offered + " in " + std::to_string(seconds) +
           " s: is the device on, the cable in, the port right?";
  }
  // Bytes at the wrong rate arrive as noise: most of them are not text.
  if (tally.TextBytes() * 2 < tally.Bytes()) {
    return "the device answered " + offered + " with " + std::to_string(tally.Bytes()) +
           " bytes that are mostly not text: is bps=" + std::to_string(bps) +
           " in [RS232C] the device's rate?";
  }
  const std::size_t answers = tally.Answers();
  return "the device answered " + offered + " " + std::to_string(answers) +
         (answers == 1 ? " time" : " times") + " without \"Connect\"; the last answer: \"" +
         Printable(tally.LastAnswer()) + "\": is the password right?";
}

std::string WatchdogReason(std::int64_t seconds, std::string_view list_file, std::size_t bytes,
                           std::size_t lines, std::string_view settings_file) {
  const std::string after = "the watchdog ended the run after " + std::to_string(seconds) + " s";
  if (list_file.empty()) return after + " without a complete answer from the device";
  return after + " while " + std::string(list_file) + " was still arriving (" +
         std::to_string(bytes) + " bytes, " + std::to_string(lines) +
         " lines so far): raise watchdog= in [SYSTEM] of " + platform::EscapeText(settings_file);
}

std::string WatchdogSuggestion(std::size_t bytes, std::uint32_t list_ms,
                               std::int64_t watchdog_seconds) {
  if (bytes == 0 || list_ms < 1000) return {};
  const std::uint64_t rate = std::uint64_t{bytes} * 1000 / list_ms;
  std::string text = "; at " +
                     (rate == 0 ? std::string("less than 1 byte")
                                : std::to_string(rate) + (rate == 1 ? " byte" : " bytes")) +
                     "/s the list needs more";
  // Room for the list to take as long again as it had, and half as long once more: the watchdog
  // and one and a half times the list's time so far, in whole tens of seconds.
  constexpr std::int64_t kMost = 86400;
  const std::int64_t list_seconds = list_ms / 1000;
  std::int64_t suggested = watchdog_seconds + (list_seconds * 3 + 1) / 2;
  suggested = std::min(kMost, (suggested + 9) / 10 * 10);
  if (suggested <= watchdog_seconds) return text;
  return text + ": try --set watchdog=" + std::to_string(suggested);
}

std::string CommandErrorReason(std::string_view command) {
  return "the device rejected the command " + Printable(command) +
         " (it answered \"CMD ERROR\"): is the command one the device knows?";
}

std::string LineGoneReason(std::size_t received, std::string_view when) {
  return "the line to the device is gone (hung up or unplugged) after " +
         std::to_string(received) + (received == 1 ? " byte" : " bytes") + " received" +
         (when.empty() ? "" : ", " + std::string(when)) + ": nothing more can come";
}

std::string ListIncompleteReason(std::string_view list_file) {
  return "The list is incomplete: " + std::string(list_file) + " was not written";
}

std::string NotAllSentReason(std::uint64_t queued) {
  return "Not everything was sent: " + std::to_string(queued) +
         " bytes were still queued for the device";
}

std::string CutShortReason(std::int64_t watchdog_seconds, std::string_view command, bool script,
                           std::uint64_t gone_out, std::uint64_t total, std::size_t writes_done,
                           std::size_t writes, std::string_view settings_file) {
  // A script is named by its file, without the command's '*'.
  const std::string_view name = script && !command.empty() ? command.substr(1) : command;
  const std::string what = (script ? "the script " : "the command ") + std::string(name);
  std::string text = watchdog_seconds >= 0 ? "the watchdog ended the run after " +
                                                 std::to_string(watchdog_seconds) + " s before " +
                                                 what + " had gone out"
                                           : what + " did not all go out";
  text += ": " + std::to_string(gone_out) + " of " + std::to_string(total) + " bytes went out";
  if (script) {
    text += ", " + std::to_string(writes_done) + " of " + std::to_string(writes) +
            " lines (with the closing CR) handed to the port";
  }
  if (watchdog_seconds >= 0) {
    text += ": the device takes bytes too slowly; raise watchdog= in [SYSTEM] of " +
            std::string(settings_file);
  }
  return text;
}

LineErrorTally LineErrorTally::Since(const LineErrorTally& before) const {
  // Counts only grow; a count below the earlier one (another port's) gives nothing.
  const auto after = [](std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; };
  return {after(breaks, before.breaks), after(framing, before.framing),
          after(parity, before.parity), after(overruns, before.overruns)};
}

namespace {

std::string Counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What makes these errors, for a technician: errors in the bytes are the line's or the rate's;
// lost bytes alone are the receiving side's.
const char* LikelyCause(const LineErrorTally& tally) {
  if (tally.breaks + tally.framing + tally.parity == 0) {
    return "the port lost bytes: a rate too high for it or a computer too busy to read in time";
  }
  return "a noisy line, a cable fault or a wrong rate";
}

}  // namespace

std::string LineErrorCounts(const LineErrorTally& tally) {
  std::vector<std::string> parts{Counted(tally.breaks, "break", "breaks"),
                                 Counted(tally.framing, "framing error", "framing errors")};
  if (tally.parity != 0) parts.push_back(Counted(tally.parity, "parity error", "parity errors"));
  if (tally.overruns != 0) parts.push_back(Counted(tally.overruns, "overrun", "overruns"));
  std::string text = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return text;
}

std::string LineErrorReason(const LineErrorTally& during, std::string_view list_file) {
  return LineErrorCounts(during) + " during the list: " + LikelyCause(during) + "; " +
         std::string(list_file) + " was not written";
}

std::string WithLineErrors(std::string reason, const LineErrorTally& tally,
                           std::string_view when) {
  if (!tally.Any()) return reason;
  return reason + " (" + LineErrorCounts(tally) + " " + std::string(when) + ": " +
         LikelyCause(tally) + ")";
}

std::string CarrierLostReason(std::uint32_t status, std::uint32_t changed,
                              std::string_view list_file, std::uint64_t bytes,
                              std::uint64_t lines) {
  const bool dropped =
      (changed & platform::MS_RLSD_ON) != 0 && (status & platform::MS_RLSD_ON) == 0;
  if (!dropped || list_file.empty()) return {};
  return "the device's carrier (DCD) dropped while " + std::string(list_file) + " was arriving (" +
         std::to_string(bytes) + " bytes, " + std::to_string(lines) +
         " lines so far): is the device still on, its cable in?";
}

}  // namespace nivra::dialogue
