#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The settings file's text, free of the system: how its bytes are decoded (a byte order mark,
// UTF-8, UTF-16), how its keys are found, how a key is written into it. Both systems' stores read
// and write through these rules, so the same file gives the same settings everywhere.
namespace nivra::platform {

// How a settings file's bytes stand for its text.
enum class ProfileEncoding {
  kPlain,     // no byte order mark: UTF-8, or bytes of the system's code page
  kUtf8Mark,  // UTF-8 after the mark EF BB BF
  kUtf16Le,   // UTF-16 after the mark FF FE
  kUtf16Be,   // UTF-16 after the mark FE FF
};

// A settings file's bytes as text.
struct ProfileBytesText {
  ProfileEncoding encoding = ProfileEncoding::kPlain;
  // The text without its mark: UTF-8 decoded from UTF-16, the bytes as they stand otherwise.
  std::string text;
  // The first line (from 1) of an 8-bit file whose bytes are no UTF-8, 0 when every line is
  // UTF-8. A value whose bytes are no UTF-8 is read in the system's code page.
  std::size_t not_utf8_line = 0;
  // Why UTF-16 bytes do not decode (an odd length, a surrogate without its pair); empty when
  // they do. The text is empty then.
  std::string problem;
};
ProfileBytesText DecodeProfileBytes(std::string_view bytes);

// The bytes of `text` (as DecodeProfileBytes gives it) in `encoding`, its mark first.
std::string EncodeProfileText(std::string_view text, ProfileEncoding encoding);

// `text` with `key` of `section` holding `value`, as the profile functions write a key: an
// existing key's line is replaced where it stands (the key keeps its spelling), a new key goes
// behind the last key of its section, a new section to the end; every other byte stays. New lines
// end as the text's first line does (CR LF when it has none).
std::string EditProfileText(std::string_view text, std::string_view section, std::string_view key,
                            std::string_view value);

// The bytes of the file `decoded` was read from with `key` of `section` holding `value`
// (EditProfileText), in the file's own encoding; nothing when a name or the value cannot go into
// that encoding unchanged (bytes that are no UTF-8, for a UTF-16 file) or the file did not decode.
std::optional<std::string> EditProfileBytes(const ProfileBytesText& decoded,
                                            std::string_view section, std::string_view key,
                                            std::string_view value);

// The settings file as it was read, once: every key it holds, read without the file again.
// Reading follows the profile functions: section and key names match without regard to case,
// blanks and tabs around names and values do not count, one pair of surrounding quotes is
// dropped from a value, lines that begin with ';' are comments, the first of two equal sections
// or keys wins and a value is cut to 1023 bytes. Values are UTF-8. A plain value.
class ProfileSnapshot {
 public:
  // No file: every key is missing.
  ProfileSnapshot() = default;
  // A file that is there but cannot be read (`problem` says why): every key is missing.
  static ProfileSnapshot Unreadable(std::string problem);
  // A file's bytes, decoded and parsed. UTF-16 that does not decode makes it Unreadable.
  static ProfileSnapshot OfBytes(std::string bytes);

  // The key's value, or empty text when the section or the key is missing.
  std::string Read(std::string_view section, std::string_view key) const;
  // Makes the key read `value` (a setting given for one run, a store kept in memory): the
  // key's value is replaced where it is, or the key is added.
  void Set(std::string_view section, std::string_view key, std::string value);

  // Whether there is a file (read or not).
  bool Present() const { return present_; }
  // Why the file cannot be read; empty when it was read or is missing.
  const std::string& Problem() const { return problem_; }
  ProfileEncoding Encoding() const { return encoding_; }
  // See ProfileBytesText::not_utf8_line.
  std::size_t NotUtf8Line() const { return not_utf8_line_; }
  // The file's bytes as read (empty when missing or unreadable).
  const std::string& Bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
  };
  const Entry* Find(std::string_view section, std::string_view key) const;

  std::vector<Entry> entries_;
  bool present_ = false;
  std::string problem_;
  ProfileEncoding encoding_ = ProfileEncoding::kPlain;
  std::size_t not_utf8_line_ = 0;
  std::string bytes_;
};

}  // namespace nivra::platform
