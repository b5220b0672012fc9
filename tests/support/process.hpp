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

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFileBytes(const std::filesystem::path& file);
void WriteFileBytes(const std::filesystem::path& file, const std::string& bytes);

}  // namespace nivra::testing
