#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "comm/comm.hpp"
#include "platform/clock.hpp"
#include "platform/serial_driver.hpp"

namespace nivra {

// Failed event waits in a row after which the watcher reports the failure and ends.
inline constexpr int kWaitFailureLimit = 3;

// The port's watcher: a thread that waits for line events and turns each wake-up into one
// notification of the component. An empty event word (the mask was changed) ends it, and so
// does Terminate once its current wait or notification is over. A failed wait clears the
// port's line errors and waits again; kWaitFailureLimit failures in a row are reported through
// the component's error reporter and end it.
//
// The thread keeps what it needs to finish in a record of its own, so that it can run out
// safely when the watcher object goes away under it: that happens only when the component is
// destroyed from inside one of its own handlers, and from then on the thread touches neither
// the component nor the driver again.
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
  void Terminate() { FState->terminated.store(true); }
  // True once the thread has left its loop; waits up to `ms` on `clock` for it.
  bool WaitFinished(Clock& clock, std::uint32_t ms);
  // Lets the thread run out on its own if it is still waiting in the driver: it then ends as
  // soon as the driver returns, without touching the component. A thread inside a notification
  // is never given up. True when the thread has finished or was given up.
  bool AbandonIfWaiting();
  bool IsCurrentThread() const { return FThread.get_id() == std::this_thread::get_id(); }
  std::thread::id ThreadId() const { return FThread.get_id(); }

  // True on a watcher thread whose component has been destroyed from inside the notification
  // that is running now: the notification must return without touching the component.
  static bool ComponentGone();

 private:
  struct State {
    std::atomic<bool> terminated{false};
    std::mutex lock;  // guards the fields below
    std::condition_variable changed;
    bool finished = false;
    bool waiting = false;    // inside the driver's event wait
    bool abandoned = false;  // the component and the driver are no longer to be used
  };

  static void Execute(const std::shared_ptr<State>& state, TComm* comm,
                      platform::CommHandle handle);

  std::shared_ptr<State> FState = std::make_shared<State>();
  std::thread FThread;  // last: starts once everything above exists
};

}  // namespace nivra
