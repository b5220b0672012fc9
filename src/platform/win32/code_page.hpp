#pragma once

#include <string>
#include <string_view>

namespace nivra::platform::win32 {

// UTF-8 text in the given Windows code page, through UTF-16. Characters that the code page
// lacks become its default character; text that cannot be converted at all is given back as it
// came, so that nothing of a message is lost.
std::string ConvertFromUtf8(std::string_view utf8, unsigned code_page);

// Text of the given Windows code page as UTF-8, through UTF-16. Bytes that do not convert become
// "?", never raw bytes that a UTF-8 reader would take apart.
std::string ConvertToUtf8(std::string_view text, unsigned code_page);

// UTF-8 and UTF-16, the two forms of text at the program's edge: inside, every path and message
// is UTF-8; the wide-character functions of the system take and give UTF-16. Text that does not
// convert gives empty text.
std::wstring Utf16OfUtf8(std::string_view utf8);
std::string Utf8OfUtf16(std::wstring_view utf16);

// The system's message for an error number as UTF-8, without its trailing full stop and line
// end: in the user's language, else in English, else "system error <n>".
std::string SystemErrorMessage(unsigned long error);

}  // namespace nivra::platform::win32
