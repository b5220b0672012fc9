// The program's arguments on Windows: read from the raw command line.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/command_line.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/command_line.hpp"

namespace nivra::platform {

std::vector<std::string> CommandLineArguments(int /*argc*/, char** /*argv*/) {
  // The C runtime's argv knows other quoting rules (backslashes before quotes): the program
  // reads its arguments from the raw command line with its own splitter instead.
  const char* raw = GetCommandLineA();
  if (raw == nullptr) return {};
  return SplitCommandLine(win32::SkipProgramName(raw));
}

}  // namespace nivra::platform
