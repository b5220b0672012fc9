// Whole dialogue runs on the fake driver, as the replies come in chunks: what a chunk costs the
// driver, lists whatever their line ends, and every cut of the same stream gives one result.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dialogue_run.hpp"

namespace nivra {
namespace {

using testing::Answers;
using testing::DialogueRun;
using testing::kList;
using testing::kListFile;

// ---- what a received chunk costs the driver ------------------------------------------------

struct ChunkCostCase {
  const char* name;
  std::size_t chunk_bytes;
};

class ReceivedChunkCost : public ::testing::TestWithParam<ChunkCostCase> {};

// A list of `chunks` chunks of `chunk_bytes` bytes; the list file it gives, and the driver's
// calls of the run by kind.
struct ChunkedListRun : DialogueRun {
  ChunkedListRun(int chunks, std::size_t chunk_bytes) {
    list = "Clear\r\n";
    const std::size_t body = static_cast<std::size_t>(chunks) * chunk_bytes;
    while (list.size() + 5 < body) list += "01 AAAAAAAAAAAAAA\r\n";
    list.resize(body - 5, 'A');
    list += "End\r\n";
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < list.size(); at += chunk_bytes) {
      pieces.push_back(list.substr(at, chunk_bytes));
    }
    device.Respond(Answers(pieces));
    Run({"COM1", "secret", "bl"});
  }
  int Calls(std::string_view kind) const { return device.Count(kind); }
  std::string list;
};

// Each chunk of a reply, through the form's receive handler and the session, costs the driver
// one wait, one look before the handler, the handler's read and one look after it; the list
// arrives whole whatever the chunks.
TEST_P(ReceivedChunkCost, FourDriverCallsPerChunk) {
  constexpr int kFew = 16;
  ChunkedListRun few(kFew, GetParam().chunk_bytes);
  ChunkedListRun many(2 * kFew, GetParam().chunk_bytes);
  for (const ChunkedListRun* run : {&few, &many}) {
    EXPECT_EQ(run->status, kExitOk);
    EXPECT_EQ(run->File("blist.txt"), run->list);
  }
  EXPECT_EQ(many.Calls("WaitCommEvent") - few.Calls("WaitCommEvent"), kFew);
  EXPECT_EQ(many.Calls("ClearCommError") - few.Calls("ClearCommError"), 2 * kFew);
  EXPECT_EQ(many.Calls("ReadFile") - few.Calls("ReadFile"), kFew);
  EXPECT_EQ(many.device.Calls().size() - few.device.Calls().size(), 4u * kFew);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReceivedChunkCost,
                         ::testing::Values(ChunkCostCase{"OneByte", 1},
                                           ChunkCostCase{"Line", 19},
                                           ChunkCostCase{"InQueueSize", 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- lists whatever their line ends -----------------------------------------------------------

struct LineEndCase {
  const char* name;
  const char* command;
  std::string reply;
  const char* file;
  std::string list;
};

class ListLineEnds : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(ListLineEnds, EchoAndHeaderAreCutOff) {
  const LineEndCase& c = GetParam();
  DialogueRun run;
  run.device.Respond(Answers({c.reply}));
  run.Run({"1", "secret", c.command});
  EXPECT_EQ(run.status, kExitOk);
  EXPECT_EQ(run.File(c.file), c.list);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListLineEnds,
    ::testing::Values(
        LineEndCase{"BlCrLf", "BL", kList, "blist.txt", kListFile},
        LineEndCase{"BlLf", "BL", "BL\nKD-7300 list\nClear 1\n01 AAAA\nEnd\n", "blist.txt",
                    "Clear 1\n01 AAAA\nEnd\n"},
        LineEndCase{"BlCr", "BL", "BL\rKD-7300 list\rClear 1\r01 AAAA\rEnd\r", "blist.txt",
                    "Clear 1\r01 AAAA\rEnd\r"},
        LineEndCase{"SlLf", "SL", "SL\nhead\nR01=5\nEnd\n", "slist.txt", "R01=5\nEnd\n"},
        LineEndCase{"SlCr", "SL", "SL\rhead\rR01=5\rEnd\r", "slist.txt", "R01=5\rEnd\r"}),
    [](const auto& info) { return info.param.name; });

// ---- every cut of the same stream gives the same result ------------------------------------

struct Result {
  std::string out, err, list;
  bool list_written = false;
  int status = -1;
  bool operator==(const Result&) const = default;
  friend void PrintTo(const Result& r, std::ostream* os) {
    *os << "out " << ::testing::PrintToString(r.out) << ", err " << ::testing::PrintToString(r.err)
        << ", list " << (r.list_written ? ::testing::PrintToString(r.list) : "(none)")
        << ", status " << r.status;
  }
};

Result RunWithChunks(const std::string& command, const std::vector<std::string>& chunks,
                     bool print) {
  DialogueRun run;
  if (print) run.Set("SYSTEM", "print", "1");
  run.device.Respond(Answers(chunks));
  run.Run({"1", "secret", command});
  const std::string file = command == "SL" ? "slist.txt" : "blist.txt";
  return Result{run.console.out(), run.console.err(), run.File(file), run.Exists(file),
                run.status};
}

std::vector<std::string> Cut(const std::string& stream, const std::vector<std::size_t>& at) {
  std::vector<std::string> chunks;
  std::size_t start = 0;
  for (std::size_t p : at) {
    if (p <= start || p >= stream.size()) continue;
    chunks.push_back(stream.substr(start, p - start));
    start = p;
  }
  chunks.push_back(stream.substr(start));
  return chunks;
}

struct StreamCase {
  const char* name;
  const char* command;
  std::string stream;
};

class EveryCut : public ::testing::TestWithParam<StreamCase> {};

TEST_P(EveryCut, GivesWhatOneChunkGives) {
  const StreamCase& c = GetParam();
  const std::string& s = c.stream;
  // The raw copy of the `print` setting follows the chunks as they came, so it is left out.
  {
    const bool print = false;
    const Result whole = RunWithChunks(c.command, {s}, print);

    std::vector<std::string> bytes;
    for (char ch : s) bytes.emplace_back(1, ch);
    EXPECT_EQ(RunWithChunks(c.command, bytes, print), whole) << "single bytes, print " << print;

    // Every split point near a reply, marker or zero byte (all of them in a short stream).
    for (std::size_t p = 1; p < s.size(); ++p) {
      bool near = false;
      for (std::string_view word : {"Connect", "CMD ERROR", "End", "Clear", "R01=", "\r\n"}) {
        for (std::size_t at = s.find(word); !near && at != std::string::npos;
             at = s.find(word, at + 1)) {
          near = p + 2 >= at && p <= at + word.size() + 2;
        }
      }
      near = near || s.find('\0') == p;
      if (!near) continue;
      ASSERT_EQ(RunWithChunks(c.command, Cut(s, {p}), print), whole) << "split at " << p;
    }

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int round = 0; round < 5; ++round) {
      std::vector<std::size_t> at;
      for (std::size_t p = 1; p < s.size(); ++p) {
        if (random() % 7 == 0) at.push_back(p);
      }
      ASSERT_EQ(RunWithChunks(c.command, Cut(s, at), print), whole)
          << "random cuts, seed " << seed << ", round " << round;
    }
  }
}

std::string LongLine(char fill) { return std::string(300, fill) + "\r\n"; }

INSTANTIATE_TEST_SUITE_P(
    Streams, EveryCut,
    ::testing::Values(
        StreamCase{"List", "BL", kList},
        StreamCase{"ListWithoutMarker", "BL", "BL\r\nno marker\r\n01\r\nEnd\r\n"},
        StreamCase{"CommandErrorInsideList", "BL", "BL\r\nClear\r\n01\r\nCMD ERROR\r\n02\r\n"},
        StreamCase{"ZeroBytes", "BL", std::string("BL\r\n\0Clear\0\r\n0\0001\r\nEnd\r\n", 22)},
        StreamCase{"LoneCrLines", "SL", "SL\rhead\rR01=1\rR02=2\rEnd\r"},
        StreamCase{"LoneLfLines", "BL", "BL\nhead\nClear 1\n01\nEnd\n"},
        StreamCase{"LongLinesAroundTheReplies", "BL",
                   "BL\r\n" + LongLine('h') + "Clear\r\n" + LongLine('d') + "End of list\r\n"},
        StreamCase{"TextAfterTheEndLine", "BL", "BL\r\nClear\r\n1\r\nEnd\r\ntrailing text"},
        StreamCase{"OtherCommand", "ST", "ST\r\nstatus CMD\r\nOK\r\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nivra
