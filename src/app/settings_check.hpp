#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/profile_text.hpp"

// What INI checks before it writes a key: that the file is a settings file at all. A variable
// that names the wrong file (a typo, a link to a system file) must not have sections appended to
// a file that is none.
namespace nivra {

// Why `bytes` do not read as a settings file, or empty text when they do: every line is blank, a
// comment (';' or '#' first), a section header ("[name]") or a "key=value" line, and the text
// holds no control characters besides tabs and line ends (a DOS end-of-file mark may end it).
// Bytes from 0x80 on count as text: the file is in the system's code page. A UTF-8 byte order mark
// is no part of the text; after a UTF-16 one (either byte order) the text is decoded first. The
// reason names the line, never its text: the file may hold secrets.
std::string SettingsTextProblem(std::string_view bytes);

// Why INI must not write `file`, or empty text when it may: where the file is
// (platform::SharedFolderRefusal), or what it held when the run read it (`read`: why it could not
// be read, or SettingsTextProblem of its bytes). A missing or empty file may always be written.
std::string IniWriteRefusal(const std::string& file, const platform::ProfileSnapshot& read);

// Raised when INI refuses the settings file; the message names the file and the reason.
class IniRefusedError : public std::runtime_error {
 public:
  IniRefusedError(const std::string& file, const std::string& reason);
};

}  // namespace nivra
