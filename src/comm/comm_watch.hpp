#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "comm/comm.hpp"
#include "platform/serial_driver.hpp"

namespace nivra {

// Failed event waits in a row after which the watcher reports the failure and ends.
inline constexpr int kWaitFailureLimit = 3;

// The port's watcher: a thread that waits for line events and turns each wake-up into one
// notification of the component. An empty event word (the mask was changed) ends it, and so
// does Terminate once its current wait or notification is over. A failed wait clears the
// port's line errors and waits again; kWaitFailureLimit failures in a row are reported through
// the component's error reporter and end it.
class TCommWatch {
 public:
  // Adds EV_RXCHAR to the port's event mask, then starts the thread.
  TCommWatch(TComm& comm, platform::CommHandle handle);
  // Joins the thread; a watcher destroyed on its own thread lets it run out detached instead.
  ~TCommWatch();
  TCommWatch(const TCommWatch&) = delete;
  TCommWatch& operator=(const TCommWatch&) = delete;

  // Asks the loop to end before its next notification or wait. Does not wake a pending wait:
  // the caller changes the event mask for that.
  void Terminate() { FTerminated.store(true); }
  // True once Execute has returned; waits up to `limit` for it.
  bool WaitFinished(std::chrono::milliseconds limit);
  bool IsCurrentThread() const { return FThread.get_id() == std::this_thread::get_id(); }

 private:
  void Execute();

  TComm& FComm;
  const platform::CommHandle FCommHandle;
  std::atomic<bool> FTerminated{false};
  std::mutex FLock;
  std::condition_variable FDone;
  bool FFinished = false;
  std::thread FThread;  // last: starts once everything above exists
};

}  // namespace nivra
