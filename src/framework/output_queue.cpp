#include "framework/output_queue.hpp"

#include <utility>

#include "platform/interrupts.hpp"

namespace nivra {

OutputQueue::OutputQueue(Sink sink, std::size_t limit_bytes) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->limit = limit_bytes;
  writer_ = std::thread([state = state_] { WriteLoop(state); });
}

OutputQueue::~OutputQueue() {
  bool stuck = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    stuck = state_->busy;
  }
  state_->changed.notify_all();
  // A write that never returns must not keep the process from ending: the thread keeps the
  // state alive by itself and stops as soon as the sink returns, if it ever does.
  if (stuck) {
    writer_.detach();
  } else {
    writer_.join();
  }
}

bool OutputQueue::Push(Piece piece, bool beyond_limit) {
  {
    std::lock_guard lock(state_->mutex);
    const std::size_t size = piece.text.size();
    if (!beyond_limit && state_->queued_bytes > 0 && state_->queued_bytes + size > state_->limit) {
      state_->dropped_bytes += size;
      return false;
    }
    state_->queued_bytes += size;
    state_->pieces.push_back(std::move(piece));
  }
  state_->changed.notify_all();
  return true;
}

bool OutputQueue::Drain(Clock& clock, std::uint32_t stall_ms) {
  std::unique_lock lock(state_->mutex);
  std::uint64_t seen = state_->written;
  std::uint32_t since = clock.Ticks();
  while (!state_->pieces.empty() || state_->busy) {
    if (state_->written != seen) {
      seen = state_->written;
      since = clock.Ticks();
    }
    const std::uint32_t waited = TicksSince(since, clock.Ticks());
    if (waited >= stall_ms) return false;
    clock.WaitFor(lock, state_->changed, stall_ms - waited);
  }
  return true;
}

std::uint64_t OutputQueue::DroppedBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped_bytes;
}

bool OutputQueue::Idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->pieces.empty() && !state_->busy;
}

void OutputQueue::WriteLoop(const std::shared_ptr<State>& state) {
  // Ctrl+C and termination are for the thread that waits for them; a writer blocked for ever
  // must not be the one they are delivered to.
  platform::KeepInterruptsOffThisThread();
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->stop || !state->pieces.empty(); });
    if (state->stop) return;
    Piece piece = std::move(state->pieces.front());
    state->pieces.pop_front();
    state->busy = true;
    lock.unlock();
    state->sink(piece);
    lock.lock();
    state->busy = false;
    state->queued_bytes -= piece.text.size();
    ++state->written;
    state->changed.notify_all();
  }
}

}  // namespace nivra
