// The receive path in driver calls: a whole "BL" run of the real form (TComm, its watcher,
// Comm1CommReceive, the session) over the recording fake driver, with the list cut into a
// number of chunks. Two runs that differ only in how many chunks the list arrives in differ
// only by the calls those chunks cost, so the difference divided by the extra chunks is what
// one received chunk costs in driver calls, whatever the run around it costs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/whole_run.hpp"

namespace {

using nivra::testing::ScriptedDevice;
using nivra::testing::WholeRun;

struct CallCounts {
  int waits = 0;
  int clears = 0;
  int reads = 0;
  int others = 0;
};

// One run in which the list reply comes in `chunks` pieces of `chunk_bytes` bytes each.
CallCounts RunList(int chunks, std::size_t chunk_bytes) {
  std::string list = "Clear\r\n";
  const std::size_t body = static_cast<std::size_t>(chunks) * chunk_bytes;
  while (list.size() + 5 < body) list += "01 AAAAAAAAAAAAAA\r\n";
  list.resize(body - 5, 'A');
  list += "End\r\n";
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < list.size(); at += chunk_bytes) {
    pieces.push_back(list.substr(at, chunk_bytes));
  }

  WholeRun run;
  run.Set("SYSTEM", "wait", "1");
  run.device.Respond([pieces](const std::string& written) {
    if (written == "secret") return std::vector<std::string>{"KD-7300 Connect\r\n"};
    if (!written.empty() && written.back() == '\r') return pieces;
    return std::vector<std::string>{};
  });
  run.Run({"COM1", "secret", "bl"});
  CallCounts counts;
  counts.waits = run.device.Count("WaitCommEvent");
  counts.clears = run.device.Count("ClearCommError");
  counts.reads = run.device.Count("ReadFile");
  counts.others = static_cast<int>(run.device.Calls().size()) - counts.waits - counts.clears -
                  counts.reads;
  return counts;
}

// Driver calls per received chunk, by kind; the time is that of a whole run with 2 x range(0)
// chunks.
void BM_ReceiveDriverCallsPerChunk(benchmark::State& state) {
  const int chunks = static_cast<int>(state.range(0));
  const auto chunk_bytes = static_cast<std::size_t>(state.range(1));
  CallCounts few;
  CallCounts many;
  for (auto _ : state) {
    few = RunList(chunks, chunk_bytes);
    many = RunList(2 * chunks, chunk_bytes);
  }
  const double extra = chunks;
  state.counters["waits"] = (many.waits - few.waits) / extra;
  state.counters["clear_comm_error"] = (many.clears - few.clears) / extra;
  state.counters["reads"] = (many.reads - few.reads) / extra;
  state.counters["other"] = (many.others - few.others) / extra;
  state.counters["calls"] =
      ((many.waits + many.clears + many.reads + many.others) -
       (few.waits + few.clears + few.reads + few.others)) /
      extra;
}
BENCHMARK(BM_ReceiveDriverCallsPerChunk)
    ->Args({16, 64})
    ->Args({16, 4096})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
