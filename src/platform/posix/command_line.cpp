// The program's arguments on POSIX systems: the shell has split them already.
#include "platform/command_line.hpp"

#include <string>
#include <vector>

namespace nivra::platform {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // The shell has split the line already; the Windows splitting never yields an empty argument,
  // so neither do we.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.empty()) continue;
    if (arg.size() > kMaxArgumentLength) arg.resize(kMaxArgumentLength);
    args.push_back(std::move(arg));
  }
  return args;
}

std::vector<std::string> CommandLineFileNames(int argc, char** argv) {
  // A path is bytes here: the arguments name their files as they stand.
  return CommandLineArguments(argc, argv);
}

}  // namespace nivra::platform
