#include "comm/comm_watch.hpp"

#include <exception>
#include <utility>

namespace nivra {

using namespace platform;

namespace {

// The record of the watcher whose thread this is; none on other threads.
thread_local const void* t_watch_state = nullptr;

void Report(const TComm::ErrorReporter& report, std::exception_ptr error) {
  if (!report) return;
  try {
    report(std::move(error));
  } catch (...) {
    // A reporter that fails has nowhere left to report to; the watcher goes on.
  }
}

}  // namespace

TCommWatch::TCommWatch(TComm& comm, CommHandle handle) {
  std::uint32_t mask = 0;
  comm.FDriver.GetCommMask(handle, mask);
  comm.FDriver.SetCommMask(handle, mask | EV_RXCHAR);
  FThread = std::thread(
      [state = FState, component = &comm, handle] { Execute(state, component, handle); });
}

TCommWatch::~TCommWatch() {
  if (!FThread.joinable()) return;
  bool abandoned = false;
  {
    std::lock_guard lock(FState->lock);
    // Destroyed on its own thread: the component is being destroyed by one of its handlers.
    if (IsCurrentThread()) FState->abandoned = true;
    abandoned = FState->abandoned && !FState->finished;
  }
  if (abandoned) {
    FThread.detach();
  } else {
    FThread.join();
  }
}

bool TCommWatch::WaitFinished(Clock& clock, std::uint32_t ms) {
  std::unique_lock lock(FState->lock);
  if (!FState->finished) clock.WaitFor(lock, FState->changed, ms);
  return FState->finished;
}

bool TCommWatch::AbandonIfWaiting() {
  std::lock_guard lock(FState->lock);
  if (FState->finished) return true;
  if (!FState->waiting) return false;
  FState->abandoned = true;
  return true;
}

bool TCommWatch::ComponentGone() {
  const auto* state = static_cast<const State*>(t_watch_state);
  if (state == nullptr) return false;
  std::lock_guard lock(const_cast<State*>(state)->lock);
  return state->abandoned;
}

void TCommWatch::Execute(const std::shared_ptr<State>& state, TComm* comm, CommHandle handle) {
  t_watch_state = state.get();
  // Copies: the thread may outlive the component (see the class comment).
  SerialDriver& driver = comm->FDriver;
  const TComm::ErrorReporter report = comm->FReportError;
  auto given_up = [&state] {
    std::lock_guard lock(state->lock);
    return state->abandoned;
  };

  int failures = 0;
  while (!state->terminated.load()) {
    {
      std::lock_guard lock(state->lock);
      if (state->abandoned) break;
      state->waiting = true;
    }
    std::uint32_t word = 0;
    const bool waited = driver.WaitCommEvent(handle, word);
    const std::uint32_t error = waited ? 0 : driver.GetLastError();
    {
      std::lock_guard lock(state->lock);
      state->waiting = false;
      if (state->abandoned) break;
    }
    // Close may have come while we waited: nothing more is announced after it.
    if (state->terminated.load()) break;
    if (!waited) {
      // A mask emptied between two waits makes the next wait fail at once, where a wait already
      // under way would have ended with an empty word: either way the watcher's work is over.
      std::uint32_t mask = 0;
      if (driver.GetCommMask(handle, mask) && mask == 0) break;
      // A port that aborts on line errors fails every call, this wait included, until the error
      // is cleared: clear it and wait again. A wait that fails every time (an adapter that was
      // pulled) is reported once, and the watcher stops rather than spin on it.
      std::uint32_t line_errors = 0;
      COMSTAT status;
      driver.ClearCommError(handle, line_errors, status);
      if (++failures < kWaitFailureLimit) continue;
      Report(report, std::make_exception_ptr(
                         ECommLineLost(static_cast<std::int32_t>(line_errors), error)));
      break;
    }
    failures = 0;
    // The mask was changed: the watcher's work is over.
    if (word == 0) break;
    try {
      if (word & EV_RXCHAR) {
        comm->DoCommReceive();
      } else if (word & EV_TXEMPTY) {
        comm->DoCommTransmit();
      } else {
        comm->DoCommEvent(word);
      }
    } catch (...) {
      Report(report, std::current_exception());
    }
    if (given_up()) break;
  }
  {
    std::lock_guard lock(state->lock);
    state->finished = true;
  }
  state->changed.notify_all();
  t_watch_state = nullptr;
}

}  // namespace nivra
