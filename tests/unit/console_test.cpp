#include "framework/console.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/output_queue.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_console.hpp"
#include "support/steady_test_clock.hpp"

namespace nivra {
namespace {

// Keeps every write separately, to see how lines reach the console.
class WriteLog : public Console {
 public:
  std::vector<std::string> writes;

 protected:
  void WriteOut(std::string_view bytes) override { writes.emplace_back(bytes); }
  void WriteErr(std::string_view bytes) override { writes.emplace_back(bytes); }
  bool ShowOnConsole(platform::StandardStream, std::string_view) override { return false; }
  void Detach() override {}
};

TEST(ConsoleTest, LinesEndInCrLfAndWritesStayUnchanged) {
  testing::RecordingConsole console;
  console.PrintLine("KD-7300 Connect");
  console.PrintLine("");
  console.Write("raw\nchunk");
  console.ErrorLine("bad");
  EXPECT_EQ(console.out(), "KD-7300 Connect\r\n\r\nraw\nchunk");
  EXPECT_EQ(console.err(), "bad\r\n");
}

TEST(ConsoleTest, NothingReachesTheConsoleAfterRelease) {
  testing::RecordingConsole console;
  console.PrintLine("before");
  console.Release();
  console.Release();
  console.PrintLine("after");
  console.Write("after");
  console.ErrorLine("after");
  EXPECT_TRUE(console.Released());
  EXPECT_EQ(console.detaches(), 1);
  EXPECT_EQ(console.out(), "before\r\n");
  EXPECT_EQ(console.err(), "");
}

TEST(ConsoleTest, EachLineIsOneWriteEvenFromManyThreads) {
  WriteLog console;
  constexpr int kLines = 500;
  auto print = [&](const std::string& text) {
    for (int i = 0; i < kLines; ++i) console.PrintLine(text);
  };
  std::thread a(print, std::string(40, 'a'));
  std::thread b(print, std::string(40, 'b'));
  a.join();
  b.join();
  ASSERT_EQ(console.writes.size(), 2u * kLines);
  for (const auto& w : console.writes) {
    EXPECT_TRUE(w == std::string(40, 'a') + "\r\n" || w == std::string(40, 'b') + "\r\n") << w;
  }
}

// A reader that takes nothing until the test opens it: each piece handed to it blocks the writer
// until then. It records what it finally takes, in order. A writer that blocks its caller would
// make a test wait here: each block gives up after a deadline and says so, so such a fault fails
// the test instead of hanging it.
class Gate {
 public:
  using Piece = OutputQueue::Piece;

  void Take(const Piece& piece) {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, kDeadline, [&] { return open_; })) timed_out_ = true;
    taken_.push_back(Label(piece));
    changed_.notify_all();
  }
  OutputQueue::Sink Sink() {
    return [this](const Piece& piece) { Take(piece); };
  }

  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once `n` pieces have reached the reader (blocked or not) by the deadline.
  bool AwaitEntered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return entered_ >= n; });
  }
  // True once the reader has taken `n` pieces by the deadline.
  bool AwaitTaken(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return taken_.size() >= n; });
  }
  std::vector<std::string> Taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  bool TimedOut() {
    std::lock_guard lock(mutex_);
    return timed_out_;
  }

 private:
  static constexpr auto kDeadline = std::chrono::seconds(10);
  static std::string Label(const Piece& piece) {
    return (piece.stream == platform::StandardStream::kOutput ? "out:" : "err:") + piece.text;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  bool timed_out_ = false;
  std::vector<std::string> taken_;
};

using Piece = OutputQueue::Piece;
constexpr auto kOut = platform::StandardStream::kOutput;
constexpr auto kErr = platform::StandardStream::kError;

TEST(OutputQueueTest, PushReturnsWhileTheReaderTakesNothingAndOrderIsKept) {
  Gate gate;
  OutputQueue queue(gate.Sink());
  ASSERT_TRUE(queue.Push({kOut, false, "one\r\n"}));
  ASSERT_TRUE(gate.AwaitEntered(1));
  // The writer is stuck in the first piece; these return at once all the same.
  EXPECT_TRUE(queue.Push({kErr, false, "two\r\n"}));
  EXPECT_TRUE(queue.Push({kOut, false, "three"}));
  EXPECT_TRUE(gate.Taken().empty());

  gate.Open();
  testing::SteadyTestClock clock;
  EXPECT_TRUE(queue.Drain(clock, 20'000));
  EXPECT_EQ(gate.Taken(), (std::vector<std::string>{"out:one\r\n", "err:two\r\n", "out:three"}));
  EXPECT_FALSE(gate.TimedOut()) << "a push waited for the reader";
}

TEST(OutputQueueTest, DrainGivesUpWhenTheReaderTakesNothingUntilTheDeadline) {
  Gate gate;
  testing::ManualClock clock(4'294'967'000u);  // the wait crosses the counter's wrap
  {
    OutputQueue queue(gate.Sink());
    queue.Push({kOut, false, "stuck\r\n"});
    queue.Push({kOut, false, "behind\r\n"});
    ASSERT_TRUE(gate.AwaitEntered(1));
    EXPECT_FALSE(queue.Drain(clock, 5000));
    EXPECT_EQ(clock.waited_ms(), 5000u);
    gate.Open();
    ASSERT_TRUE(gate.AwaitTaken(1));
  }
  EXPECT_FALSE(gate.TimedOut());
}

TEST(OutputQueueTest, BeyondTheLimitPiecesAreDroppedAndCounted) {
  Gate gate;
  OutputQueue queue(gate.Sink(), /*limit_bytes=*/10);
  EXPECT_TRUE(queue.Push({kOut, false, std::string(30, 'a')}));  // an idle writer takes any size
  ASSERT_TRUE(gate.AwaitEntered(1));
  EXPECT_FALSE(queue.Push({kOut, false, "12345"}));
  EXPECT_FALSE(queue.Push({kErr, false, "123"}));
  EXPECT_TRUE(queue.Push({kErr, false, "note"}, /*beyond_limit=*/true));
  EXPECT_EQ(queue.DroppedBytes(), 8u);

  gate.Open();
  testing::SteadyTestClock clock;
  ASSERT_TRUE(queue.Drain(clock, 20'000));
  EXPECT_EQ(gate.Taken(), (std::vector<std::string>{"out:" + std::string(30, 'a'), "err:note"}));
  // Room again: the next piece is taken.
  EXPECT_TRUE(queue.Push({kOut, false, "12345"}));
  ASSERT_TRUE(queue.Drain(clock, 20'000));
  EXPECT_EQ(gate.Taken().back(), "out:12345");
}

// A console writing through a gate, detached without touching the test's own console.
class GatedConsole : public Console {
 public:
  GatedConsole(Clock& clock, Gate& gate, std::size_t limit = OutputQueue::kDefaultLimit)
      : Console(clock, gate.Sink(), limit) {}
  int detaches = 0;

 protected:
  void Detach() override { ++detaches; }
};

// Standard output a file, standard error a pipe whose reader has stopped: output goes out at
// once on the printing thread (no writer thread needed) until a piece for standard error is
// queued; then output queues behind it, in order, and goes out at once again when the queue is
// empty.
TEST(ConsoleTest, ADirectStreamIsWrittenAtOnceUnlessQueuedPiecesAreAhead) {
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> direct;  // pieces the printing thread wrote itself
  const std::thread::id printer = std::this_thread::get_id();
  auto sink = [&](const Piece& piece) {
    if (std::this_thread::get_id() == printer) {
      std::lock_guard lock(mutex);
      direct.push_back(piece.text);
      return;
    }
    gate.Take(piece);
  };
  testing::SteadyTestClock clock;
  {
    class DirectConsole : public Console {
     public:
      DirectConsole(Clock& clock, OutputQueue::Sink sink)
          : Console(clock, std::move(sink), OutputQueue::kDefaultLimit,
                    DirectStreams{.output = true, .error = false}) {}

     protected:
      void Detach() override {}
    } console(clock, sink);
    console.PrintLine("KD-7300 Connect");
    console.Write("chunk");
    EXPECT_EQ(direct, (std::vector<std::string>{"KD-7300 Connect\r\n", "chunk"}));
    console.ErrorLine("bad");
    ASSERT_TRUE(gate.AwaitEntered(1));
    console.PrintLine("file output <blist.txt>");
    EXPECT_EQ(direct.size(), 2u) << "output overtook the piece queued before it";
    gate.Open();
    ASSERT_TRUE(gate.AwaitTaken(2));
    console.Release();
    console.PrintLine("after");
  }
  EXPECT_EQ(gate.Taken(),
            (std::vector<std::string>{"err:bad\r\n", "out:file output <blist.txt>\r\n"}));
  EXPECT_EQ(direct, (std::vector<std::string>{"KD-7300 Connect\r\n", "chunk"}));
  EXPECT_FALSE(gate.TimedOut());
}

TEST(ConsoleTest, PrintingNeverWaitsForTheReaderAndReleaseWaitsOnlyUpToItsDeadline) {
  Gate gate;
  testing::ManualClock clock;
  {
    GatedConsole console(clock, gate);
    console.PrintLine("KD-7300 Connect");
    ASSERT_TRUE(gate.AwaitEntered(1));
    console.Write("chunk");
    console.ErrorLine("bad");
    console.PrintLine("file output <blist.txt>");

    console.Release();
    EXPECT_EQ(clock.waited_ms(), Console::kReleaseStallMs);
    EXPECT_EQ(console.detaches, 1);
    console.PrintLine("after");

    // A reader that comes back late still gets everything printed before the release, in order.
    gate.Open();
    ASSERT_TRUE(gate.AwaitTaken(4));
  }
  EXPECT_EQ(gate.Taken(),
            (std::vector<std::string>{"out:KD-7300 Connect\r\n", "out:chunk", "err:bad\r\n",
                                      "out:file output <blist.txt>\r\n"}));
  EXPECT_FALSE(gate.TimedOut()) << "printing waited for the reader";
}

TEST(ConsoleTest, ReleaseWaitsForAReaderThatReadsAndReportsWhatWasDropped) {
  Gate gate;
  testing::SteadyTestClock clock;
  GatedConsole console(clock, gate, /*limit=*/16);
  console.PrintLine("first");
  ASSERT_TRUE(gate.AwaitEntered(1));
  console.PrintLine("second");
  console.PrintLine("third, dropped");  // 8 + 16 bytes would pass the limit
  gate.Open();
  console.Release();
  EXPECT_EQ(gate.Taken(),
            (std::vector<std::string>{
                "out:first\r\n", "out:second\r\n",
                "err:Console output was lost: 16 bytes were dropped because the reader did not "
                "keep up\r\n"}));
  EXPECT_EQ(console.detaches, 1);
}

// A tick counter that moves only when the test moves it, and whose waits block until they are
// woken (each capped at a second of real time, so that a wake-up that never comes makes the
// waiter look again instead of hanging; the counter does not move then).
class SteppedClock : public Clock {
 public:
  std::uint32_t Ticks() override { return now_.load(); }
  void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
               std::uint32_t) override {
    wake.wait_for(lock, std::chrono::seconds(1));
  }
  void Advance(std::uint32_t ms) { now_ += ms; }

 private:
  std::atomic<std::uint32_t> now_{0};
};

// A reader that takes one piece each time the test lets it. Each wait has a deadline.
class SteppedReader {
 public:
  using Piece = OutputQueue::Piece;
  OutputQueue::Sink Sink() {
    return [this](const Piece& piece) {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait_for(lock, kDeadline, [&] { return allowed_ >= entered_; });
      taken_.push_back(piece.text);
      changed_.notify_all();
    };
  }
  // Waits until the reader holds its `n`th piece, then lets it take that piece.
  bool TakeNext(int n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kDeadline, [&] { return entered_ >= n; })) return false;
    allowed_ = n;
    changed_.notify_all();
    return true;
  }
  std::vector<std::string> Taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  static constexpr auto kDeadline = std::chrono::seconds(10);
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int allowed_ = 0;
  std::vector<std::string> taken_;
};

class ReaderConsole : public Console {
 public:
  ReaderConsole(Clock& clock, OutputQueue::Sink sink) : Console(clock, std::move(sink)) {}

 protected:
  void Detach() override {}
};

// The stall clock restarts with every piece the reader takes: a reader that takes one piece a
// second gets all ten, although the release lasts twice the stall limit.
TEST(ConsoleTest, ReleaseWaitsForASlowButSteadyReaderPastTheStallLimit) {
  SteppedClock clock;
  SteppedReader reader;
  constexpr int kPieces = 10;
  std::vector<std::string> printed;
  for (int i = 0; i < kPieces; ++i) printed.push_back(std::string("B").append(std::to_string(i)));
  std::vector<std::string> taken_at_release;
  {
    ReaderConsole console(clock, reader.Sink());
    for (const std::string& line : printed) console.Write(line);
    bool steady = true;
    std::thread slow_reader([&] {
      for (int n = 1; n <= kPieces && steady; ++n) {
        clock.Advance(1000);
        steady = reader.TakeNext(n);
      }
      // A writer that stopped would keep the release waiting on a clock that no longer moves.
      if (!steady) clock.Advance(Console::kReleaseStallMs);
    });
    console.Release();
    taken_at_release = reader.Taken();
    slow_reader.join();
    EXPECT_TRUE(steady) << "the writer stopped handing pieces to the reader";
  }
  EXPECT_EQ(taken_at_release, printed) << "the release gave up on a reader that reads";
  EXPECT_EQ(clock.Ticks(), 10000u);
  static_assert(Console::kReleaseStallMs < 10000);
}

}  // namespace
}  // namespace nivra
