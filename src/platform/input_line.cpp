#include "platform/input_line.hpp"

#include <cstdint>
#include <utility>

namespace nivra::platform {
namespace {

// Room beyond the text: a byte-order mark, a CR and a few blanks or tabs at the end.
constexpr std::size_t kSlack = 12;

std::string Utf8OfUtf16(const std::string& bytes, bool big_endian) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return big_endian ? (std::uint32_t{a} << 8 | b) : (std::uint32_t{b} << 8 | a);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = unit(i);
    if (i == 0 && u == 0xFEFF) continue;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const std::uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A lone half of a pair is no character: the replacement character stands for it.
    AppendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  return out;
}

// The bytes as UTF-8 (or as they are, for bytes): a byte-order mark dropped, UTF-16 decoded.
std::string DecodedText(const std::string& bytes, LineEncoding encoding) {
  if (encoding == LineEncoding::kBytes) {
    return bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : bytes;
  }
  return Utf8OfUtf16(bytes, encoding == LineEncoding::kUtf16Be);
}

// UTF-8 text that holds other than ASCII as the system's text; anything else as it is.
std::string SystemText(std::string text, std::string (*from_utf8)(std::string_view utf8)) {
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii || !IsUtf8(text) || from_utf8 == nullptr) return text;
  return from_utf8(text);
}

}  // namespace

LineEncoding EncodingOf(char first_byte, char second_byte) {
  // A byte-order mark, or a zero byte beside an ASCII character.
  const auto first = static_cast<unsigned char>(first_byte);
  const auto second = static_cast<unsigned char>(second_byte);
  if ((first == 0xFF && second == 0xFE) || (first != 0 && second == 0)) {
    return LineEncoding::kUtf16Le;
  }
  if ((first == 0xFE && second == 0xFF) || (first == 0 && second != 0)) {
    return LineEncoding::kUtf16Be;
  }
  return LineEncoding::kBytes;
}

LineAssembler::LineAssembler(std::size_t limit) : limit_(limit) {}

LineAssembler::Step LineAssembler::Add(char byte) {
  any_ = true;
  if (!decided_) {
    if (bytes_.empty()) {
      if (byte == '\n') {
        decided_ = true;
        return Step::kComplete;
      }
      bytes_ += byte;
      return Step::kMore;
    }
    decided_ = true;
    encoding_ = EncodingOf(bytes_[0], byte);
  }
  if (encoding_ == LineEncoding::kBytes) {
    if (byte == '\n') return Step::kComplete;
    bytes_ += byte;
    return bytes_.size() > limit_ + kSlack ? Step::kTooLong : Step::kMore;
  }
  bytes_ += byte;
  if (bytes_.size() % 2 == 0) {
    const char high = encoding_ == LineEncoding::kUtf16Le ? bytes_.back() : bytes_[bytes_.size() - 2];
    const char low = encoding_ == LineEncoding::kUtf16Le ? bytes_[bytes_.size() - 2] : bytes_.back();
    if (high == 0 && low == '\n') {
      bytes_.resize(bytes_.size() - 2);
      return Step::kComplete;
    }
  }
  return bytes_.size() > 2 * (limit_ + kSlack) ? Step::kTooLong : Step::kMore;
}

LineEncoding LineAssembler::Encoding() const { return decided_ ? encoding_ : LineEncoding::kBytes; }

void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::size_t Utf8Character(std::string_view text, std::uint32_t& code) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  std::size_t follow = 0;
  std::uint32_t least = 0;
  if (c >= 0xC2 && c < 0xE0) {
    follow = 1, code = c & 0x1F, least = 0x80;
  } else if (c >= 0xE0 && c < 0xF0) {
    follow = 2, code = c & 0x0F, least = 0x800;
  } else if (c >= 0xF0 && c < 0xF5) {
    follow = 3, code = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (follow >= text.size()) return 0;
  for (std::size_t k = 1; k <= follow; ++k) {
    const auto f = static_cast<unsigned char>(text[k]);
    if ((f & 0xC0) != 0x80) return 0;
    code = (code << 6) | (f & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return 0;
  return follow + 1;
}

bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t length = Utf8Character(text.substr(i), code);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string LineText(const std::string& bytes, LineEncoding encoding,
                     std::string (*from_utf8)(std::string_view utf8)) {
  std::string text = DecodedText(bytes, encoding);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  return SystemText(std::move(text), from_utf8);
}

std::string FileText(const std::string& bytes, std::string (*from_utf8)(std::string_view utf8)) {
  const LineEncoding encoding =
      bytes.size() < 2 ? LineEncoding::kBytes : EncodingOf(bytes[0], bytes[1]);
  return SystemText(DecodedText(bytes, encoding), from_utf8);
}

}  // namespace nivra::platform

namespace nivra::platform {

InputLine LineOutcome(const LineAssembler& line, LineAssembler::Step last, std::size_t limit,
                      std::string (*from_utf8)(std::string_view utf8)) {
  InputLine result;
  if (last == LineAssembler::Step::kTooLong) {
    result.end = InputLineEnd::kTooLong;
  } else if (line.AnyByte()) {
    result.text = LineText(line.Bytes(), line.Encoding(), from_utf8);
    result.end = InputLineEnd::kLine;
    if (result.text.size() > limit) {
      result.end = InputLineEnd::kTooLong;
      result.text.clear();
    }
  }
  return result;
}

}  // namespace nivra::platform
