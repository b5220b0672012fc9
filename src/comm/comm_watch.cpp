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
  while (!FTerminated.load()) {
    // A failing wait leaves the word at 0, which ends the loop like a mask change does.
    std::uint32_t word = 0;
    FComm.FDriver.WaitCommEvent(FCommHandle, word);
    // Close may have come while we waited: nothing more is announced after it.
    if (FTerminated.load()) break;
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
