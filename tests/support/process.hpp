#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace nivra::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
  bool timed_out = false;
};

// Runs `program` with `args` in `directory` and collects its standard output and error. A run
// that has not ended by `limit` is killed and reported as timed out: a guard against a hang, not
// a measurement.
ProcessResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& directory,
                         std::chrono::milliseconds limit = std::chrono::minutes(3));

}  // namespace nivra::testing
