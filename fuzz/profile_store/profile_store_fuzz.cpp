// The settings-file editor: arbitrary file bytes, then a read and a write of one key.
//
// Input: SECTION \0 KEY \0 VALUE \0 FILE-BYTES. An input with fewer than three zero bytes is
// all file bytes, and the key written is loop=16 in [SYSTEM], as the INI command would.
//
// Properties, from what the editor promises:
// - a write to a file in a writable folder succeeds, unless a name or the value holds a line end
//   (which would make more lines of one): that write is refused and the file stays as it was;
// - the write changes one line or adds one line (two when the section was new: its header goes
//   to the end of the file, followed by the key), and every other line stays byte for byte; an
//   old last line without a line end may gain one;
// - for names and a value that the profile functions keep (no blanks around them, a value not
//   in quotes and at most 1023 bytes, a key that is no comment or section), the value reads back
//   as written, and writing it again leaves the file as it is.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "platform/profile_store.hpp"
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

// A line with its line end (CR LF, CR, LF or none at the end of the file).
struct Line {
  std::string text;
  std::string end;
  bool operator==(const Line&) const = default;
};

// A byte order mark at the start is no part of the first line: it stands as a line of its own.
std::vector<Line> Lines(std::string_view content) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (content.starts_with(kByteOrderMark)) {
    lines.push_back(Line{std::string(kByteOrderMark), ""});
    pos = kByteOrderMark.size();
  }
  while (pos < content.size()) {
    const std::size_t stop = content.find_first_of("\r\n", pos);
    Line line;
    if (stop == std::string_view::npos) {
      line.text = std::string(content.substr(pos));
      pos = content.size();
    } else {
      const std::size_t length =
          content[stop] == '\r' && stop + 1 < content.size() && content[stop + 1] == '\n' ? 2 : 1;
      line.text = std::string(content.substr(pos, stop - pos));
      line.end = std::string(content.substr(stop, length));
      pos = stop + length;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool HasLineEnd(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool Trimmed(const std::string& text) {
  return text.empty() || (!IsBlank(text.front()) && !IsBlank(text.back()));
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Names and values that come back from a read exactly as they were written.
bool KeptAsWritten(const Input& in) {
  if (HasLineEnd(in.section) || !Trimmed(in.section)) return false;
  if (in.key.empty() || HasLineEnd(in.key) || !Trimmed(in.key) ||
      in.key.find('=') != std::string::npos || in.key.front() == ';' || in.key.front() == '[') {
    return false;
  }
  if (HasLineEnd(in.value) || !Trimmed(in.value) || in.value.size() > 1023) return false;
  const bool quoted = in.value.size() >= 2 && (in.value.front() == '"' || in.value.front() == '\'') &&
                      in.value.back() == in.value.front();
  return !quoted;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The line that holds the written key: its name matches the key, its value is the value.
bool IsKeyLine(const Line& line, const Input& in) {
  const std::size_t equals = line.text.find('=');
  if (equals == std::string::npos) return false;
  std::string_view name = std::string_view(line.text).substr(0, equals);
  while (!name.empty() && IsBlank(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  return SameName(name, in.key) && std::string_view(line.text).substr(equals + 1) == in.value;
}

void CheckOneLineChanged(const std::string& before, const std::string& after, const Input& in) {
  const std::vector<Line> old_lines = Lines(before);
  const std::vector<Line> new_lines = Lines(after);
  std::size_t prefix = 0;
  while (prefix < old_lines.size() && prefix < new_lines.size() &&
         old_lines[prefix] == new_lines[prefix]) {
    ++prefix;
  }
  std::size_t suffix = 0;
  while (suffix < old_lines.size() - prefix && suffix < new_lines.size() - prefix &&
         old_lines[old_lines.size() - 1 - suffix] == new_lines[new_lines.size() - 1 - suffix]) {
    ++suffix;
  }
  std::vector<Line> removed(old_lines.begin() + static_cast<std::ptrdiff_t>(prefix),
                            old_lines.end() - static_cast<std::ptrdiff_t>(suffix));
  std::vector<Line> added(new_lines.begin() + static_cast<std::ptrdiff_t>(prefix),
                          new_lines.end() - static_cast<std::ptrdiff_t>(suffix));
  if (removed.empty() && added.empty()) return;  // the key already read so

  // The file's last line had no line end: it may gain one before what is added behind it.
  if (removed.size() == 1 && added.size() >= 2 && removed[0].end.empty() &&
      prefix + 1 == old_lines.size() && added[0].text == removed[0].text &&
      !added[0].end.empty()) {
    removed.clear();
    added.erase(added.begin());
  }

  const bool kept = KeptAsWritten(in);
  if (removed.size() == 1 && added.size() == 1) {
    if (kept) NIVRA_FUZZ_CHECK(IsKeyLine(added[0], in), "the replaced line holds the key");
    return;
  }
  NIVRA_FUZZ_CHECK(removed.empty(), "no other line is changed");
  if (added.size() == 1) {
    if (kept) NIVRA_FUZZ_CHECK(added[0].text == in.key + "=" + in.value, "the added key line");
    return;
  }
  NIVRA_FUZZ_CHECK(added.size() == 2, "at most a section header and a key line are added");
  NIVRA_FUZZ_CHECK(suffix == 0, "a new section goes to the end of the file");
  NIVRA_FUZZ_CHECK(added[0].text == "[" + in.section + "]", "the new section's header");
  if (kept) NIVRA_FUZZ_CHECK(added[1].text == in.key + "=" + in.value, "the new key line");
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

  const std::string old_value = store->Read(path, in.section, in.key);
  NIVRA_FUZZ_CHECK(old_value.size() <= 1023, "a value is read into 1024 bytes");

  const bool written = store->Write(path, in.section, in.key, in.value);
  const std::string after = ReadFile(path);
  if (HasLineEnd(in.section) || HasLineEnd(in.key) || HasLineEnd(in.value)) {
    NIVRA_FUZZ_CHECK(!written, "a line end in a name or value is refused");
    NIVRA_FUZZ_CHECK(after == in.file, "a refused write leaves the file");
    return 0;
  }
  NIVRA_FUZZ_CHECK(written, "the write succeeds");
  CheckOneLineChanged(in.file, after, in);

  if (KeptAsWritten(in)) {
    NIVRA_FUZZ_CHECK(store->Read(path, in.section, in.key) == in.value, "read back as written");
    NIVRA_FUZZ_CHECK(store->Write(path, in.section, in.key, in.value), "the second write");
    NIVRA_FUZZ_CHECK(ReadFile(path) == after, "writing the same value again changes nothing");
  }
  return 0;
}
