// The serial driver on the kernel32 comm functions. Every port is opened for overlapped I/O;
// each transfer event carries the system record its transfers use, and each port has one more
// record of its own for the event wait.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/driver_plumbing.hpp"
#include "platform/win32/serial_records.hpp"

namespace nivra::platform {

namespace {

// Owns one kernel object handle.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (*this) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Keeps the calling thread's last error across our own bookkeeping (locks may touch it).
bool Fail(DWORD error) {
  ::SetLastError(error);
  return false;
}

// A transfer event: the event object and the system record of the transfers that signal it.
// While a transfer is in progress the system owns the record: it is neither reset for another
// transfer nor freed until the transfer has been collected.
struct TransferEvent {
  UniqueHandle event;
  ::OVERLAPPED overlapped{};
  bool busy = false;      // a transfer started on the record and has not been collected
  HANDLE file = nullptr;  // the port of that transfer
};

// An open port. The event wait has its own record and event: a wait without a record on a
// handle opened for overlapped I/O may report completion at once. The record and the word the
// system fills in live here, as long as any wait may still be using them.
struct Port {
  UniqueHandle file;
  UniqueHandle wait_event;  // completion of the event wait
  UniqueHandle wake_event;  // a mask change or a close while a wait is pending
  ::OVERLAPPED wait_overlapped{};
  DWORD wait_word = 0;

  std::mutex mutex;
  std::condition_variable idle;
  bool waiting = false;
  bool closing = false;
  // A cancelled wait that the system never completed: its record stays the system's for good.
  bool wait_abandoned = false;
  bool mask_known = false;
  DWORD mask = 0;
};

class Win32SerialDriver final : public SerialDriver {
 public:
  ~Win32SerialDriver() override {
    // Ports the caller left open: end their waits before their records go.
    std::map<CommHandle, std::shared_ptr<Port>> ports = ports_.TakeAll();
    for (auto& [handle, port] : ports) EndWaits(*port);
    // Records the system may still write to stay allocated until the process ends.
    for (auto& [handle, port] : ports) {
      if (port->wait_abandoned) Keep(std::move(port));
    }
  }

  EventHandle CreateEventA() override {
    auto transfer = std::make_unique<TransferEvent>();
    transfer->event.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!transfer->event) return 0;
    transfer->overlapped.hEvent = transfer->event.get();
    const auto key = reinterpret_cast<EventHandle>(transfer.get());
    std::lock_guard lock(mutex_);
    events_.emplace(key, std::move(transfer));
    return key;
  }

  void CloseEvent(EventHandle event) override {
    std::unique_ptr<TransferEvent> transfer;
    {
      std::lock_guard lock(mutex_);
      auto it = events_.find(event);
      if (it == events_.end()) return;
      transfer = std::move(it->second);
      events_.erase(it);
    }
    if (transfer->busy) {
      // The system may still write to the record: end the transfer and let it finish with the
      // record before the record goes. One that a lost device never finishes keeps its record.
      ::CancelIoEx(transfer->file, &transfer->overlapped);
      if (::WaitForSingleObject(transfer->event.get(), kCancelLimitMs) != WAIT_OBJECT_0) {
        Keep(std::shared_ptr<TransferEvent>(std::move(transfer)));
        return;
      }
      DWORD unused = 0;
      ::GetOverlappedResult(transfer->file, &transfer->overlapped, &unused, TRUE);
    }
  }

  CommHandle CreateFileA(const std::string& name) override {
    const std::string path = win32::DevicePath(name);
    if (path.empty()) {
      Fail(ERROR_INVALID_NAME);
      return kInvalidHandle;
    }
    HANDLE file =
        ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kInvalidHandle;
    auto port = std::make_shared<Port>();
    port->file.reset(file);
    port->wait_event.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    port->wake_event.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!port->wait_event || !port->wake_event) {
      const DWORD error = ::GetLastError();
      port.reset();
      Fail(error);
      return kInvalidHandle;
    }
    port->wait_overlapped.hEvent = port->wait_event.get();
    ClearAbortOnError(file);
    const auto handle = reinterpret_cast<CommHandle>(file);
    ports_.Put(handle, std::move(port));
    return handle;
  }

  bool CloseHandle(CommHandle handle) override {
    std::shared_ptr<Port> port = ports_.Take(handle);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    // A waiter still uses the handle to cancel and collect its wait: close after it has left.
    EndWaits(*port);
    const BOOL closed = ::CloseHandle(port->file.release());
    const DWORD error = ::GetLastError();
    if (port->wait_abandoned) Keep(std::move(port));
    port.reset();
    return closed ? true : Fail(error);
  }

  bool SetupComm(CommHandle handle, std::uint32_t in_queue, std::uint32_t out_queue) override {
    return ::SetupComm(Native(handle), in_queue, out_queue) != FALSE;
  }

  bool PurgeComm(CommHandle handle, std::uint32_t flags) override {
    return ::PurgeComm(Native(handle), flags) != FALSE;
  }

  bool FlushFileBuffers(CommHandle handle) override {
    return ::FlushFileBuffers(Native(handle)) != FALSE;
  }

  bool SetCommTimeouts(CommHandle handle, const platform::COMMTIMEOUTS& timeouts) override {
    ::COMMTIMEOUTS system = win32::ToSystem(timeouts);
    return ::SetCommTimeouts(Native(handle), &system) != FALSE;
  }

  bool GetCommState(CommHandle handle, platform::DCB& dcb) override {
    ::DCB system = win32::ToSystem(dcb);
    system.DCBlength = sizeof(::DCB);
    if (!::GetCommState(Native(handle), &system)) return false;
    dcb = win32::FromSystem(system);
    return true;
  }

  bool SetCommState(CommHandle handle, const platform::DCB& dcb) override {
    ::DCB system = win32::ToSystem(dcb);
    return ::SetCommState(Native(handle), &system) != FALSE;
  }

  bool GetCommMask(CommHandle handle, std::uint32_t& mask) override {
    DWORD system = 0;
    if (!::GetCommMask(Native(handle), &system)) return false;
    mask = system;
    return true;
  }

  bool SetCommMask(CommHandle handle, std::uint32_t mask) override {
    const BOOL set = ::SetCommMask(Native(handle), mask);
    const DWORD error = ::GetLastError();
    if (auto port = FindPort(handle)) {
      // A pending wait ends with an empty word. The system does that on its own when the mask
      // changes; we wake the waiter as well, and also when the call fails: a port whose adapter
      // was pulled refuses the new mask, and its waiter must not outlive the caller's attempt.
      std::lock_guard lock(port->mutex);
      if (set) {
        port->mask_known = true;
        port->mask = mask;
      }
      if (port->waiting) ::SetEvent(port->wake_event.get());
    }
    return set ? true : Fail(error);
  }

  bool WaitCommEvent(CommHandle handle, std::uint32_t& event_word) override {
    event_word = 0;
    auto port = FindPort(handle);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    {
      std::lock_guard lock(port->mutex);
      if (port->closing) return Fail(ERROR_INVALID_HANDLE);
      // The record of a wait the system never gave back cannot serve another one.
      if (port->wait_abandoned) return Fail(ERROR_OPERATION_ABORTED);
      // Only one wait at a time: there is one record for it.
      if (port->waiting) return Fail(ERROR_BUSY);
      // An empty mask has nothing to wait for; waiting on it could block for good.
      if (port->mask_known && port->mask == 0) return Fail(ERROR_INVALID_PARAMETER);
      port->waiting = true;
      ::ResetEvent(port->wake_event.get());
    }
    DWORD error = ERROR_SUCCESS;
    const bool waited = Wait(*port, event_word, error);
    {
      std::lock_guard lock(port->mutex);
      port->waiting = false;
    }
    port->idle.notify_all();
    return waited ? true : Fail(error);
  }

  bool ClearCommError(CommHandle handle, std::uint32_t& errors,
                      platform::COMSTAT& status) override {
    DWORD system_errors = 0;
    ::COMSTAT system_status{};
    if (!::ClearCommError(Native(handle), &system_errors, &system_status)) return false;
    errors = system_errors;
    status = win32::FromSystem(system_status);
    return true;
  }

  bool GetCommModemStatus(CommHandle handle, std::uint32_t& status) override {
    DWORD system = 0;
    if (!::GetCommModemStatus(Native(handle), &system)) return false;
    status = system;
    return true;
  }

  bool EscapeCommFunction(CommHandle handle, std::uint32_t function) override {
    return ::EscapeCommFunction(Native(handle), function) != FALSE;
  }

  // A transfer that completes at once gives its count (the system's own: a write time-out
  // completes successfully with fewer bytes than asked, and the caller must see that).
  bool WriteFile(CommHandle handle, const void* buffer, std::uint32_t count, std::uint32_t& written,
                 platform::OVERLAPPED& overlapped) override {
    DWORD error = ERROR_SUCCESS;
    TransferEvent* transfer = Claim(overlapped, Native(handle), error);
    if (transfer == nullptr) return Fail(error);
    DWORD done = 0;
    const BOOL ok = ::WriteFile(Native(handle), buffer, count, &done, &transfer->overlapped);
    return Started(*transfer, ok, done, written);
  }

  bool ReadFile(CommHandle handle, void* buffer, std::uint32_t count, std::uint32_t& read,
                platform::OVERLAPPED& overlapped) override {
    DWORD error = ERROR_SUCCESS;
    TransferEvent* transfer = Claim(overlapped, Native(handle), error);
    if (transfer == nullptr) return Fail(error);
    DWORD done = 0;
    const BOOL ok = ::ReadFile(Native(handle), buffer, count, &done, &transfer->overlapped);
    return Started(*transfer, ok, done, read);
  }

  bool GetOverlappedResult(CommHandle handle, platform::OVERLAPPED& overlapped,
                           std::uint32_t& transferred, bool wait) override {
    TransferEvent* transfer = FindTransfer(overlapped.hEvent);
    if (transfer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    const BOOL ok =
        ::GetOverlappedResult(Native(handle), &transfer->overlapped, &done, wait ? TRUE : FALSE);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    // The count is the system's also when the transfer failed part-way.
    transferred = done;
    if (ok || error != ERROR_IO_INCOMPLETE) Collected(*transfer);
    return ok ? true : Fail(error);
  }

  std::uint32_t GetLastError() override { return ::GetLastError(); }

 private:
  static HANDLE Native(CommHandle handle) { return reinterpret_cast<HANDLE>(handle); }

  std::shared_ptr<Port> FindPort(CommHandle handle) {
    return ports_.Find(handle);
  }

  TransferEvent* FindTransfer(EventHandle event) {
    std::lock_guard lock(mutex_);
    auto it = events_.find(event);
    return it == events_.end() ? nullptr : it->second.get();
  }

  // The transfer behind our record, made ready for a new transfer on `file`. Null with
  // ERROR_INVALID_PARAMETER when the driver does not know the record, and with ERROR_BUSY while
  // an earlier transfer on it has not been collected: resetting it then would hand the system a
  // record it is still filling in.
  TransferEvent* Claim(const platform::OVERLAPPED& overlapped, HANDLE file, DWORD& error) {
    std::lock_guard lock(mutex_);
    auto it = events_.find(overlapped.hEvent);
    if (it == events_.end()) {
      error = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    TransferEvent& transfer = *it->second;
    if (transfer.busy) {
      error = ERROR_BUSY;
      return nullptr;
    }
    transfer.busy = true;
    transfer.file = file;
    transfer.overlapped.Internal = 0;
    transfer.overlapped.InternalHigh = 0;
    transfer.overlapped.Offset = overlapped.Offset;
    transfer.overlapped.OffsetHigh = overlapped.OffsetHigh;
    return &transfer;
  }

  // After ReadFile or WriteFile: a transfer that did not go pending is over.
  bool Started(TransferEvent& transfer, BOOL ok, DWORD done, std::uint32_t& count) {
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (ok) count = done;
    if (error != ERROR_IO_PENDING) Collected(transfer);
    return ok ? true : Fail(error);
  }

  void Collected(TransferEvent& transfer) {
    std::lock_guard lock(mutex_);
    transfer.busy = false;
  }

  // A port left with fAbortOnError by the program that used it before would fail every call,
  // the event wait included, after one framing or parity error until the error is cleared.
  static void ClearAbortOnError(HANDLE file) {
    ::DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (::GetCommState(file, &dcb) && dcb.fAbortOnError) {
      dcb.fAbortOnError = FALSE;
      ::SetCommState(file, &dcb);
    }
  }

  // Wakes a pending wait of the port and returns once no wait uses it any more.
  static void EndWaits(Port& port) {
    std::unique_lock lock(port.mutex);
    port.closing = true;
    if (port.waiting) ::SetEvent(port.wake_event.get());
    port.idle.wait(lock, [&port] { return !port.waiting; });
  }

  // One event wait on the port's own record. True with the word on completion, true with an
  // empty word when the mask changed, false with `error` when the wait failed or the port is
  // being closed.
  static bool Wait(Port& port, std::uint32_t& event_word, DWORD& error) {
    HANDLE file = port.file.get();
    port.wait_word = 0;
    port.wait_overlapped.Internal = 0;
    port.wait_overlapped.InternalHigh = 0;
    port.wait_overlapped.Offset = 0;
    port.wait_overlapped.OffsetHigh = 0;
    if (::WaitCommEvent(file, &port.wait_word, &port.wait_overlapped)) {
      event_word = port.wait_word;
      return true;
    }
    error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return false;

    HANDLE events[2] = {port.wait_event.get(), port.wake_event.get()};
    const DWORD signalled = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
    const bool woken = signalled != WAIT_OBJECT_0;
    // Woken by a mask change or a close: cancel, and collect the wait all the same, since the
    // system may write to the record until the wait has completed.
    if (woken) {
      ::CancelIoEx(file, &port.wait_overlapped);
      // A driver that has lost its device may never complete the cancelled wait. Collecting it
      // would then block this thread, and with it every Close, for good: after a bounded time
      // the record is left to the system and the wait fails.
      if (::WaitForSingleObject(port.wait_event.get(), kCancelLimitMs) != WAIT_OBJECT_0) {
        std::lock_guard lock(port.mutex);
        port.wait_abandoned = true;
        error = ERROR_OPERATION_ABORTED;
        return false;
      }
    }
    DWORD unused = 0;
    const BOOL completed = ::GetOverlappedResult(file, &port.wait_overlapped, &unused, TRUE);
    error = completed ? ERROR_SUCCESS : ::GetLastError();
    if (!woken) {
      if (!completed) return false;
      event_word = port.wait_word;
      return true;
    }
    bool closing = false;
    {
      std::lock_guard lock(port.mutex);
      closing = port.closing;
    }
    if (closing) {
      error = ERROR_OPERATION_ABORTED;
      return false;
    }
    return true;  // the mask changed: an empty word, as the system reports it
  }

  // Keeps a port or transfer whose record the system still owns for the rest of the process,
  // beyond this driver's own life.
  static void Keep(std::shared_ptr<void> record) {
    static std::mutex mutex;
    static std::vector<std::shared_ptr<void>> kept;
    std::lock_guard lock(mutex);
    kept.push_back(std::move(record));
  }

  static constexpr DWORD kCancelLimitMs = 5000;

  std::mutex mutex_;  // guards the events
  std::map<EventHandle, std::unique_ptr<TransferEvent>> events_;
  HandleTable<Port> ports_;  // by the system's handle
};

}  // namespace

std::unique_ptr<SerialDriver> MakeSerialDriver(DeviceResolver resolver) {
  // Windows opens "COM<n>" by its own name: the resolver is for the ports in front of it.
  static_cast<void>(resolver);
  return std::make_unique<Win32SerialDriver>();
}

bool SerialDevicesHavePaths() { return false; }

}  // namespace nivra::platform
