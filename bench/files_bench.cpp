// What does it cost that a list file and a log entry survive a power cut? ReplaceFile and
// AppendLine flush the file and, where a name is new, its folder. Each is measured beside the same
// steps without any flush, on the disk of the temporary folder (TMPDIR chooses another).
//
//   nivra_bench --benchmark_filter='ListFile|LogLine'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "support/temp_folder.hpp"

namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The steps of ReplaceFile without a flush: a temporary file, written and renamed into place.
void ReplaceWithoutFlush(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  WriteAll(fd, bytes);
  ::close(fd);
  ::rename(temporary.c_str(), path.c_str());
}

// The steps of AppendLine to an existing file without a flush.
void AppendWithoutFlush(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ::flock(fd, LOCK_EX);
  WriteAll(fd, line);
  ::close(fd);
}

void BM_ListFile(benchmark::State& state, bool durable) {
  nivra::testing::TempFolder folder;
  const std::string path = folder.File("blist.txt");
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (durable) {
      if (!nivra::platform::ReplaceFile(path, bytes).empty()) state.SkipWithError("not written");
    } else {
      ReplaceWithoutFlush(path, bytes);
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_LogLine(benchmark::State& state, bool durable) {
  nivra::testing::TempFolder folder;
  const std::string path = folder.File("error.log");
  const std::string header = "#NIVRA log data\r\n";
  const std::string line = "2026/12/15 23:59:59 Com Open Error\r\n";
  nivra::platform::AppendLine(path, line, header);
  for (auto _ : state) {
    if (durable) {
      if (!nivra::platform::AppendLine(path, line, header)) state.SkipWithError("not written");
    } else {
      AppendWithoutFlush(path, line);
    }
  }
}

BENCHMARK_CAPTURE(BM_ListFile, flushed, true)
    ->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ListFile, no_flush, false)
    ->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LogLine, flushed, true)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LogLine, no_flush, false)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
