// The program's arguments on Windows: read from the raw command line.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/command_line.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/system.hpp"
#include "platform/win32/code_page.hpp"
#include "platform/win32/command_line.hpp"

namespace nivra::platform {

std::vector<std::string> CommandLineArguments(int /*argc*/, char** /*argv*/) {
  // The C runtime's argv knows other quoting rules (backslashes before quotes): the program
  // reads its arguments from the raw command line with its own splitter instead.
  const char* raw = GetCommandLineA();
  if (raw == nullptr) return {};
  return SplitCommandLine(win32::SkipProgramName(std::string_view(raw)));
}

std::vector<std::string> CommandLineFileNames(int argc, char** argv) {
  // The code page's command line has "?" for every character it lacks: a script named in
  // another script (say 計測.txt on a Western system) is found only by its wide name.
  const std::vector<std::string> narrow = CommandLineArguments(argc, argv);
  std::vector<std::string> names;
  const wchar_t* raw = GetCommandLineW();
  if (raw != nullptr) {
    for (const std::wstring& wide :
         SplitCommandLine(win32::SkipProgramName(std::wstring_view(raw)))) {
      names.push_back(win32::Utf8OfUtf16(wide));
    }
  }
  if (names.size() != narrow.size()) {
    names.clear();
    for (const std::string& arg : narrow) names.push_back(SystemTextToUtf8(arg));
  }
  return names;
}

}  // namespace nivra::platform
