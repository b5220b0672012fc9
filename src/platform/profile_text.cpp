/*
 * Decodes the bytes of an INI-style settings file, collects its keys, and writes a single key back
 * with the rest of the text kept. Reading runs from DecodeProfileBytes through SplitLines and
 * Parse into the entries of a ProfileSnapshot, which owns copies of its strings. Editing takes the
 * decoded text, locates the section and key with Find, splices one line in and encodes the result
 * again with its mark. Both ways share the same line splitter, parser and name comparison, so a
 * key that reads from one place is also replaced there. The helpers pass views into the decoded
 * text, which therefore has to outlive them.
 */
#include "platform/profile_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/input_line.hpp"
#include "platform/system.hpp"

namespace nivra::platform {

namespace {

// The profile functions read a value into a buffer of 1024 bytes.
constexpr std::size_t kMaxValueLength = 1023;
constexpr std::string_view kDefaultLineEnd = "\r\n";
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// ---- encodings -----------------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at `at`, or 0 when there is none.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  // ASCII is settled here without the full decoder; `at` must lie inside the text, since the byte
  // is read unchecked.
  if (static_cast<unsigned char>(text[at]) < 0x80) return 1;
  std::uint32_t code = 0;
  return Utf8Character(text.substr(at), code);
}

// Whether `text` can be written into a file of `encoding` byte for byte: a UTF-16 file holds
// only what UTF-8 says; the other encodings take any bytes.
bool FitsProfileEncoding(std::string_view text, ProfileEncoding encoding) {
  if (encoding != ProfileEncoding::kUtf16Le && encoding != ProfileEncoding::kUtf16Be) return true;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceAt(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The first line (from 1) holding bytes that are no UTF-8, or 0.
std::size_t FirstNotUtf8Line(std::string_view text) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size();) {
    // A CR LF pair counts once, at its LF, while a lone CR counts by itself. For "a", CR, LF, FF
    // the CR adds nothing, the LF raises the count to 2, and the byte FF then returns 2.
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++line;
    }
    const std::size_t length = Utf8SequenceAt(text, i);
    if (length == 0) return line;
    i += length;
  }
  return 0;
}

// Takes the bytes behind the mark. On failure `text` still holds what was decoded up to that
// point, so the caller has to discard it.
bool DecodeUtf16(std::string_view bytes, bool little, std::string& text, std::string& problem) {
  if (bytes.size() % 2 != 0) {
    problem = "not UTF-16 text: its length is an odd number of bytes";
    return false;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto unit = [&](std::size_t i) -> char32_t {
    return little ? byte(i) | (byte(i + 1) << 8) : (byte(i) << 8) | byte(i + 1);
  };
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t first = unit(i);
    // A high surrogate needs a whole unit after it; as the length is even, i + 2 inside the bytes
    // means that i + 3 is too. D83D followed by DE00 gives 10000 + (3D << 10) + 200 = 1F600 in
    // hexadecimal, and the extra step skips the second unit.
    if (first >= 0xD800 && first <= 0xDBFF && i + 2 < bytes.size()) {
      const char32_t second = unit(i + 2);
      if (second >= 0xDC00 && second <= 0xDFFF) {
        AppendUtf8(text, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        i += 2;
        continue;
      }
    }
    // Reached by a low surrogate that stands first, and by a high one that ends the text or is
    // followed by anything but a low one.
    if (first >= 0xD800 && first <= 0xDFFF) {
      problem = "not UTF-16 text: a surrogate without its pair";
      return false;
    }
    AppendUtf8(text, first);
  }
  return true;
}

std::string EncodeUtf16(std::string_view text, bool little) {
  std::string out(little ? kUtf16LeMark : kUtf16BeMark);
  // Enough for any text: one to three UTF-8 bytes become one unit of two bytes, and four become
  // two units.
  out.reserve(2 + text.size() * 2);
  const auto put = [&](char32_t unit) {
    const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
    out.push_back(little ? low : high);
    out.push_back(little ? high : low);
  };
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (c >= 0x80) {
      // Utf8Character puts the whole character into `c`, replacing the lead byte, and its length
      // moves the loop past the sequence.
      length = Utf8Character(text.substr(i), c);
      if (length == 0) {
        c = 0xFFFD;  // a text decoded from UTF-16 is always UTF-8
        length = 1;
      }
    }
    i += length;
    if (c >= 0x10000) {
      // The reverse of the pairing in DecodeUtf16: 1F600 less 10000 is F600, whose upper bits 3D
      // give D83D and whose low ten bits 200 give DE00.
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

// ---- lines, sections and keys ----------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Folds A to Z alone, whatever the locale, so names with other letters match only when those bytes
// are equal.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// One line of the text: where it begins, its text and the line end that follows it (CR LF, LF,
// CR or none).
struct Line {
  // An offset into the whole content. Adding the lengths of `text` and `end` gives the start of
  // the next line, which the edits use to cut the content without loss.
  std::size_t begin = 0;
  std::string_view text;
  std::string_view end;
};

// A line end at the very end opens no further empty line, and empty content gives no lines. Hence
// the last line is the only one whose `end` can be empty.
std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t stop = content.find_first_of("\r\n", pos);
    Line line;
    line.begin = pos;
    if (stop == std::string_view::npos) {
      line.text = content.substr(pos);
      pos = content.size();
    } else {
      const std::size_t end_length =
          content[stop] == '\r' && stop + 1 < content.size() && content[stop + 1] == '\n' ? 2 : 1;
      line.text = content.substr(pos, stop - pos);
      line.end = content.substr(stop, end_length);
      pos = stop + end_length;
    }
    lines.push_back(line);
  }
  return lines;
}

enum class LineKind { kOther, kSection, kKey };

// Both views point into the text given to Parse, and both are empty for a line of kind kOther.
struct ParsedLine {
  LineKind kind = LineKind::kOther;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed
};

ParsedLine Parse(std::string_view text) {
  ParsedLine parsed;
  text = Trim(text);
  if (text.empty() || text.front() == ';') return parsed;
  if (text.front() == '[') {
    // The last bracket closes the header, so "[a]b]" names the section "a]b" and text behind that
    // bracket is ignored. Without a closing bracket the line goes on to the key test: "[a=1" is a
    // key named "[a".
    const std::size_t close = text.rfind(']');
    if (close != std::string_view::npos && close > 0) {
      parsed.kind = LineKind::kSection;
      parsed.name = Trim(text.substr(1, close - 1));
      return parsed;
    }
  }
  // The first equals sign divides the line, so "path=a=b" gives the value "a=b". A line such as
  // "=5" has no name and counts as no key.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return parsed;
  parsed.name = Trim(text.substr(0, equals));
  if (parsed.name.empty()) return parsed;
  parsed.kind = LineKind::kKey;
  parsed.value = Trim(text.substr(equals + 1));
  return parsed;
}

// Expects a trimmed value. Blanks inside the quotes survive, a pair with nothing between becomes
// empty text, and a single quote character stays because two are needed.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// Where a section and a key stand in the text.
struct Location {
  std::optional<std::size_t> section;    // the header line of the first matching section
  std::optional<std::size_t> key;        // the first matching key line in that section
  std::optional<std::size_t> last_line;  // the last key line of that section
};

// Keys ahead of the first matching header are skipped. `last_line` follows key lines alone, not
// blank lines or comments, so that a new key lands directly behind the last key.
Location Find(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Location where;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ParsedLine parsed = Parse(lines[i].text);
    if (parsed.kind == LineKind::kSection) {
      if (where.section) break;  // the first matching section is the only one that counts
      if (SameName(parsed.name, section)) where.section = i;
      continue;
    }
    if (!where.section) continue;
    if (parsed.kind == LineKind::kKey) {
      where.last_line = i;
      if (SameName(parsed.name, key)) {
        where.key = i;
        break;
      }
    }
  }
  return where;
}

std::string_view LineEndOf(const std::vector<Line>& lines) {
  for (const Line& line : lines) {
    if (!line.end.empty()) return line.end;
  }
  return kDefaultLineEnd;
}

}  // namespace

ProfileBytesText DecodeProfileBytes(std::string_view bytes) {
  ProfileBytesText decoded;
  if (bytes.starts_with(kUtf16LeMark) || bytes.starts_with(kUtf16BeMark)) {
    const bool little = bytes.starts_with(kUtf16LeMark);
    decoded.encoding = little ? ProfileEncoding::kUtf16Le : ProfileEncoding::kUtf16Be;
    // Drops a half-decoded text, so that a file with a problem cannot pass for a shorter valid
    // one.
    if (!DecodeUtf16(bytes.substr(2), little, decoded.text, decoded.problem)) decoded.text.clear();
    return decoded;
  }
  if (bytes.starts_with(kUtf8Mark)) {
    decoded.encoding = ProfileEncoding::kUtf8Mark;
    bytes.remove_prefix(kUtf8Mark.size());
  }
  decoded.text = std::string(bytes);
  // The mark is already removed here. UTF-16 files returned earlier and keep 0, as their text was
  // built as UTF-8.
  decoded.not_utf8_line = FirstNotUtf8Line(bytes);
  return decoded;
}

std::string EncodeProfileText(std::string_view text, ProfileEncoding encoding) {
  switch (encoding) {
    case ProfileEncoding::kUtf8Mark:
      return std::string(kUtf8Mark) + std::string(text);
    case ProfileEncoding::kUtf16Le:
      return EncodeUtf16(text, true);
    case ProfileEncoding::kUtf16Be:
      return EncodeUtf16(text, false);
    case ProfileEncoding::kPlain:
      break;
  }
  return std::string(text);
}

std::string EditProfileText(std::string_view content, std::string_view section,
                            std::string_view key, std::string_view value) {
  const std::vector<Line> lines = SplitLines(content);
  // This view points into `content` or at the constant, and both outlast the building of `result`.
  const std::string_view line_end = LineEndOf(lines);
  const Location where = Find(lines, section, key);
  std::string result;
  result.reserve(content.size() + section.size() + key.size() + value.size() + 8);

  if (where.key) {
    // The key keeps the spelling it has in the file; its line is written anew.
    const Line& line = lines[*where.key];
    const ParsedLine parsed = Parse(line.text);
    result.append(content.substr(0, line.begin));
    // Indentation and blanks around the equals sign are not carried over: "  Port = 3" set to 5
    // becomes "Port=5". The old line end is reused, even when it is empty at the end of the file.
    result.append(parsed.name).append("=").append(value).append(line.end);
    result.append(content.substr(line.begin + line.text.size() + line.end.size()));
    return result;
  }

  const auto append_key_line = [&] { result.append(key).append("=").append(value); };
  if (where.section) {
    // A section without keys takes the new line right under its header. Adding y=2 to a section
    // [a] that holds x=1 and a blank line before [b] puts y=2 behind x=1, and the blank line still
    // separates the sections.
    const Line& after = lines[where.last_line.value_or(*where.section)];
    const std::size_t insert_at = after.begin + after.text.size() + after.end.size();
    result.append(content.substr(0, insert_at));
    if (after.end.empty()) result.append(line_end);  // the last line had no end yet
    append_key_line();
    result.append(line_end);
    result.append(content.substr(insert_at));
    return result;
  }

  result.append(content);
  // Without this the new header would join an unfinished last line. Empty content needs no such
  // line end and starts with the header.
  if (!lines.empty() && lines.back().end.empty()) result.append(line_end);
  result.append("[").append(section).append("]").append(line_end);
  append_key_line();
  result.append(line_end);
  return result;
}

std::optional<std::string> EditProfileBytes(const ProfileBytesText& decoded,
                                            std::string_view section, std::string_view key,
                                            std::string_view value) {
  if (!decoded.problem.empty()) return std::nullopt;
  // The check comes before encoding because EncodeUtf16 would put U+FFFD in place of a bad byte
  // and so store a different value.
  for (const std::string_view text : {section, key, value}) {
    if (!FitsProfileEncoding(text, decoded.encoding)) return std::nullopt;
  }
  return EncodeProfileText(EditProfileText(decoded.text, section, key, value), decoded.encoding);
}

ProfileSnapshot ProfileSnapshot::Unreadable(std::string problem) {
  ProfileSnapshot snapshot;
  snapshot.present_ = true;
  snapshot.problem_ = std::move(problem);
  return snapshot;
}

ProfileSnapshot ProfileSnapshot::OfBytes(std::string bytes) {
  ProfileBytesText decoded = DecodeProfileBytes(bytes);
  if (!decoded.problem.empty()) {
    ProfileSnapshot snapshot = Unreadable(decoded.problem +
                                          "; save it again as UTF-8 or UTF-16 (Notepad: Save as, "
                                          "Encoding)");
    // Unreadable leaves the encoding at its default, so the one that was detected is put back for
    // callers that ask.
    snapshot.encoding_ = decoded.encoding;
    return snapshot;
  }
  ProfileSnapshot snapshot;
  snapshot.present_ = true;
  snapshot.encoding_ = decoded.encoding;
  snapshot.not_utf8_line_ = decoded.not_utf8_line;
  // The sections in the order they first appear; a later one of the same name counts for
  // nothing, as only the first is ever searched.
  std::vector<std::string_view> sections;
  // False until a header is seen, so keys ahead of any section are left out, as Find also does for
  // edits.
  bool in_first = false;
  std::string_view section;
  for (const Line& line : SplitLines(decoded.text)) {
    const ParsedLine parsed = Parse(line.text);
    if (parsed.kind == LineKind::kSection) {
      section = parsed.name;
      in_first = true;
      for (std::string_view seen : sections) {
        if (SameName(seen, section)) in_first = false;
      }
      if (in_first) sections.push_back(section);
      continue;
    }
    if (parsed.kind != LineKind::kKey || !in_first || snapshot.Find(section, parsed.name)) {
      continue;
    }
    // The quotes come off before the cut, so they do not count towards the 1023 bytes.
    std::string value(Unquote(parsed.value).substr(0, kMaxValueLength));
    // A value whose bytes are no UTF-8 is text of the system's code page, as the system reads it.
    if (decoded.not_utf8_line != 0 && FirstNotUtf8Line(value) != 0) {
      value = SystemTextToUtf8(value);
    }
    snapshot.entries_.push_back({std::string(section), std::string(parsed.name), std::move(value)});
  }
  // Moved last, once parsing is done; the parsed views point into `decoded.text`, not into these
  // bytes.
  snapshot.bytes_ = std::move(bytes);
  return snapshot;
}

// The pointer refers to an element of `entries_` and holds until an entry is added.
const ProfileSnapshot::Entry* ProfileSnapshot::Find(std::string_view section,
                                                    std::string_view key) const {
  for (const Entry& entry : entries_) {
    if (SameName(entry.section, section) && SameName(entry.key, key)) return &entry;
  }
  return nullptr;
}

// A missing key and a key with an empty value give the same result.
std::string ProfileSnapshot::Read(std::string_view section, std::string_view key) const {
  const Entry* entry = Find(section, key);
  return entry == nullptr ? std::string() : entry->value;
}

// The value is stored as given, with no trimming, unquoting or cut to length. Presence, problem
// and the file's bytes stay as they were, so a key can be set even on a missing or unreadable
// file.
void ProfileSnapshot::Set(std::string_view section, std::string_view key, std::string value) {
  for (Entry& entry : entries_) {
    if (SameName(entry.section, section) && SameName(entry.key, key)) {
      entry.value = std::move(value);
      return;
    }
  }
  entries_.push_back({std::string(section), std::string(key), std::move(value)});
}

}  // namespace nivra::platform
