#include "comm/comm.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "comm/comm_watch.hpp"

namespace nivra {

using namespace platform;

namespace {

constexpr std::uint32_t kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr std::uint32_t kFlowControlKeep = 0xFEC0C003u;  // fBinary, fParity, fAbortOnError...
constexpr std::uint32_t kEventBits = 0x03FFu;            // EV_RXCHAR .. EV_PERR
constexpr char kXonChar = 17;                            // DC1
constexpr char kXoffChar = 19;                           // DC3

// Close re-issues the empty event mask this often while it waits for the watcher: a wait that
// began just after the first change would otherwise not see it on every driver.
constexpr std::chrono::milliseconds kWatchEndPoll{100};

}  // namespace

const TBaudEntry BaudTable[14] = {
    {110, "   110bps"},    {300, "   300bps"},   {600, "   600bps"},   {1200, "  1200bps"},
    {2400, "  2400bps"},   {4800, "  4800bps"},  {9600, "  9600bps"},  {14400, " 14400bps"},
    {19200, " 19200bps"},  {38400, " 38400bps"}, {57600, " 57600bps"}, {115200, "115200bps"},
    {256000, "256000bps"}, {-1, "ﾕｰｻﾞｰ定義"},
};

ECommOpenError::ECommOpenError(std::int32_t code)
    : ECommError("オープンエラー ErrorCode = " + std::to_string(code)), ErrorCode(code) {}

ECommOpenError::ECommOpenError(std::int32_t code, std::string device, std::uint32_t system_error)
    : ECommOpenError(code) {
  Device = std::move(device);
  SystemError = system_error;
}

ECommReadWriteError::ECommReadWriteError(std::int32_t code)
    : ECommError("入出力エラー ErrorCode = " + std::to_string(code)), ErrorCode(code) {}

TComm::TComm(SerialDriver& driver, ErrorReporter report_error)
    : FDriver(driver), FReportError(std::move(report_error)) {
  FDCB.DCBlength = sizeof(DCB);
}

TComm::~TComm() {
  Close();
  JoinRetiredWatchers();
  // Only a watcher of this very thread can be left (the component destroyed from inside its own
  // handler); its destructor lets it run out detached.
}

// ---- settings -----------------------------------------------------------------------------

template <class Change>
void TComm::ChangeDcb(Change change) {
  // The driver's current state first, so the fields that no setter owns keep what it reports.
  std::lock_guard lock(FDcbLock);
  FDriver.GetCommState(FHandle, FDCB);
  change(FDCB);
  FDriver.SetCommState(FHandle, FDCB);
}

void TComm::ApplyBaudRate() {
  const std::int32_t rate = FBaudRate == -1 ? FBaudRateUserDefined : FBaudRate;
  ChangeDcb([rate](DCB& dcb) { dcb.BaudRate = static_cast<std::uint32_t>(rate); });
}

void TComm::ApplyByteSize() {
  const auto size = static_cast<std::uint8_t>(FByteSize + 4);
  ChangeDcb([size](DCB& dcb) { dcb.ByteSize = size; });
}

void TComm::ApplyParityBits() {
  const auto parity = static_cast<std::uint8_t>(FParityBits);
  ChangeDcb([parity](DCB& dcb) { dcb.Parity = parity; });
}

void TComm::ApplyStopBits() {
  const auto stop = static_cast<std::uint8_t>(FStopBits);
  ChangeDcb([stop](DCB& dcb) { dcb.StopBits = stop; });
}

void TComm::ApplyFlowControls() {
  const TCommFlowControls set = FFlowControls;
  ChangeDcb([set](DCB& dcb) {
    std::uint32_t flags = dcb.Flags & kFlowControlKeep;
    if (set.Contains(cfcRtsCts)) {
      flags |= kDcbOutxCtsFlow | (RTS_CONTROL_HANDSHAKE << kDcbRtsControlShift);
    } else {
      flags |= RTS_CONTROL_ENABLE << kDcbRtsControlShift;
    }
    if (set.Contains(cfcDtrDsr)) {
      flags |= kDcbOutxDsrFlow | (DTR_CONTROL_HANDSHAKE << kDcbDtrControlShift);
    } else {
      flags |= DTR_CONTROL_ENABLE << kDcbDtrControlShift;
    }
    if (set.Contains(cfcXonXoff)) flags |= kDcbOutX | kDcbInX;
    dcb.XonChar = kXonChar;
    dcb.XoffChar = kXoffChar;
    dcb.Flags = flags | kDcbBinary | kDcbParity;
  });
}

void TComm::ApplyReceiveNotifySize() {
  // Computed in 16 bits: a notify size above the queue size wraps.
  const auto limit = static_cast<std::uint16_t>(static_cast<std::uint32_t>(FInQueueSize) -
                                                static_cast<std::uint32_t>(FReceiveNotifySize));
  ChangeDcb([limit](DCB& dcb) { dcb.XoffLim = limit; });
}

void TComm::ApplySendNotifySize() {
  const auto limit = static_cast<std::uint16_t>(static_cast<std::uint32_t>(FSendNotifySize));
  ChangeDcb([limit](DCB& dcb) { dcb.XonLim = limit; });
}

void TComm::ApplyEventMask() {
  // Exactly the events of the set: the watcher adds EV_RXCHAR itself when it starts.
  FDriver.SetCommMask(FHandle, FEventMask.Bits() & kEventBits);
}

#define NIVRA_COMM_SETTER(Name, Type, Field) \
  void TComm::Set##Name(Type value) {        \
    Field = value;                           \
    std::shared_lock port(FPortLock);        \
    if (FHandle < 0) return;                 \
    Apply##Name();                           \
  }

NIVRA_COMM_SETTER(BaudRate, std::int32_t, FBaudRate)
NIVRA_COMM_SETTER(ByteSize, TCommByteSize, FByteSize)
NIVRA_COMM_SETTER(ParityBits, TCommParityBits, FParityBits)
NIVRA_COMM_SETTER(StopBits, TCommStopBits, FStopBits)
NIVRA_COMM_SETTER(FlowControls, TCommFlowControls, FFlowControls)
NIVRA_COMM_SETTER(ReceiveNotifySize, std::int32_t, FReceiveNotifySize)
NIVRA_COMM_SETTER(SendNotifySize, std::int32_t, FSendNotifySize)
NIVRA_COMM_SETTER(EventMask, TCommEventMask, FEventMask)
#undef NIVRA_COMM_SETTER

bool TComm::DsrState() {
  std::shared_lock port(FPortLock);
  if (FHandle < 0) return false;
  std::uint32_t status = 0;
  // A port that cannot report its modem lines counts as DSR off.
  if (!FDriver.GetCommModemStatus(FHandle, status)) return false;
  return (status & MS_DSR_ON) != 0;
}

TCommNotifyEvent TComm::OnCommEvent() const {
  std::lock_guard lock(FStateLock);
  return FOnCommEvent;
}
void TComm::SetOnCommEvent(TCommNotifyEvent handler) {
  std::lock_guard lock(FStateLock);
  FOnCommEvent = std::move(handler);
}
TCommNotifyRxTxEvent TComm::OnCommReceive() const {
  std::lock_guard lock(FStateLock);
  return FOnCommReceive;
}
void TComm::SetOnCommReceive(TCommNotifyRxTxEvent handler) {
  std::lock_guard lock(FStateLock);
  FOnCommReceive = std::move(handler);
}
TCommNotifyRxTxEvent TComm::OnCommTransmit() const {
  std::lock_guard lock(FStateLock);
  return FOnCommTransmit;
}
void TComm::SetOnCommTransmit(TCommNotifyRxTxEvent handler) {
  std::lock_guard lock(FStateLock);
  FOnCommTransmit = std::move(handler);
}

bool TComm::IsOpen() const {
  std::shared_lock port(FPortLock);
  return FHandle >= 0;
}

// ---- open and close -----------------------------------------------------------------------

void TComm::Open() {
  // A watcher that a handler's Close left behind is gone before a new one starts.
  JoinRetiredWatchers();

  std::unique_lock port(FPortLock);
  if (FHandle >= 0) return;

  FReadOverlapped = OVERLAPPED{};
  FReadOverlapped.hEvent = FDriver.CreateEventA();
  if (FReadOverlapped.hEvent == 0) throw ECommOpenError(-2);

  FWriteOverlapped = OVERLAPPED{};
  FWriteOverlapped.hEvent = FDriver.CreateEventA();
  auto close_events = [this] {
    if (FReadOverlapped.hEvent != 0) FDriver.CloseEvent(FReadOverlapped.hEvent);
    if (FWriteOverlapped.hEvent != 0) FDriver.CloseEvent(FWriteOverlapped.hEvent);
    FReadOverlapped.hEvent = 0;
    FWriteOverlapped.hEvent = 0;
  };
  if (FWriteOverlapped.hEvent == 0) {
    close_events();
    throw ECommOpenError(-3);
  }

  const std::string name = "COM" + std::to_string(FPort);
  const CommHandle handle = FDriver.CreateFileA(name);
  FHandle = handle;
  if (FHandle < 0) {
    // The reason first, before other calls can change it.
    const std::uint32_t reason = FDriver.GetLastError();
    // Both events go too, so that a failed open leaves nothing behind and can be retried.
    close_events();
    throw ECommOpenError(static_cast<std::int32_t>(handle), FDriver.DevicePath(name), reason);
  }

  FDriver.SetupComm(FHandle, FInQueueSize, FOutQueueSize);
  FDriver.PurgeComm(FHandle, kPurgeAll);
  COMMTIMEOUTS timeouts;
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 1000;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 1000;
  FDriver.SetCommTimeouts(FHandle, timeouts);

  ApplyBaudRate();
  ApplyByteSize();
  ApplyParityBits();
  ApplyStopBits();
  ApplyFlowControls();
  ApplyReceiveNotifySize();
  ApplySendNotifySize();
  ApplyEventMask();

  ++FSession;
  try {
    auto watch = std::make_unique<TCommWatch>(*this, FHandle);
    std::lock_guard state(FStateLock);
    FWatch = std::move(watch);
  } catch (...) {
    // No thread to watch the port: give it back rather than leave it open unwatched.
    FDriver.CloseHandle(FHandle);
    FHandle = kInvalidHandle;
    close_events();
    throw;
  }

  FDriver.EscapeCommFunction(FHandle, SETDTR);
}

void TComm::Close() {
  CommHandle handle = kInvalidHandle;
  std::unique_ptr<TCommWatch> watch;
  {
    std::shared_lock port(FPortLock);
    std::lock_guard state(FStateLock);
    // A Close already under way (from the other thread) finishes the job.
    if (FHandle < 0 || FClosing) return;
    FClosing = true;
    handle = FHandle;
    watch = std::move(FWatch);
  }

  // An empty event mask ends the watcher's wait; it then leaves its loop.
  if (watch) watch->Terminate();
  FDriver.SetCommMask(handle, 0);
  if (watch) {
    if (watch->IsCurrentThread()) {
      // Called from a handler: the watcher ends once the handler returns. Whoever opens, closes
      // or destroys the component next joins it.
      std::lock_guard state(FStateLock);
      FRetired.push_back(std::move(watch));
    } else {
      while (!watch->WaitFinished(kWatchEndPoll)) FDriver.SetCommMask(handle, 0);
      watch.reset();
    }
  }

  {
    std::unique_lock port(FPortLock);
    FDriver.EscapeCommFunction(FHandle, CLRDTR);
    FDriver.PurgeComm(FHandle, kPurgeAll);
    FDriver.CloseHandle(FHandle);
    FHandle = kInvalidHandle;
    FDriver.CloseEvent(FReadOverlapped.hEvent);
    FDriver.CloseEvent(FWriteOverlapped.hEvent);
    FReadOverlapped.hEvent = 0;
    FWriteOverlapped.hEvent = 0;
    std::lock_guard state(FStateLock);
    FClosing = false;
  }
  JoinRetiredWatchers();
}

void TComm::JoinRetiredWatchers() {
  std::vector<std::unique_ptr<TCommWatch>> done;
  {
    std::lock_guard state(FStateLock);
    auto own = std::stable_partition(FRetired.begin(), FRetired.end(),
                                     [](const auto& w) { return w->IsCurrentThread(); });
    std::move(own, FRetired.end(), std::back_inserter(done));
    FRetired.erase(own, FRetired.end());
  }
  done.clear();  // joins, outside every lock: the watcher may still need the port lock
}

// ---- transfers ----------------------------------------------------------------------------

void TComm::WaitForRoom(std::int32_t count) {
  const auto deadline = std::chrono::steady_clock::now() + FWriteRoomTimeout;
  for (;;) {
    std::uint32_t errors = 0;
    COMSTAT status;
    FDriver.ClearCommError(FHandle, errors, status);
    const std::int64_t room =
        static_cast<std::int64_t>(FOutQueueSize) - static_cast<std::int32_t>(status.cbOutQue);
    if (room >= count) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The line is held off for good: report it as a transmit queue that stays full.
      throw ECommReadWriteError(static_cast<std::int32_t>(errors | CE_TXFULL));
    }
    std::this_thread::sleep_for(kWriteRoomPoll);
  }
}

std::uint32_t TComm::FinishOverlapped(OVERLAPPED& overlapped) {
  std::uint32_t transferred = 0;
  for (;;) {
    if (FDriver.GetOverlappedResult(FHandle, overlapped, transferred, true)) return transferred;
    if (FDriver.GetLastError() == ERROR_IO_INCOMPLETE) continue;
    std::uint32_t errors = 0;
    COMSTAT status;
    FDriver.ClearCommError(FHandle, errors, status);
    return transferred;
  }
}

void TComm::Write(const void* Buffer, std::int32_t Count) {
  std::shared_lock port(FPortLock);
  if (FHandle < 0) throw ECommError(kCommNotStartedMessage);
  if (Count > FOutQueueSize) throw ECommError(kCommTooLongMessage);
  if (Count < 0) throw std::invalid_argument("negative byte count");
  WaitForRoom(Count);

  std::uint32_t written = 0;
  if (FDriver.WriteFile(FHandle, Buffer, static_cast<std::uint32_t>(Count), written,
                        FWriteOverlapped)) {
    return;
  }
  if (FDriver.GetLastError() != ERROR_IO_PENDING) {
    std::uint32_t errors = 0;
    COMSTAT status;
    FDriver.ClearCommError(FHandle, errors, status);
    throw ECommReadWriteError(static_cast<std::int32_t>(errors));
  }
  FinishOverlapped(FWriteOverlapped);
}

std::int32_t TComm::Read(void* Buffer, std::int32_t Count) {
  std::shared_lock port(FPortLock);
  if (FHandle < 0) throw ECommError(kCommNotStartedMessage);
  if (Count < 0) throw std::invalid_argument("negative byte count");

  std::uint32_t errors = 0;
  COMSTAT status;
  FDriver.ClearCommError(FHandle, errors, status);

  std::uint32_t read = 0;
  if (!FDriver.ReadFile(FHandle, Buffer, static_cast<std::uint32_t>(Count), read,
                        FReadOverlapped)) {
    if (FDriver.GetLastError() != ERROR_IO_PENDING) {
      FDriver.ClearCommError(FHandle, errors, status);
      throw ECommReadWriteError(static_cast<std::int32_t>(errors));
    }
    read = FinishOverlapped(FReadOverlapped);
  }
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(read, static_cast<std::uint32_t>(Count)));
}

void TComm::WriteString(std::string_view S) {
  // Checked before the length is narrowed, so no text can slip through as a short count.
  if (S.size() > FOutQueueSize) {
    std::shared_lock port(FPortLock);
    if (FHandle < 0) throw ECommError(kCommNotStartedMessage);
    throw ECommError(kCommTooLongMessage);
  }
  Write(S.data(), static_cast<std::int32_t>(S.size()));
}

// ---- notifications ------------------------------------------------------------------------

void TComm::ReportError(std::exception_ptr error) {
  if (!FReportError) return;
  try {
    FReportError(std::move(error));
  } catch (...) {
    // A reporter that fails has nowhere left to report to; the watcher goes on.
  }
}

void TComm::DoCommReceive() {
  const TCommNotifyRxTxEvent handler = OnCommReceive();
  if (!handler) return;
  std::uint64_t session = 0;
  std::uint32_t errors = 0;
  COMSTAT status;
  {
    std::shared_lock port(FPortLock);
    if (FHandle < 0) return;
    session = FSession;
    FDriver.ClearCommError(FHandle, errors, status);
  }
  if (static_cast<std::int32_t>(status.cbInQue) > 0) {
    handler(*this, static_cast<std::uint16_t>(status.cbInQue));
  }
  // The handler may have closed the port (or closed and reopened it): leave that one alone.
  std::shared_lock port(FPortLock);
  if (FHandle >= 0 && FSession == session) FDriver.ClearCommError(FHandle, errors, status);
}

void TComm::DoCommTransmit() {
  const TCommNotifyRxTxEvent handler = OnCommTransmit();
  if (!handler) return;
  std::uint32_t errors = 0;
  COMSTAT status;
  {
    std::shared_lock port(FPortLock);
    if (FHandle < 0) return;
    FDriver.ClearCommError(FHandle, errors, status);
  }
  handler(*this, static_cast<std::uint16_t>(status.cbOutQue));
}

void TComm::DoCommEvent(std::uint32_t EvtMask) {
  const TCommNotifyEvent handler = OnCommEvent();
  if (!handler) return;
  {
    std::shared_lock port(FPortLock);
    if (FHandle < 0) return;
  }
  TCommEventMask events;
  if (EvtMask & EV_BREAK) events.Include(evBreak);
  if (EvtMask & EV_CTS) events.Include(evCts);
  if (EvtMask & EV_DSR) events.Include(evDsr);
  if (EvtMask & EV_ERR) events.Include(evErr);
  if (EvtMask & EV_RING) events.Include(evRing);
  if (EvtMask & EV_RLSD) events.Include(evRlsd);
  if (EvtMask & EV_RXFLAG) events.Include(evRxflag);
  handler(*this, events);
}

}  // namespace nivra
