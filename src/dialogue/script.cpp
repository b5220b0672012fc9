#include "dialogue/script.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "framework/memo.hpp"

namespace nivra::dialogue {

namespace {

constexpr std::size_t kScriptNameLimit = 255;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::runtime_error CannotOpen(const std::string& name) {
  return std::runtime_error("ﾌｧｲﾙ " + name + " は開けません");
}

}  // namespace

std::string ScriptName(std::string_view command) {
  if (command.empty() || command.front() != '*') return {};
  return std::string(command.substr(1, kScriptNameLimit));
}

std::string ScriptText(std::string_view raw) {
  return WithCrLfLineEnds(raw.substr(0, raw.find('\0')));
}

std::vector<std::string> ScriptLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string ReadScriptFile(const std::string& path, const std::string& shown_name) {
  if (path.empty()) throw CannotOpen(shown_name);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw CannotOpen(shown_name);
  std::string raw;
  char buffer[16384];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    raw.append(buffer, n);
    if (raw.size() > kScriptSizeLimit) {
      throw std::runtime_error("ﾌｧｲﾙ " + shown_name + " は大きすぎます (" +
                               std::to_string(kScriptSizeLimit) + " バイトまで)");
    }
    if (n < sizeof buffer) break;
  }
  // A folder opens on some systems but cannot be read.
  if (std::ferror(file.get())) throw CannotOpen(shown_name);
  return raw;
}

}  // namespace nivra::dialogue
