#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_driver.hpp"

namespace nivra {

// ---- settings types -----------------------------------------------------------------------

enum TCommParityBits : std::uint8_t { cpbNone, cpbOdd, cpbEven, cpbMark, cpbSpace };
enum TCommByteSize : std::uint8_t { cbs4, cbs5, cbs6, cbs7, cbs8 };
enum TCommStopBits : std::uint8_t { csb1, csb15, csb2 };
enum TCommFlowControl : std::uint8_t { cfcDtrDsr, cfcRtsCts, cfcXonXoff };
enum TCommEvents : std::uint8_t {
  evRxchar,
  evRxflag,
  evTxempty,
  evCts,
  evDsr,
  evRlsd,
  evBreak,
  evErr,
  evRing,
  evPerr
};

// A set of enumeration members stored as bits: member n at bit n.
template <class Member, class Storage>
class TSmallSet {
 public:
  constexpr TSmallSet() = default;
  constexpr TSmallSet(std::initializer_list<Member> members) {
    for (Member m : members) Include(m);
  }
  static constexpr TSmallSet FromBits(Storage bits) {
    TSmallSet set;
    set.bits_ = bits;
    return set;
  }

  constexpr Storage Bits() const { return bits_; }
  constexpr bool Contains(Member m) const { return (bits_ & Bit(m)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr TSmallSet& Include(Member m) {
    bits_ = static_cast<Storage>(bits_ | Bit(m));
    return *this;
  }
  constexpr TSmallSet& Exclude(Member m) {
    bits_ = static_cast<Storage>(bits_ & ~Bit(m));
    return *this;
  }
  friend constexpr bool operator==(TSmallSet a, TSmallSet b) { return a.bits_ == b.bits_; }

 private:
  static constexpr Storage Bit(Member m) {
    return static_cast<Storage>(Storage{1} << static_cast<unsigned>(m));
  }
  Storage bits_ = 0;
};

using TCommFlowControls = TSmallSet<TCommFlowControl, std::uint8_t>;
using TCommEventMask = TSmallSet<TCommEvents, std::uint16_t>;
static_assert(sizeof(TCommFlowControls) == 1);
static_assert(sizeof(TCommEventMask) == 2);

// The standard rates with their nine-character display texts; -1 stands for a user-defined rate.
struct TBaudEntry {
  std::int32_t Rate;
  const char* DisplayName;
};
extern const TBaudEntry BaudTable[14];

// ---- errors -------------------------------------------------------------------------------

// Every failure of the port component. Messages are UTF-8 here; the console converts them.
class ECommError : public std::runtime_error {
 public:
  explicit ECommError(const std::string& message) : std::runtime_error(message) {}
};

class ECommOpenError : public ECommError {
 public:
  explicit ECommOpenError(std::int32_t code);
  // A device that could not be opened: its name as the system knows it and the system's error.
  ECommOpenError(std::int32_t code, std::string device, std::uint32_t system_error);
  std::int32_t ErrorCode;
  std::string Device;             // empty when the failure was not the device's
  std::uint32_t SystemError = 0;  // the driver's last error for the device; 0 when none
};

class ECommReadWriteError : public ECommError {
 public:
  explicit ECommReadWriteError(std::int32_t code);
  std::int32_t ErrorCode;
};

inline constexpr const char* kCommNotStartedMessage = "通信が開始されていない。";
inline constexpr const char* kCommTooLongMessage = "送信データ長が長すぎる。";

// ---- the component ------------------------------------------------------------------------

class TComm;
class TCommWatch;

using TCommNotifyEvent = std::function<void(TComm& Sender, TCommEventMask EventMask)>;
using TCommNotifyRxTxEvent = std::function<void(TComm& Sender, std::uint16_t Size)>;

// How long Write waits for room in the output queue before it gives up, and how long it sleeps
// between two looks at the queue. A device that holds the line off for longer than this is
// treated as a write failure rather than hanging the program.
inline constexpr std::chrono::milliseconds kWriteRoomTimeout{10000};
inline constexpr std::chrono::milliseconds kWriteRoomPoll{1};

// One COM port: its settings, opening and closing, transfers, and the notifications of its
// watcher thread.
//
// Threads: settings, Open, Close, Write and WriteString are meant for one thread (the main
// thread); Read and Write may also be called from a notification handler on the watcher thread.
// Close ends and joins the watcher before it closes the port, so no notification ever uses a
// closed handle; a Close from inside a handler hands the join over to the next Open, Close or
// the destructor. No lock is held while a handler runs.
class TComm {
 public:
  using ErrorReporter = std::function<void(std::exception_ptr)>;

  // `report_error` receives every exception that escapes a notification handler.
  TComm(platform::SerialDriver& driver, ErrorReporter report_error);
  virtual ~TComm();
  TComm(const TComm&) = delete;
  TComm& operator=(const TComm&) = delete;

  // Properties. Setters marked "applied" reach the port at once while it is open.
  std::uint8_t Port() const { return FPort; }
  void SetPort(std::uint8_t value) { FPort = value; }
  std::int32_t BaudRate() const { return FBaudRate; }
  void SetBaudRate(std::int32_t value);  // applied; -1 uses BaudRateUserDefined
  std::int32_t BaudRateUserDefined() const { return FBaudRateUserDefined; }
  void SetBaudRateUserDefined(std::int32_t value) { FBaudRateUserDefined = value; }
  TCommParityBits ParityBits() const { return FParityBits; }
  void SetParityBits(TCommParityBits value);  // applied
  TCommByteSize ByteSize() const { return FByteSize; }
  void SetByteSize(TCommByteSize value);  // applied
  TCommStopBits StopBits() const { return FStopBits; }
  void SetStopBits(TCommStopBits value);  // applied
  TCommFlowControls FlowControls() const { return FFlowControls; }
  void SetFlowControls(TCommFlowControls value);  // applied
  std::uint16_t InQueueSize() const { return FInQueueSize; }
  void SetInQueueSize(std::uint16_t value) { FInQueueSize = value; }
  std::uint16_t OutQueueSize() const { return FOutQueueSize; }
  void SetOutQueueSize(std::uint16_t value) { FOutQueueSize = value; }
  std::int32_t ReceiveNotifySize() const { return FReceiveNotifySize; }
  void SetReceiveNotifySize(std::int32_t value);  // applied
  std::int32_t SendNotifySize() const { return FSendNotifySize; }
  void SetSendNotifySize(std::int32_t value);  // applied
  TCommEventMask EventMask() const { return FEventMask; }
  void SetEventMask(TCommEventMask value);  // applied
  // DSR line state; false while closed (without asking the port) and when the port cannot
  // report its modem lines (a pseudo-terminal has none).
  bool DsrState();

  TCommNotifyEvent OnCommEvent() const;
  void SetOnCommEvent(TCommNotifyEvent handler);
  TCommNotifyRxTxEvent OnCommReceive() const;
  void SetOnCommReceive(TCommNotifyRxTxEvent handler);
  TCommNotifyRxTxEvent OnCommTransmit() const;
  void SetOnCommTransmit(TCommNotifyRxTxEvent handler);

  // Limit of Write's wait for room (kWriteRoomTimeout unless changed).
  void SetWriteRoomTimeout(std::chrono::milliseconds limit) { FWriteRoomTimeout = limit; }

  bool IsOpen() const;

  // Opens "COM<Port>", applies every setting, starts the watcher and raises DTR. Does nothing
  // when already open. Raises ECommOpenError (-2, -3: no event for the read or write record;
  // -1: the device cannot be opened, with the device's name and the system's error); the
  // component then stays closed.
  void Open();
  // Ends the watcher, drops DTR, discards both queues and closes the port. Never raises.
  void Close();
  // Sends Count bytes once the output queue has room for all of them.
  void Write(const void* Buffer, std::int32_t Count);
  // Reads up to Count bytes into Buffer; gives the number delivered. Bytes of Buffer beyond
  // that number are left unchanged.
  std::int32_t Read(void* Buffer, std::int32_t Count);
  void WriteString(std::string_view S);

 protected:
  // Notifications, called on the watcher thread.
  virtual void DoCommEvent(std::uint32_t EvtMask);
  virtual void DoCommReceive();
  virtual void DoCommTransmit();

 private:
  friend class TCommWatch;

  // Field changes of the working DCB; the caller holds FPortLock and FHandle is open.
  void ApplyBaudRate();
  void ApplyByteSize();
  void ApplyParityBits();
  void ApplyStopBits();
  void ApplyFlowControls();
  void ApplyReceiveNotifySize();
  void ApplySendNotifySize();
  void ApplyEventMask();
  template <class Change>
  void ChangeDcb(Change change);
  void WaitForRoom(std::int32_t count);
  // Completes a transfer that the driver reported pending; gives the bytes moved.
  std::uint32_t FinishOverlapped(platform::OVERLAPPED& overlapped);
  void ReportError(std::exception_ptr error);
  // Joins watchers that have been told to end, except the calling thread's own.
  void JoinRetiredWatchers();

  platform::SerialDriver& FDriver;
  ErrorReporter FReportError;

  // FPortLock guards FHandle, FSession and the overlapped records: transfers and setters hold it
  // shared while they use the port, Open and the closing steps of Close hold it exclusively.
  mutable std::shared_mutex FPortLock;
  platform::CommHandle FHandle = platform::kInvalidHandle;
  std::uint64_t FSession = 0;  // counts opens; a notification checks it has not changed
  std::mutex FDcbLock;         // the working DCB is shared by the setters
  platform::DCB FDCB;

  std::uint8_t FPort = 1;
  std::int32_t FBaudRate = 9600;
  std::int32_t FBaudRateUserDefined = 9600;
  TCommByteSize FByteSize = cbs8;
  TCommParityBits FParityBits = cpbNone;
  TCommStopBits FStopBits = csb1;
  TCommFlowControls FFlowControls{cfcRtsCts};
  std::uint16_t FInQueueSize = 4096;
  std::uint16_t FOutQueueSize = 4096;
  std::int32_t FReceiveNotifySize = 3072;
  std::int32_t FSendNotifySize = 1024;
  TCommEventMask FEventMask;
  std::chrono::milliseconds FWriteRoomTimeout = kWriteRoomTimeout;

  // FStateLock guards the handlers and the watcher bookkeeping; never held around a call out.
  mutable std::mutex FStateLock;
  TCommNotifyEvent FOnCommEvent;
  TCommNotifyRxTxEvent FOnCommReceive;
  TCommNotifyRxTxEvent FOnCommTransmit;
  bool FClosing = false;
  std::unique_ptr<TCommWatch> FWatch;
  std::vector<std::unique_ptr<TCommWatch>> FRetired;

  platform::OVERLAPPED FReadOverlapped;
  platform::OVERLAPPED FWriteOverlapped;
};

}  // namespace nivra
