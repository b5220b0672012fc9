#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "dialogue/reasons.hpp"

namespace nivra {

// One dialogue run as its record (`runlog`) and its metrics (`metrics`) tell it, made from the
// run's end (dialogue::RunEnd and its dialogue::RunConclusion) and what the form knows besides.
struct RunReport {
  std::tm start{};  // local time
  int start_offset_minutes = 0;
  std::int64_t start_unix_ms = 0;
  std::tm end{};
  int end_offset_minutes = 0;
  std::int64_t end_unix_ms = 0;
  std::uint64_t duration_ms = 0;
  std::string port;     // the first argument, as given
  std::string device;   // the device or URL the run opened or tried to; empty when none
  std::string command;  // as sent ("BL"); a script as "*" and its file name as typed
  int status = 0;
  std::string outcome;           // dialogue::OutcomeWord
  std::string reason;            // empty when the run succeeded
  std::string list_file;         // the list the command asks for; empty when it asks for none
  bool list_written = false;     // the list's file was written this run (else the old one stays)
  std::uint64_t list_bytes = 0;  // the bytes and lines received for the list
  std::uint64_t list_lines = 0;
  std::optional<std::string> archived;  // where the list was kept besides its file
  dialogue::LineErrorTally line_errors;
  std::string version;
};

// "2027-01-03T05:39:15+01:00": ISO 8601 with the offset from UTC.
std::string Iso8601(const std::tm& local, int utc_offset_minutes);

// `text` as a JSON string with its quotes: escaped first as every outside text is
// (platform::EscapeText: controls and bytes that are no UTF-8 written out as \xNN), then the
// backslashes and double quotes escaped for JSON, so that the line stays whole and valid UTF-8.
std::string JsonText(std::string_view text);

// The run's record: one JSON object on one line, ending in "\n"; beside the time stamps the end
// in whole seconds of Unix time (`end_unix`), which queries compare across offsets. The texts that
// come from the user or the device (the port, the device, the command, the reason) have each
// occurrence of `secret` (the password) masked; the names the program makes itself (the list's file
// and where it was archived, whose time stamp may hold the same digits) stand as they are.
std::string RunRecordLine(const RunReport& run, std::string_view secret);

}  // namespace nivra
