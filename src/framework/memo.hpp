#pragma once

#include <string>
#include <string_view>

namespace nivra {

// A multi-line text area: 8-bit text seen as a list of lines. Only the pair CR LF separates
// lines; a lone CR or lone LF in text set whole is an ordinary character of its line (text
// loaded from a file never holds one, see LoadFromFile). The last line needs no CR LF: "a\r\nb"
// holds the lines "a" and "b". The line count leaves out an empty last line, so "a\r\n" holds
// one line and "" none. Not thread-safe: the owner serialises access.
class TMemo {
 public:
  explicit TMemo(std::string text = {}) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  // Stores the text unchanged.
  void SetText(std::string text) { text_ = std::move(text); }
  void Clear() { text_.clear(); }
  // Adds bytes at the end of the text, unchanged.
  void Append(std::string_view bytes) { text_.append(bytes); }

  int Count() const;
  // Line `index` (from 0) without its line end; empty text outside the list.
  std::string Line(int index) const;
  // Removes line `index` and the CR LF after it (a last line without CR LF loses only its
  // text, so the line before keeps its CR LF); nothing outside the list.
  void Delete(int index);

  // Loads a file: every lone CR and lone LF becomes CR LF. Throws std::runtime_error with a
  // message naming the file when it cannot be read; the text is then unchanged.
  void LoadFromFile(const std::string& path);
  // Writes the text byte for byte. Throws std::runtime_error naming the file on failure.
  void SaveToFile(const std::string& path) const;

 private:
  // Start offset of line `index` and of the line after it (text size when none follows), or
  // false when the line is not in the list.
  bool LineBounds(int index, std::size_t& begin, std::size_t& next) const;

  std::string text_;
};

// The text with every lone CR and lone LF (and every CR LF) as CR LF: how a file's text becomes
// the text of a text area.
std::string WithCrLfLineEnds(std::string_view raw);

}  // namespace nivra
