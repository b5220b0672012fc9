// The settings-file editor: arbitrary file bytes, then a read and a write of one key.
//
// Input: SECTION \0 KEY \0 VALUE \0 FILE-BYTES. An input with fewer than three zero bytes is
// all file bytes, and the key written is loop=16 in [SYSTEM], as the INI command would.
//
// Properties, from what the editor promises:
// - a read gives what the rules of the settings file (the model below, written from those rules
//   and not from the editor) say the key holds, and the same with the names in the other case;
// - a write to a file in a writable folder succeeds, unless a name or the value holds a line end
//   (which would make more lines of one): that write is refused and the file stays as it was;
// - the write leaves the file the model predicts: the key's line rewritten where it stands, or
//   the key added behind the last key of its section, or the section and the key added at the
//   end of the file; every other byte stays; the written file reads by the model too;
// - for names and a value that the profile functions keep (no blanks around them, a value not
//   in quotes and at most 1023 bytes, a key that is no comment or section), the value reads back
//   as written, and writing it again leaves the file as it is.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "platform/profile_store.hpp"
#include "platform/system.hpp"
#include "scratch_folder.hpp"

namespace {

struct Input {
  std::string section = "SYSTEM";
  std::string key = "loop";
  std::string value = "16";
  std::string file;
};

Input Decode(std::string_view data) {
  Input input;
  std::string_view rest = data;
  std::string fields[3];
  for (std::string& field : fields) {
    const std::size_t zero = rest.find('\0');
    if (zero == std::string_view::npos) {
      input.file = std::string(data);
      return input;
    }
    field = std::string(rest.substr(0, zero));
    rest.remove_prefix(zero + 1);
  }
  input.section = fields[0];
  input.key = fields[1];
  input.value = fields[2];
  input.file = std::string(rest);
  return input;
}

// ---- the documented rules, written out on their own ----------------------------------------
//
// This model is written from the rules the README gives for the settings file and from what the
// profile functions promise, and shares no code with the editor: a fault in how the editor
// matches names or finds a key's place shows as a difference between the two.
//
// - A line ends at CR LF, LF or CR. A UTF-8 byte order mark at the start belongs to no line.
// - A value whose bytes are no UTF-8 reads as the system reads text of its code page (on POSIX
//   as the bytes stand).
// - A file that begins with a UTF-16 mark is UTF-16 text: the byte rules do not apply to its
//   bytes; a write keeps the mark, or is refused when the text does not decode, and an ASCII
//   value reads back as written.
// - Blanks (space, tab) around a line, a name or a value do not count.
// - A line that begins with ';' is a comment. A line "[name]" opens a section (the name runs to
//   the last ']'). A line "name=value" is a key of the section above it (the name runs to the
//   first '=' and is not empty). Every other line is none of these.
// - Section and key names match in any letter case (A to Z and a to z).
// - The first section of a name counts, and in it the first key of a name.
// - A value read loses one pair of equal quotes ('"' or '\'') around it, and is cut to 1023
//   bytes.
// - A write replaces the key's line where it stands, keeping the line's end; a new key goes
//   behind the last key of its section (behind the header when it has none); a new section goes
//   to the end of the file. An existing file keeps its first line end for new lines; a file
//   without any gets CR LF. A last line without its end gets one before anything added behind
//   it.

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct ModelLine {
  std::size_t begin = 0;  // offset of the text in the file
  std::string text;
  std::string end;  // CR LF, LF, CR, or empty for a last line without one
  std::size_t after() const { return begin + text.size() + end.size(); }
};

std::vector<ModelLine> ModelLines(std::string_view file) {
  std::vector<ModelLine> lines;
  std::size_t at =
      file.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
  while (at < file.size()) {
    ModelLine line;
    line.begin = at;
    while (at < file.size() && file[at] != '\r' && file[at] != '\n') line.text += file[at++];
    if (at < file.size()) {
      if (file[at] == '\r' && at + 1 < file.size() && file[at + 1] == '\n') {
        line.end = "\r\n";
      } else {
        line.end = std::string(1, file[at]);
      }
      at += line.end.size();
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string WithoutBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Upper case of ASCII letters only: the names of a settings file are compared byte by byte
// otherwise, whatever the user's locale.
std::string Folded(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if ('a' <= c && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return folded;
}

bool NamesMatch(std::string_view a, std::string_view b) { return Folded(a) == Folded(b); }

struct Meaning {
  enum Kind { kNothing, kSection, kKey } kind = kNothing;
  std::string name;
  std::string value;  // of a key, without the blanks around it
};

Meaning Meant(const std::string& line) {
  const std::string text = WithoutBlanks(line);
  Meaning meaning;
  if (text.empty() || text[0] == ';') return meaning;
  if (text[0] == '[') {
    const std::size_t close = text.find_last_of(']');
    if (close != std::string::npos && close >= 1) {
      meaning.kind = Meaning::kSection;
      meaning.name = WithoutBlanks(std::string_view(text).substr(1, close - 1));
      return meaning;
    }
  }
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) return meaning;
  meaning.name = WithoutBlanks(std::string_view(text).substr(0, equals));
  if (meaning.name.empty()) return meaning;
  meaning.kind = Meaning::kKey;
  meaning.value = WithoutBlanks(std::string_view(text).substr(equals + 1));
  return meaning;
}

// Where a section and a key of it stand in a file, by the rules above.
struct Place {
  std::optional<std::size_t> section;   // its header line
  std::optional<std::size_t> key;       // the key's line
  std::optional<std::size_t> last_key;  // the section's last key line before that
};

Place Locate(const std::vector<ModelLine>& lines, const std::string& section,
             const std::string& key) {
  Place place;
  std::size_t i = 0;
  for (; i < lines.size() && !place.section; ++i) {
    const Meaning m = Meant(lines[i].text);
    if (m.kind == Meaning::kSection && NamesMatch(m.name, section)) place.section = i;
  }
  for (; place.section && i < lines.size(); ++i) {
    const Meaning m = Meant(lines[i].text);
    if (m.kind == Meaning::kSection) break;
    if (m.kind != Meaning::kKey) continue;
    if (NamesMatch(m.name, key)) {
      place.key = i;
      break;
    }
    place.last_key = i;
  }
  return place;
}

std::string ExpectedRead(const std::string& file, const Input& in) {
  const std::vector<ModelLine> lines = ModelLines(file);
  const Place place = Locate(lines, in.section, in.key);
  if (!place.key) return {};
  const Meaning meaning = Meant(lines[*place.key].text);
  std::string_view value = meaning.value;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value.substr(0, 1023));
}

// The file after a write of `in`, except for the rewritten key line: `key_line` tells where that
// line stands in the result, for the caller to judge.
struct ExpectedWrite {
  std::string before;  // the text up to the rewritten line or the added lines
  std::string added;   // lines added whole (empty when a line is rewritten)
  std::string after;   // the text behind them
  bool rewrites = false;
  std::string old_name;  // of the rewritten line
  std::string old_end;
};

ExpectedWrite ExpectedAfterWrite(const std::string& file, const Input& in) {
  const std::vector<ModelLine> lines = ModelLines(file);
  const Place place = Locate(lines, in.section, in.key);
  std::string line_end = "\r\n";
  for (const ModelLine& line : lines) {
    if (!line.end.empty()) {
      line_end = line.end;
      break;
    }
  }
  ExpectedWrite expected;
  if (place.key) {
    const ModelLine& line = lines[*place.key];
    expected.rewrites = true;
    expected.before = file.substr(0, line.begin);
    expected.after = file.substr(line.after());
    expected.old_name = Meant(line.text).name;
    expected.old_end = line.end;
    return expected;
  }
  const std::string key_line = in.key + "=" + in.value + line_end;
  std::size_t insert_at = file.size();
  if (place.section) insert_at = lines[place.last_key.value_or(*place.section)].after();
  expected.before = file.substr(0, insert_at);
  expected.after = file.substr(insert_at);
  // Behind a last line that has no end yet, that line gets one first.
  const bool open_last_line =
      insert_at == file.size() && !lines.empty() && lines.back().end.empty();
  if (open_last_line) expected.added = line_end;
  if (!place.section) expected.added += "[" + in.section + "]" + line_end;
  expected.added += key_line;
  return expected;
}

void CheckWrite(const std::string& file, const std::string& result, const Input& in) {
  const ExpectedWrite expected = ExpectedAfterWrite(file, in);
  NIVRA_FUZZ_CHECK(result.starts_with(expected.before), "the lines before the key stay");
  NIVRA_FUZZ_CHECK(result.size() >= expected.before.size() + expected.after.size() &&
                       result.ends_with(expected.after),
                   "the lines after the key stay");
  const std::string middle = result.substr(
      expected.before.size(), result.size() - expected.before.size() - expected.after.size());
  if (!expected.rewrites) {
    NIVRA_FUZZ_CHECK(middle == expected.added, "a new key or section stands where it belongs");
    return;
  }
  // The rewritten line: the key's name as the file spells it, the new value, the old line end.
  NIVRA_FUZZ_CHECK(middle.ends_with(expected.old_end), "the rewritten line keeps its end");
  const std::string text = middle.substr(0, middle.size() - expected.old_end.size());
  NIVRA_FUZZ_CHECK(text.find_first_of("\r\n") == std::string::npos, "one line is rewritten");
  const std::string tail = "=" + in.value;
  NIVRA_FUZZ_CHECK(text.ends_with(tail), "the rewritten line holds the new value");
  NIVRA_FUZZ_CHECK(WithoutBlanks(text.substr(0, text.size() - tail.size())) == expected.old_name,
                   "the rewritten line keeps the key's name");
}

// The same names in the other letter case.
std::string OtherCase(std::string text) {
  for (char& c : text) {
    if ('a' <= c && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if ('A' <= c && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return text;
}

bool HasLineEnd(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Names and values that come back from a read exactly as they were written.
bool KeptAsWritten(const Input& in) {
  const auto trimmed = [](const std::string& text) { return WithoutBlanks(text) == text; };
  if (HasLineEnd(in.section) || !trimmed(in.section)) return false;
  if (in.key.empty() || HasLineEnd(in.key) || !trimmed(in.key) ||
      in.key.find('=') != std::string::npos || in.key.front() == ';' || in.key.front() == '[') {
    return false;
  }
  if (HasLineEnd(in.value) || !trimmed(in.value) || in.value.size() > 1023) return false;
  const bool quoted = in.value.size() >= 2 && (in.value.front() == '"' || in.value.front() == '\'') &&
                      in.value.back() == in.value.front();
  return !quoted;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::unique_ptr<nivra::platform::ProfileStore> store =
      nivra::platform::MakeProfileStore();
  const Input in = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string path = nivra::fuzz::Scratch().File("nivra.Ini");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(in.file.data(), static_cast<std::streamsize>(in.file.size()));
    NIVRA_FUZZ_CHECK(out.good(), "the scratch file is written");
  }

  const auto utf16 = [](std::string_view bytes) {
    return bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF";
  };
  if (utf16(in.file)) {
    const bool ascii_value =
        std::all_of(in.value.begin(), in.value.end(), [](char c) { return c > 0 && c < 0x7F; });
    const bool written = store->Write(path, in.section, in.key, in.value);
    const std::string after = ReadFile(path);
    if (!written) {
      NIVRA_FUZZ_CHECK(after == in.file, "a refused write leaves the file");
      return 0;
    }
    NIVRA_FUZZ_CHECK(after.substr(0, 2) == in.file.substr(0, 2), "UTF-16 keeps its mark");
    if (KeptAsWritten(in) && ascii_value) {
      NIVRA_FUZZ_CHECK(store->Read(path, in.section, in.key) == in.value, "read back as written");
    }
    return 0;
  }
  // Bytes that are no UTF-8 read in the system's code page.
  const auto same_read = [](const std::string& read, const std::string& expected) {
    return read == expected || read == nivra::platform::SystemTextToUtf8(expected);
  };
  const std::string old_value = store->Read(path, in.section, in.key);
  NIVRA_FUZZ_CHECK(same_read(old_value, ExpectedRead(in.file, in)),
                   "a read finds the key the rules name");
  NIVRA_FUZZ_CHECK(store->Read(path, OtherCase(in.section), OtherCase(in.key)) == old_value,
                   "names match in any letter case");

  const bool written = store->Write(path, in.section, in.key, in.value);
  const std::string after = ReadFile(path);
  if (HasLineEnd(in.section) || HasLineEnd(in.key) || HasLineEnd(in.value)) {
    NIVRA_FUZZ_CHECK(!written, "a line end in a name or value is refused");
    NIVRA_FUZZ_CHECK(after == in.file, "a refused write leaves the file");
    return 0;
  }
  NIVRA_FUZZ_CHECK(written, "the write succeeds");
  CheckWrite(in.file, after, in);
  NIVRA_FUZZ_CHECK(same_read(store->Read(path, in.section, in.key), ExpectedRead(after, in)),
                   "the written file reads by the rules");

  if (KeptAsWritten(in)) {
    NIVRA_FUZZ_CHECK(same_read(store->Read(path, in.section, in.key), in.value),
                     "read back as written");
    NIVRA_FUZZ_CHECK(store->Write(path, in.section, in.key, in.value), "the second write");
    NIVRA_FUZZ_CHECK(ReadFile(path) == after, "writing the same value again changes nothing");
  }
  return 0;
}
