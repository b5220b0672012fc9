#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/process_input.hpp"

// The first line of a byte stream, as a password is read from standard input: where it ends,
// how long it may be, and what its bytes mean. No I/O: the readers of each platform feed it.
namespace nivra::platform {

// How the line's bytes are written. A file written as UTF-16 is told by its byte-order mark or,
// without one, by a zero byte beside the first character.
enum class LineEncoding { kBytes, kUtf16Le, kUtf16Be };

// How text is written, told by its first two bytes.
LineEncoding EncodingOf(char first_byte, char second_byte);

// Collects the bytes of the first line, one at a time, up to its line end (LF; for UTF-16 the
// unit U+000A). Holds a bounded number of bytes whatever comes: room for `limit` bytes of text
// and a little more (a byte-order mark, a CR, a few blanks at the end); beyond that the line is
// too long and reading stops.
class LineAssembler {
 public:
  enum class Step { kMore, kComplete, kTooLong };
  explicit LineAssembler(std::size_t limit);

  Step Add(char byte);
  // True once a byte has come, the line end included.
  bool AnyByte() const { return any_; }
  // The line's bytes without the line end, and how they are written (at the end of the input,
  // a single byte counts as bytes).
  const std::string& Bytes() const { return bytes_; }
  LineEncoding Encoding() const;

 private:
  std::size_t limit_;
  std::string bytes_;
  bool any_ = false;
  bool decided_ = false;
  LineEncoding encoding_ = LineEncoding::kBytes;
};

// The bytes of a line as system text, one rule on every system: a UTF-8 byte-order mark is
// dropped, UTF-16 is decoded (its byte-order mark dropped), and UTF-8 text that holds other than
// ASCII goes through `from_utf8`, which gives the system's own text (the ANSI code page on
// Windows, as an argument would arrive); bytes that are no UTF-8 stay as they are. Blanks, tabs
// and CRs at the end are dropped (CR LF line ends; cmd's `echo` adds a blank).
std::string LineText(const std::string& bytes, LineEncoding encoding,
                     std::string (*from_utf8)(std::string_view utf8));

// The whole text of a file (a script) by the same rule as the line: written as UTF-16 when its
// first two bytes say so (EncodingOf), a byte-order mark dropped, UTF-16 decoded, UTF-8 that holds
// other than ASCII through `from_utf8`. Line ends and blanks stay as they are.
std::string FileText(const std::string& bytes, std::string (*from_utf8)(std::string_view utf8));

// How a read of the line ended: `last` is the step of the last byte added, kMore when the
// input ended first. A line whose text is longer than `limit` bytes is too long.
InputLine LineOutcome(const LineAssembler& line, LineAssembler::Step last, std::size_t limit,
                      std::string (*from_utf8)(std::string_view utf8));

// The length of the well-formed UTF-8 character of two bytes or more at the start of `text`,
// and its code point; 0 when the first byte begins none (ASCII, an overlong form, a surrogate).
std::size_t Utf8Character(std::string_view text, std::uint32_t& code);

// `code` (a code point, no surrogate) appended to `out` in UTF-8.
void AppendUtf8(std::string& out, std::uint32_t code);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view text);

}  // namespace nivra::platform
