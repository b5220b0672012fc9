/*
 * Looks for a reason not to write a settings file and gives it as text, empty when there is none.
 * IniWriteRefusal asks first about the file's folder, then about the problem the snapshot carries,
 * and last checks the text itself; the first reason found is returned. The text check decodes the
 * bytes and walks through them line by line, stopping at the first control character or the first
 * line that does not look like settings.
 */
#include "app/settings_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace nivra {

namespace {

constexpr char kEndOfFileMark = 0x1A;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
// Bytes from 0x80 on are never controls: no byte of a UTF-8 sequence is below 0x80.
bool IsControl(char c) {
  // Where char is signed, bytes from 0x80 on are negative and would pass as below 0x20 without
  // this cast.
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t' && !IsLineEnd(c)) || byte == 0x7F;
}

bool IsSettingsLine(std::string_view text, std::size_t begin, std::size_t end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  if (begin == end || text[begin] == ';' || text[begin] == '#') return true;
  bool closed = false;
  std::size_t equals = end;
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] == ']' && i > begin) closed = true;
    if (text[i] == '=' && equals == end) equals = i;
  }
  // Text behind the bracket is allowed, so "[SYSTEM] x" passes, while "[SYSTEM" without its end
  // needs a '=' to count as a key.
  if (text[begin] == '[' && closed) return true;
  // A key needs a name before its '='.
  if (equals == end) return false;
  for (std::size_t i = begin; i < equals; ++i) {
    if (!IsBlank(text[i])) return true;
  }
  return false;
}

}  // namespace

std::string SettingsTextProblem(std::string_view bytes) {
  // The same decoding as the store's: a mark skipped, UTF-16 decoded.
  platform::ProfileBytesText decoded = platform::DecodeProfileBytes(bytes);
  if (!decoded.problem.empty()) return decoded.problem;
  std::string& text = decoded.text;
  // One mark at the very end is dropped, as IsControl would refuse it; anywhere else it still
  // counts as a control character.
  if (!text.empty() && text.back() == kEndOfFileMark) text.pop_back();
  std::size_t line = 1;
  std::size_t begin = 0;
  // Runs one step past the last character, so that a last line without a line end is checked too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && IsControl(text[i])) {
      return "line " + std::to_string(line) + " holds control characters: the file is not text";
    }
    if (i < text.size() && !IsLineEnd(text[i])) continue;
    if (!IsSettingsLine(text, begin, i)) {
      return "line " + std::to_string(line) +
             " is not a [section], a key=value line or a comment: the file is no settings file";
    }
    // CR LF ends one line.
    if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
    ++line;
    begin = i + 1;
  }
  return {};
}

std::string IniWriteRefusal(const std::string& file, const platform::ProfileSnapshot& read) {
  if (std::string refusal = platform::SharedFolderRefusal(file); !refusal.empty()) return refusal;
  if (!read.Problem().empty()) return read.Problem();
  return SettingsTextProblem(read.Bytes());
}

IniRefusedError::IniRefusedError(const std::string& file, const std::string& reason)
    : std::runtime_error(file + " is not written by INI: " + reason) {}

}  // namespace nivra
