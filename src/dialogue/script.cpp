#include "dialogue/script.hpp"

#include <stdexcept>

#include "framework/memo.hpp"
#include "platform/files.hpp"
#include "platform/input_line.hpp"
#include "platform/system.hpp"
#include "platform/outside_text.hpp"

namespace nivra::dialogue {

namespace {

constexpr std::size_t kScriptNameLimit = 255;

ScriptFileError CannotOpen(const std::string& name, const std::string& why) {
  const std::string shown = platform::EscapeText(name);
  return ScriptFileError(
      "ﾌｧｲﾙ " + shown + " は開けません",
      name.empty() ? "no script file is named after the *: the command *NAME sends the lines of "
                     "the file NAME"
                   : "the script file " + shown + " could not be opened: " + why);
}

constexpr const char* kNotFound = "there is no such file in the working folder";

}  // namespace

std::string ScriptName(std::string_view command) {
  if (command.empty() || command.front() != '*') return {};
  return std::string(command.substr(1, kScriptNameLimit));
}

std::string ScriptText(std::string_view raw) {
  // Read as the password line is: a byte-order mark dropped, UTF-16 decoded (Notepad's
  // "Unicode", PowerShell's redirection), UTF-8 as the system's text.
  const std::string text = platform::FileText(std::string(raw), &platform::Utf8ToSystemText);
  const std::string_view view(text);
  return WithCrLfLineEnds(view.substr(0, view.find('\0')));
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
  if (path.empty()) throw CannotOpen(shown_name, kNotFound);
  std::string raw;
  switch (platform::ReadRegularFile(path, kScriptSizeLimit, raw)) {
    case platform::FileRead::kRead:
      return raw;
    case platform::FileRead::kTooLarge: {
      const std::string limit = std::to_string(kScriptSizeLimit);
      const std::string shown = platform::EscapeText(shown_name);
      throw ScriptFileError("ﾌｧｲﾙ " + shown + " は大きすぎます (" + limit + " バイトまで)",
                            "the script file " + shown + " is larger than " + limit +
                                " bytes: a script holds the lines to send, one a line");
    }
    case platform::FileRead::kMissing:
      throw CannotOpen(shown_name, kNotFound);
    case platform::FileRead::kNotRegular:  // a folder, a FIFO, a device: never waited on
      throw CannotOpen(shown_name, "it is no regular file (a folder, a pipe or a device)");
    case platform::FileRead::kFailed:
      break;
  }
  throw CannotOpen(shown_name, "it could not be read (access denied, or an input/output error)");
}

}  // namespace nivra::dialogue
