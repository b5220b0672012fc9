#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/serial_driver.hpp"
#include "platform/serial_errors.hpp"

namespace nivra::platform::fake {

// A serial driver for tests: records every call as a readable line, answers from a script and
// lets a test release a blocked WaitCommEvent with an event word. Handles count up from 100,
// events from 1. All members are safe to use from any thread.
class FakeSerialDriver : public SerialDriver {
 public:
  // How a WriteFile or ReadFile ends.
  enum class Outcome {
    kAtOnce,   // the call succeeds
    kFails,    // the call fails with `error` and the port reports `line_errors`
    kPending,  // ERROR_IO_PENDING; GetOverlappedResult then says ERROR_IO_INCOMPLETE
               // `incomplete` times and finally succeeds, or fails with `error` when
               // `wait_fails`
  };
  struct Transfer {
    Outcome outcome = Outcome::kAtOnce;
    std::uint32_t error = kErrorGenFailure;
    int incomplete = 0;
    bool wait_fails = false;
    std::uint32_t line_errors = 0;  // CE_ bits the port reports after a failure
    std::int64_t delivered = -1;    // bytes that get through (a time-out cut it short); -1: all
    bool hold = false;              // a waiting GetOverlappedResult blocks until ReleaseHeld
  };

  FakeSerialDriver();

  // ---- script ----
  // The `nth` CreateEventA from now (1 = the next one) yields no event.
  void FailCreateEvent(int nth);
  void FailOpen(bool fail);
  // While a handle is open, CreateFileA fails with `error` and changes nothing, as the system
  // refuses a port that another program holds (Windows opens a COM port for one handle only).
  // None (the default): every open succeeds.
  void RefuseOpenWhileOpen(std::optional<std::uint32_t> error);
  // The driver's device control block, as GetCommState reports it.
  void SetDcb(const DCB& dcb);
  void SetModemStatus(bool succeeds, std::uint32_t status);
  // Counts that ClearCommError reports: the input queue, and for the output queue one value per
  // call from `script`, then `then` for good.
  void SetInQueue(std::uint32_t count);
  void SetOutQueue(std::deque<std::uint32_t> script, std::uint32_t then);
  // CE_ bits reported by the next ClearCommError, which clears them.
  void SetLineErrors(std::uint32_t errors);
  // A driver that counts its line errors (a UART's counters): GetLineErrorCounts reports these
  // totals from now on. None (the default): a driver that knows only the bits, whose
  // GetLineErrorCounts fails.
  void SetLineErrorCounts(std::optional<LineErrorCounts> totals);
  // As a port with fAbortOnError: while line errors are uncleared every WaitCommEvent fails
  // with ERROR_OPERATION_ABORTED, a pending one as soon as the error comes.
  void AbortOnLineErrors(bool abort);
  // SetCommState fails with ERROR_INVALID_PARAMETER for every block that `refused` picks.
  void RefuseStates(std::function<bool(const DCB&)> refused);
  // SetCommMask fails (ERROR_GEN_FAILURE), as on an adapter that was pulled; a pending wait
  // still ends with an empty word.
  void FailSetCommMask(bool fail);
  void ScriptWrite(Transfer transfer);
  void ScriptRead(Transfer transfer);
  // Bytes waiting to be read; ReadFile takes as many as asked for.
  void SetReceived(std::string bytes);
  // Every WaitCommEvent from now fails at once.
  void FailWaits(bool fail);
  // Releases one WaitCommEvent with `word` (queued when nobody waits).
  void PushEvent(std::uint32_t word);
  // SetCommMask fails and leaves a pending wait alone, as for an adapter that was unplugged.
  void FailMaskChanges(bool fail);
  // A pending wait survives CloseHandle too (by default closing the handle ends it).
  void KeepWaitsAcrossClose(bool keep);
  // Calls whose line starts with `prefix` block, after being recorded, until ReleaseCalls.
  void HoldCalls(std::string prefix);
  void ReleaseCalls();
  // Lets every held transfer complete.
  void ReleaseHeld();

  // ---- what happened ----
  std::vector<std::string> Calls() const;
  // The calls without the watcher's waits, which interleave with everything else.
  std::vector<std::string> CallsWithoutWaits() const;
  int Count(std::string_view prefix) const;
  void ClearCalls();
  // Waits until calls starting with `prefix` have been made `count` times in all.
  bool WaitForCalls(std::string_view prefix, int count, std::chrono::milliseconds limit) const;
  // Waits until `threads` callers are blocked in WaitCommEvent.
  bool WaitForWaiters(int threads, std::chrono::milliseconds limit) const;
  // Waits until nobody is in WaitCommEvent.
  bool WaitForNoWaiters(std::chrono::milliseconds limit) const;
  // Waits until every thread that ever called WaitCommEvent has ended, a thread that was let go
  // included: once it has, nothing more can come from it.
  bool WaitForWaitingThreadsToEnd(std::chrono::milliseconds limit) const;
  int Waiters() const;
  std::string Written() const;
  DCB Dcb() const;
  std::uint32_t Mask() const;
  int OpenEvents() const;
  int OpenHandles() const;
  // True once any call used a handle that was not open.
  bool UsedClosedHandle() const;
  // Waits until `count` callers are blocked in a held GetOverlappedResult.
  bool WaitForHeld(int count, std::chrono::milliseconds limit) const;
  // True once a transfer was started on a record whose previous transfer was still pending.
  bool ReusedPendingRecord() const;

  // ---- SerialDriver ----
  EventHandle CreateEventA() override;
  void CloseEvent(EventHandle event) override;
  CommHandle CreateFileA(const std::string& name) override;
  bool CloseHandle(CommHandle handle) override;
  bool SetupComm(CommHandle handle, std::uint32_t in_queue, std::uint32_t out_queue) override;
  bool PurgeComm(CommHandle handle, std::uint32_t flags) override;
  bool FlushFileBuffers(CommHandle handle) override;
  bool SetCommTimeouts(CommHandle handle, const COMMTIMEOUTS& timeouts) override;
  bool GetCommState(CommHandle handle, DCB& dcb) override;
  bool SetCommState(CommHandle handle, const DCB& dcb) override;
  bool GetCommMask(CommHandle handle, std::uint32_t& mask) override;
  bool SetCommMask(CommHandle handle, std::uint32_t mask) override;
  bool WaitCommEvent(CommHandle handle, std::uint32_t& event_word) override;
  bool ClearCommError(CommHandle handle, std::uint32_t& errors, COMSTAT& status) override;
  bool GetLineErrorCounts(CommHandle handle, LineErrorCounts& counts) override;
  bool GetCommModemStatus(CommHandle handle, std::uint32_t& status) override;
  bool EscapeCommFunction(CommHandle handle, std::uint32_t function) override;
  bool WriteFile(CommHandle handle, const void* buffer, std::uint32_t count, std::uint32_t& written,
                 OVERLAPPED& overlapped) override;
  bool ReadFile(CommHandle handle, void* buffer, std::uint32_t count, std::uint32_t& read,
                OVERLAPPED& overlapped) override;
  bool GetOverlappedResult(CommHandle handle, OVERLAPPED& overlapped, std::uint32_t& transferred,
                           bool wait) override;
  std::uint32_t GetLastError() override;

 private:
  // The caller holds mutex_.
  void Log(std::string line);
  // Blocks the call that logged `line` while it is held.
  void MaybeHold(std::unique_lock<std::mutex>& lock, const std::string& line);
  bool Check(CommHandle handle);
  void Fail(std::uint32_t error);
  bool StartTransfer(const Transfer& script, std::uint32_t count, std::uint32_t& done,
                     EventHandle event);

  struct Pending {
    Transfer script;
    std::uint32_t count = 0;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;

  int fail_create_event_in_ = 0;
  bool fail_open_ = false;
  std::optional<std::uint32_t> refuse_open_while_open_;
  bool fail_waits_ = false;
  bool fail_mask_changes_ = false;
  bool keep_waits_across_close_ = false;
  std::string held_prefix_;
  DCB dcb_;
  bool modem_ok_ = true;
  std::uint32_t modem_status_ = 0;
  std::uint32_t in_queue_ = 0;
  std::deque<std::uint32_t> out_queue_script_;
  std::uint32_t out_queue_ = 0;
  std::uint32_t line_errors_ = 0;
  std::optional<LineErrorCounts> line_error_counts_;
  bool abort_on_line_errors_ = false;
  std::function<bool(const DCB&)> refused_states_;
  bool fail_set_comm_mask_ = false;
  Transfer write_script_;
  Transfer read_script_;
  std::string received_;
  std::string written_;

  std::uint32_t mask_ = 0;
  std::uint64_t mask_epoch_ = 0;
  std::deque<std::uint32_t> events_;
  int waiters_ = 0;

  EventHandle next_event_ = 1;
  CommHandle next_handle_ = 100;
  std::set<EventHandle> open_events_;
  std::set<CommHandle> open_handles_;
  bool used_closed_handle_ = false;
  bool reused_pending_record_ = false;
  int held_ = 0;
  std::uint64_t release_epoch_ = 0;
  std::map<EventHandle, Pending> pending_;
  std::map<std::thread::id, std::uint32_t> last_error_;

  // The threads that called WaitCommEvent and have not ended. Shared with each such thread, which
  // counts itself out as it ends, whether or not the driver is still there.
  struct WaitingThreads {
    std::mutex mutex;
    std::condition_variable ended;
    std::set<std::thread::id> alive;
  };
  std::shared_ptr<WaitingThreads> waiting_threads_ = std::make_shared<WaitingThreads>();
};

}  // namespace nivra::platform::fake
