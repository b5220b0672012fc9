#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nivra::dialogue {

// The largest script file that is loaded: 1 MiB, thousands of times a real script. A larger
// file is refused with a message rather than sent line by line for minutes.
inline constexpr std::size_t kScriptSizeLimit = std::size_t{1} << 20;

// A script file that cannot be loaded. The message is the text the user sees first (in
// Japanese, as the program's own file messages); Reason() is the English line that follows it:
// what was wrong with the file and what to do.
class ScriptFileError : public std::runtime_error {
 public:
  ScriptFileError(const std::string& message, std::string reason)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

// The script file named by a command "*<name>": at most 255 characters after the "*".
std::string ScriptName(std::string_view command);

// The text of a script file as the text area holds it: decoded as the password line is (a
// byte-order mark dropped, UTF-16 decoded, UTF-8 as the system's text: platform::FileText), cut
// at the first zero byte, every CR LF, lone CR and lone LF turned into CR LF.
std::string ScriptText(std::string_view raw);

// The lines of a script text: CR LF, lone CR and lone LF each end a line; an empty piece after
// the last line end is no line.
std::vector<std::string> ScriptLines(std::string_view text);

// Reads the script file at `path` (empty: none was found). Throws ScriptFileError (naming the
// file as `shown_name`) when it cannot be read, is no regular file (a folder, a FIFO, a device:
// refused at once, never waited on) or is larger than kScriptSizeLimit; a file of exactly
// kScriptSizeLimit bytes is read.
std::string ReadScriptFile(const std::string& path, const std::string& shown_name);

}  // namespace nivra::dialogue
