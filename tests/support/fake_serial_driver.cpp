#include "support/fake_serial_driver.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/thread_end.hpp"

namespace nivra::platform::fake {

namespace {

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

const char* EscapeName(std::uint32_t function) {
  switch (function) {
    case SETXOFF:
      return "SETXOFF";
    case SETXON:
      return "SETXON";
    case SETRTS:
      return "SETRTS";
    case CLRRTS:
      return "CLRRTS";
    case SETDTR:
      return "SETDTR";
    case CLRDTR:
      return "CLRDTR";
    case SETBREAK:
      return "SETBREAK";
    case CLRBREAK:
      return "CLRBREAK";
    default:
      return "?";
  }
}


}  // namespace

FakeSerialDriver::FakeSerialDriver() { dcb_.DCBlength = sizeof(DCB); }

// ---- script -------------------------------------------------------------------------------

void FakeSerialDriver::FailCreateEvent(int nth) {
  std::lock_guard lock(mutex_);
  fail_create_event_in_ = nth;
}
void FakeSerialDriver::FailOpen(bool fail) {
  std::lock_guard lock(mutex_);
  fail_open_ = fail;
}
void FakeSerialDriver::RefuseOpenWhileOpen(std::optional<std::uint32_t> error) {
  std::lock_guard lock(mutex_);
  refuse_open_while_open_ = error;
}
void FakeSerialDriver::SetDcb(const DCB& dcb) {
  std::lock_guard lock(mutex_);
  dcb_ = dcb;
}
void FakeSerialDriver::SetModemStatus(bool succeeds, std::uint32_t status) {
  std::lock_guard lock(mutex_);
  modem_ok_ = succeeds;
  modem_status_ = status;
}
void FakeSerialDriver::SetInQueue(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  in_queue_ = count;
}
void FakeSerialDriver::SetOutQueue(std::deque<std::uint32_t> script, std::uint32_t then) {
  std::lock_guard lock(mutex_);
  out_queue_script_ = std::move(script);
  out_queue_ = then;
}
void FakeSerialDriver::SetLineErrors(std::uint32_t errors) {
  std::lock_guard lock(mutex_);
  line_errors_ = errors;
  changed_.notify_all();
}
void FakeSerialDriver::SetLineErrorCounts(std::optional<LineErrorCounts> totals) {
  std::lock_guard lock(mutex_);
  line_error_counts_ = totals;
}
void FakeSerialDriver::AbortOnLineErrors(bool abort) {
  std::lock_guard lock(mutex_);
  abort_on_line_errors_ = abort;
  changed_.notify_all();
}
void FakeSerialDriver::RefuseStates(std::function<bool(const DCB&)> refused) {
  std::lock_guard lock(mutex_);
  refused_states_ = std::move(refused);
}
void FakeSerialDriver::FailSetCommMask(bool fail) {
  std::lock_guard lock(mutex_);
  fail_set_comm_mask_ = fail;
}
void FakeSerialDriver::ScriptWrite(Transfer transfer) {
  std::lock_guard lock(mutex_);
  write_script_ = transfer;
}
void FakeSerialDriver::ScriptRead(Transfer transfer) {
  std::lock_guard lock(mutex_);
  read_script_ = transfer;
}
void FakeSerialDriver::SetReceived(std::string bytes) {
  std::lock_guard lock(mutex_);
  received_ = std::move(bytes);
}
void FakeSerialDriver::FailWaits(bool fail) {
  std::lock_guard lock(mutex_);
  fail_waits_ = fail;
  changed_.notify_all();
}
void FakeSerialDriver::PushEvent(std::uint32_t word) {
  std::lock_guard lock(mutex_);
  events_.push_back(word);
  changed_.notify_all();
}

void FakeSerialDriver::FailMaskChanges(bool fail) {
  std::lock_guard lock(mutex_);
  fail_mask_changes_ = fail;
}
void FakeSerialDriver::KeepWaitsAcrossClose(bool keep) {
  std::lock_guard lock(mutex_);
  keep_waits_across_close_ = keep;
}
void FakeSerialDriver::HoldCalls(std::string prefix) {
  std::lock_guard lock(mutex_);
  held_prefix_ = std::move(prefix);
}
void FakeSerialDriver::ReleaseCalls() {
  std::lock_guard lock(mutex_);
  held_prefix_.clear();
  changed_.notify_all();
}
void FakeSerialDriver::ReleaseHeld() {
  std::lock_guard lock(mutex_);
  ++release_epoch_;
  changed_.notify_all();
}

// ---- what happened ------------------------------------------------------------------------

std::vector<std::string> FakeSerialDriver::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::string> FakeSerialDriver::CallsWithoutWaits() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(result),
               [](const std::string& call) { return call.rfind("WaitCommEvent", 0) != 0; });
  return result;
}
int FakeSerialDriver::Count(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
    return std::string_view(c).substr(0, prefix.size()) == prefix;
  }));
}
void FakeSerialDriver::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}
bool FakeSerialDriver::WaitForCalls(std::string_view prefix, int count,
                                    std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
             return std::string_view(c).substr(0, prefix.size()) == prefix;
           }) >= count;
  });
}
bool FakeSerialDriver::WaitForWaiters(int threads, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiters_ >= threads; });
}
bool FakeSerialDriver::WaitForNoWaiters(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiters_ == 0; });
}
bool FakeSerialDriver::WaitForWaitingThreadsToEnd(std::chrono::milliseconds limit) const {
  std::unique_lock lock(waiting_threads_->mutex);
  return waiting_threads_->ended.wait_for(lock, limit,
                                          [&] { return waiting_threads_->alive.empty(); });
}
int FakeSerialDriver::Waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}
std::string FakeSerialDriver::Written() const {
  std::lock_guard lock(mutex_);
  return written_;
}
DCB FakeSerialDriver::Dcb() const {
  std::lock_guard lock(mutex_);
  return dcb_;
}
std::uint32_t FakeSerialDriver::Mask() const {
  std::lock_guard lock(mutex_);
  return mask_;
}
int FakeSerialDriver::OpenEvents() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_events_.size());
}
int FakeSerialDriver::OpenHandles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_handles_.size());
}
bool FakeSerialDriver::UsedClosedHandle() const {
  std::lock_guard lock(mutex_);
  return used_closed_handle_;
}
bool FakeSerialDriver::WaitForHeld(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
}
bool FakeSerialDriver::ReusedPendingRecord() const {
  std::lock_guard lock(mutex_);
  return reused_pending_record_;
}

// ---- helpers ------------------------------------------------------------------------------

void FakeSerialDriver::Log(std::string line) {
  calls_.push_back(std::move(line));
  changed_.notify_all();
}

void FakeSerialDriver::MaybeHold(std::unique_lock<std::mutex>& lock, const std::string& line) {
  const auto held = [&] { return !held_prefix_.empty() && line.rfind(held_prefix_, 0) == 0; };
  changed_.wait(lock, [&] { return !held(); });
}

bool FakeSerialDriver::Check(CommHandle handle) {
  if (open_handles_.count(handle) != 0) return true;
  used_closed_handle_ = true;
  Fail(6);  // ERROR_INVALID_HANDLE
  return false;
}

void FakeSerialDriver::Fail(std::uint32_t error) {
  last_error_[std::this_thread::get_id()] = error;
}

bool FakeSerialDriver::StartTransfer(const Transfer& script, std::uint32_t count,
                                     std::uint32_t& done, EventHandle event) {
  // The system would reset a record that it is still filling in: never allowed.
  if (pending_.count(event) != 0) reused_pending_record_ = true;
  switch (script.outcome) {
    case Outcome::kAtOnce:
      done = script.delivered < 0
                 ? count
                 : std::min<std::uint32_t>(count, static_cast<std::uint32_t>(script.delivered));
      return true;
    case Outcome::kFails:
      done = 0;
      line_errors_ |= script.line_errors;
      Fail(script.error);
      return false;
    case Outcome::kPending:
      done = 0;
      pending_[event] = Pending{
          script, script.delivered < 0 ? count
                                       : std::min<std::uint32_t>(
                                             count, static_cast<std::uint32_t>(script.delivered))};
      Fail(ERROR_IO_PENDING);
      return false;
  }
  return false;
}

// ---- SerialDriver -------------------------------------------------------------------------

EventHandle FakeSerialDriver::CreateEventA() {
  std::lock_guard lock(mutex_);
  Log("CreateEventA()");
  if (fail_create_event_in_ > 0 && --fail_create_event_in_ == 0) {
    Fail(8);  // ERROR_NOT_ENOUGH_MEMORY
    return 0;
  }
  const EventHandle event = next_event_++;
  open_events_.insert(event);
  return event;
}

void FakeSerialDriver::CloseEvent(EventHandle event) {
  std::lock_guard lock(mutex_);
  Log("CloseEvent(" + std::to_string(event) + ")");
  if (open_events_.erase(event) == 0) used_closed_handle_ = true;
}

CommHandle FakeSerialDriver::CreateFileA(const std::string& name) {
  std::lock_guard lock(mutex_);
  Log("CreateFileA(" + name + ")");
  if (fail_open_) {
    Fail(2);  // ERROR_FILE_NOT_FOUND
    return kInvalidHandle;
  }
  if (refuse_open_while_open_ && !open_handles_.empty()) {
    Fail(*refuse_open_while_open_);
    return kInvalidHandle;
  }
  const CommHandle handle = next_handle_++;
  open_handles_.insert(handle);
  mask_ = 0;
  return handle;
}

bool FakeSerialDriver::CloseHandle(CommHandle handle) {
  std::lock_guard lock(mutex_);
  Log("CloseHandle(" + std::to_string(handle) + ")");
  if (!Check(handle)) return false;
  open_handles_.erase(handle);
  changed_.notify_all();  // a pending wait on the handle ends
  return true;
}

bool FakeSerialDriver::SetupComm(CommHandle handle, std::uint32_t in_queue,
                                 std::uint32_t out_queue) {
  std::lock_guard lock(mutex_);
  Log("SetupComm(" + std::to_string(handle) + "," + std::to_string(in_queue) + "," +
      std::to_string(out_queue) + ")");
  return Check(handle);
}

bool FakeSerialDriver::PurgeComm(CommHandle handle, std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  Log("PurgeComm(" + std::to_string(handle) + "," + Hex(flags) + ")");
  return Check(handle);
}

bool FakeSerialDriver::FlushFileBuffers(CommHandle handle) {
  std::lock_guard lock(mutex_);
  Log("FlushFileBuffers(" + std::to_string(handle) + ")");
  return Check(handle);
}

bool FakeSerialDriver::SetCommTimeouts(CommHandle handle, const COMMTIMEOUTS& t) {
  std::lock_guard lock(mutex_);
  Log("SetCommTimeouts(" + std::to_string(handle) + "," + std::to_string(t.ReadIntervalTimeout) +
      "," + std::to_string(t.ReadTotalTimeoutMultiplier) + "," +
      std::to_string(t.ReadTotalTimeoutConstant) + "," +
      std::to_string(t.WriteTotalTimeoutMultiplier) + "," +
      std::to_string(t.WriteTotalTimeoutConstant) + ")");
  return Check(handle);
}

bool FakeSerialDriver::GetCommState(CommHandle handle, DCB& dcb) {
  std::lock_guard lock(mutex_);
  Log("GetCommState(" + std::to_string(handle) + ")");
  if (!Check(handle)) return false;
  dcb = dcb_;
  return true;
}

bool FakeSerialDriver::SetCommState(CommHandle handle, const DCB& d) {
  std::lock_guard lock(mutex_);
  Log("SetCommState(" + std::to_string(handle) + ",baud=" + std::to_string(d.BaudRate) +
      ",flags=" + Hex(d.Flags) + ",xonlim=" + std::to_string(d.XonLim) +
      ",xofflim=" + std::to_string(d.XoffLim) + ",size=" + std::to_string(d.ByteSize) +
      ",parity=" + std::to_string(d.Parity) + ",stop=" + std::to_string(d.StopBits) +
      ",xon=" + std::to_string(d.XonChar) + ",xoff=" + std::to_string(d.XoffChar) + ")");
  if (!Check(handle)) return false;
  if (refused_states_ && refused_states_(d)) {
    Fail(87);  // ERROR_INVALID_PARAMETER; the port keeps its previous settings
    return false;
  }
  dcb_ = d;
  return true;
}

bool FakeSerialDriver::GetCommMask(CommHandle handle, std::uint32_t& mask) {
  std::lock_guard lock(mutex_);
  Log("GetCommMask(" + std::to_string(handle) + ")");
  if (!Check(handle)) return false;
  mask = mask_;
  return true;
}

bool FakeSerialDriver::SetCommMask(CommHandle handle, std::uint32_t mask) {
  std::unique_lock lock(mutex_);
  const std::string line = "SetCommMask(" + std::to_string(handle) + "," + Hex(mask) + ")";
  Log(line);
  MaybeHold(lock, line);
  if (!Check(handle)) return false;
  if (fail_mask_changes_) {
    // An adapter that was unplugged: the call fails and a pending wait is left alone.
    Fail(22);  // ERROR_BAD_COMMAND
    return false;
  }
  ++mask_epoch_;  // every pending wait returns with an empty word, whatever the call's result
  if (fail_set_comm_mask_) {
    Fail(31);  // ERROR_GEN_FAILURE
    return false;
  }
  mask_ = mask;
  return true;
}

bool FakeSerialDriver::WaitCommEvent(CommHandle handle, std::uint32_t& event_word) {
  {
    std::lock_guard threads(waiting_threads_->mutex);
    if (waiting_threads_->alive.insert(std::this_thread::get_id()).second) {
      // Takes the thread out of the list of waiting threads as it ends.
      test::WhenThisThreadEnds([threads = waiting_threads_, id = std::this_thread::get_id()] {
        std::lock_guard lock(threads->mutex);
        threads->alive.erase(id);
        threads->ended.notify_all();
      });
    }
  }
  std::unique_lock lock(mutex_);
  Log("WaitCommEvent(" + std::to_string(handle) + ")");
  if (!Check(handle)) return false;
  // As on the system: with nothing to wait for the wait fails at once.
  if (fail_waits_ || mask_ == 0) {
    Fail(87);  // ERROR_INVALID_PARAMETER
    return false;
  }
  const auto aborted = [this] { return abort_on_line_errors_ && line_errors_ != 0; };
  if (aborted()) {
    Fail(995);  // ERROR_OPERATION_ABORTED
    return false;
  }
  const std::uint64_t epoch = mask_epoch_;
  ++waiters_;
  changed_.notify_all();
  const auto closed = [&] { return !keep_waits_across_close_ && open_handles_.count(handle) == 0; };
  changed_.wait(lock, [&] {
    return !events_.empty() || mask_epoch_ != epoch || fail_waits_ || aborted() || closed();
  });
  --waiters_;
  changed_.notify_all();
  if (closed()) {
    Fail(995);  // ERROR_OPERATION_ABORTED
    return false;
  }
  if (mask_epoch_ != epoch) {
    event_word = 0;
    return true;
  }
  if (fail_waits_) {
    Fail(87);
    return false;
  }
  if (aborted()) {
    Fail(995);
    return false;
  }
  event_word = events_.front();
  events_.pop_front();
  return true;
}

bool FakeSerialDriver::ClearCommError(CommHandle handle, std::uint32_t& errors, COMSTAT& status) {
  std::lock_guard lock(mutex_);
  Log("ClearCommError(" + std::to_string(handle) + ")");
  if (!Check(handle)) return false;
  errors = line_errors_;
  line_errors_ = 0;
  status = COMSTAT{};
  status.cbInQue = in_queue_;
  if (!out_queue_script_.empty()) {
    status.cbOutQue = out_queue_script_.front();
    out_queue_script_.pop_front();
  } else {
    status.cbOutQue = out_queue_;
  }
  return true;
}

bool FakeSerialDriver::GetLineErrorCounts(CommHandle handle, LineErrorCounts& counts) {
  std::lock_guard lock(mutex_);
  Log("GetLineErrorCounts(" + std::to_string(handle) + ")");
  if (!Check(handle)) return false;
  if (!line_error_counts_) {
    Fail(1);  // ERROR_INVALID_FUNCTION
    return false;
  }
  counts = *line_error_counts_;
  return true;
}

bool FakeSerialDriver::GetCommModemStatus(CommHandle handle, std::uint32_t& status) {
  std::lock_guard lock(mutex_);
  Log("GetCommModemStatus(" + std::to_string(handle) + ")");
  if (!Check(handle)) return false;
  if (!modem_ok_) {
    Fail(1);  // ERROR_INVALID_FUNCTION
    return false;
  }
  status = modem_status_;
  return true;
}

bool FakeSerialDriver::EscapeCommFunction(CommHandle handle, std::uint32_t function) {
  std::unique_lock lock(mutex_);
  const std::string line =
      "EscapeCommFunction(" + std::to_string(handle) + "," + EscapeName(function) + ")";
  Log(line);
  MaybeHold(lock, line);
  return Check(handle);
}

bool FakeSerialDriver::WriteFile(CommHandle handle, const void* buffer, std::uint32_t count,
                                 std::uint32_t& written, OVERLAPPED& overlapped) {
  std::lock_guard lock(mutex_);
  Log("WriteFile(" + std::to_string(handle) + "," + std::to_string(count) + ")");
  if (!Check(handle)) return false;
  if (write_script_.outcome != Outcome::kFails) {
    const std::uint32_t through =
        write_script_.delivered < 0
            ? count
            : std::min<std::uint32_t>(count, static_cast<std::uint32_t>(write_script_.delivered));
    written_.append(static_cast<const char*>(buffer), through);
  }
  return StartTransfer(write_script_, count, written, overlapped.hEvent);
}

bool FakeSerialDriver::ReadFile(CommHandle handle, void* buffer, std::uint32_t count,
                                std::uint32_t& read, OVERLAPPED& overlapped) {
  std::lock_guard lock(mutex_);
  Log("ReadFile(" + std::to_string(handle) + "," + std::to_string(count) + ")");
  if (!Check(handle)) return false;
  std::uint32_t available = 0;
  if (read_script_.outcome != Outcome::kFails && !read_script_.wait_fails) {
    available = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(received_.size()));
    std::memcpy(buffer, received_.data(), available);
    received_.erase(0, available);
  }
  return StartTransfer(read_script_, available, read, overlapped.hEvent);
}

bool FakeSerialDriver::GetOverlappedResult(CommHandle handle, OVERLAPPED& overlapped,
                                           std::uint32_t& transferred, bool wait) {
  std::unique_lock lock(mutex_);
  Log("GetOverlappedResult(" + std::to_string(handle) + ",wait=" + (wait ? "1" : "0") + ")");
  if (!Check(handle)) return false;
  auto found = pending_.find(overlapped.hEvent);
  if (found == pending_.end()) {
    Fail(87);
    return false;
  }
  if (wait && found->second.script.hold) {
    const std::uint64_t epoch = release_epoch_;
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return release_epoch_ != epoch; });
    --held_;
    found = pending_.find(overlapped.hEvent);
    if (found == pending_.end()) {
      Fail(87);
      return false;
    }
    found->second.script.hold = false;
  }
  Pending& pending = found->second;
  if (pending.script.incomplete > 0) {
    --pending.script.incomplete;
    Fail(ERROR_IO_INCOMPLETE);
    return false;
  }
  const Pending done = pending;
  pending_.erase(found);
  if (done.script.wait_fails) {
    // The system gives the count also for a transfer that failed part-way.
    transferred = done.script.delivered < 0 ? 0 : done.count;
    line_errors_ |= done.script.line_errors;
    Fail(done.script.error);
    return false;
  }
  transferred = done.count;
  return true;
}

std::uint32_t FakeSerialDriver::GetLastError() {
  std::lock_guard lock(mutex_);
  auto found = last_error_.find(std::this_thread::get_id());
  return found == last_error_.end() ? 0 : found->second;
}

}  // namespace nivra::platform::fake
