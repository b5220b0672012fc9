#pragma once

#include <string>
#include <string_view>

namespace nivra {

// A multi-line text area: 8-bit text seen as a list of lines separated by CR LF. The line count
// leaves out an empty last line. Not thread-safe: the owner serialises access.
class TMemo {
 public:
  explicit TMemo(std::string text = {}) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  // Stores the text unchanged.
  void SetText(std::string text) { text_ = std::move(text); }
  void Clear() { text_.clear(); }

  int Count() const;
  // Line `index` (from 0) without its line end; empty text outside the list.
  std::string Line(int index) const;
  // Removes line `index` and the CR LF after it; nothing outside the list.
  void Delete(int index);

  // Loads a file: every lone CR and lone LF becomes CR LF. Throws std::runtime_error with a
  // message naming the file when it cannot be read.
  void LoadFromFile(const std::string& path);
  // Writes the text byte for byte. Throws std::runtime_error naming the file on failure.
  void SaveToFile(const std::string& path) const;

 private:
  std::string text_;
};

}  // namespace nivra
