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

}  // namespace nivra::platform::win32
