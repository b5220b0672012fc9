#include "comm/comm_watch.hpp"

#include <exception>

namespace nivra {

using namespace platform;

TCommWatch::TCommWatch(TComm& comm, CommHandle handle) : FComm(comm), FCommHandle(handle) {
  std::uint32_t mask = 0;
  FComm.FDriver.GetCommMask(FCommHandle, mask);
  FComm.FDriver.SetCommMask(FCommHandle, mask | EV_RXCHAR);
  FThread = std::thread([this] { Execute(); });
}

TCommWatch::~TCommWatch() {
  if (!FThread.joinable()) return;
  if (IsCurrentThread()) {
    FThread.detach();
  } else {
    FThread.join();
  }
}

bool TCommWatch::WaitFinished(std::chrono::milliseconds limit) {
  std::unique_lock lock(FLock);
  return FDone.wait_for(lock, limit, [this] { return FFinished; });
}

void TCommWatch::Execute() {
  int failures = 0;
  while (!FTerminated.load()) {
    std::uint32_t word = 0;
    const bool waited = FComm.FDriver.WaitCommEvent(FCommHandle, word);
    const std::uint32_t error = waited ? 0 : FComm.FDriver.GetLastError();
    // Close may have come while we waited: nothing more is announced after it.
    if (FTerminated.load()) break;
    if (!waited) {
      // A port that aborts on line errors fails every call, this wait included, until the error
      // is cleared: clear it and wait again. A wait that fails every time (an adapter that was
      // pulled) is reported once, and the watcher stops rather than spin on it.
      std::uint32_t line_errors = 0;
      COMSTAT status;
      FComm.FDriver.ClearCommError(FCommHandle, line_errors, status);
      if (++failures < kWaitFailureLimit) continue;
      FComm.ReportError(std::make_exception_ptr(
          ECommReadWriteError(static_cast<std::int32_t>(line_errors), error)));
      break;
    }
    failures = 0;
    // The mask was changed: the watcher's work is over.
    if (word == 0) break;
    try {
      if (word & EV_RXCHAR) {
        FComm.DoCommReceive();
      } else if (word & EV_TXEMPTY) {
        FComm.DoCommTransmit();
      } else {
        FComm.DoCommEvent(word);
      }
    } catch (...) {
      FComm.ReportError(std::current_exception());
    }
  }
  {
    std::lock_guard lock(FLock);
    FFinished = true;
  }
  FDone.notify_all();
}

}  // namespace nivra
