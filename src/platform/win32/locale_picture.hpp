#pragma once

#include <string>
#include <string_view>

namespace nivra::platform::win32 {

// A date or time picture of the regional settings ("dd.MM.yyyy", "tt h:mm:ss") in strftime
// notation ("%d.%M.%y", "%h:%m:%s"), so that SeparatorOfPattern reads both platforms' patterns
// alike. Each run of a day, month, year, hour, minute or second letter becomes one conversion;
// the AM/PM marker and the era (t, g) are left out, being no part of the numbers; text in single
// quotes is literal ('' is a quote).
std::string StrftimeOfPicture(std::string_view picture);

}  // namespace nivra::platform::win32
