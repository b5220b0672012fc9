#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "platform/system.hpp"

namespace nivra {

// Output for the process's standard streams, written by a thread of its own so that a reader
// who stops reading (a full pipe, a console window in which text is being selected) stalls only
// that thread: the event loop, the timers and the port's watcher go on, and the run can end and
// give its port back.
//
// Pieces go out one at a time in the order they were pushed, each handed to the sink whole.
// Memory stays bounded: once `limit_bytes` are waiting, further pieces are dropped and counted
// (the stream has been blocked for as long as that much piled up; a reader that reads keeps the
// queue short). A piece that finds nothing waiting and nothing being written is always taken,
// whatever its size.
//
// Push, Drain and DroppedBytes are safe from any thread. The sink runs on the writer thread
// only, one call at a time, without any lock held.
class OutputQueue {
 public:
  struct Piece {
    platform::StandardStream stream = platform::StandardStream::kOutput;
    // True: `text` is UTF-8 for a console window. False: bytes for the stream as they are.
    bool console_text = false;
    std::string text;
  };
  using Sink = std::function<void(const Piece&)>;

  // 16 MiB: twice the longest reply a list capture takes, so a reader that lags behind a whole
  // list shown as it arrives still gets all of it; a reader that reads keeps the queue short.
  static constexpr std::size_t kDefaultLimit = std::size_t{16} << 20;

  explicit OutputQueue(Sink sink, std::size_t limit_bytes = kDefaultLimit);
  // Stops the writer after the piece it is writing; what is still queued is not written. A
  // writer stuck in the sink is left behind (it ends with the process) instead of being waited
  // for.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues a piece; never waits for the stream. False when it was dropped because the limit
  // was reached; `beyond_limit` takes it anyway (a short note about what was dropped).
  bool Push(Piece piece, bool beyond_limit = false);

  // Waits until every queued piece has gone through the sink. Gives up once the writer has
  // finished no piece for `stall_ms` milliseconds on `clock`: a reader that reads, however
  // slowly, gets everything; one that never reads costs `stall_ms`. True when all went out.
  bool Drain(Clock& clock, std::uint32_t stall_ms);

  // Bytes dropped at the limit so far.
  std::uint64_t DroppedBytes() const;

  // True when nothing is queued and nothing is being written: a piece written elsewhere now
  // cannot overtake one of the queue's.
  bool Idle() const;

 private:
  struct State {
    Sink sink;
    std::size_t limit = 0;
    std::mutex mutex;
    std::condition_variable changed;  // a piece queued or written, or stop
    std::deque<Piece> pieces;
    std::size_t queued_bytes = 0;
    std::uint64_t written = 0;  // pieces finished by the sink
    std::uint64_t dropped_bytes = 0;
    bool busy = false;  // the writer is inside the sink
    bool stop = false;
  };
  static void WriteLoop(const std::shared_ptr<State>& state);

  // Shared with the writer thread, which may outlive this object when it is stuck in the sink.
  std::shared_ptr<State> state_;
  std::thread writer_;
};

}  // namespace nivra
