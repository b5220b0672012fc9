#include "netport/network_serial_driver.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "netport/connection.hpp"
#include "netport/network_errors.hpp"
#include "netport/network_port.hpp"
#include "platform/driver_plumbing.hpp"
#include "platform/interrupts.hpp"

namespace nivra::netport {

using namespace platform;

namespace {

// One connection being made to a host name, shared with the thread that makes it: the name
// lookup of the system has no limit of its own (a resolver that does not answer holds it for a
// minute and more), so the open waits for the thread only up to the connect limit, or until an
// interrupt, and then leaves it behind. A connection that comes after that is closed by the
// thread. An address written as digits needs no lookup and no thread.
struct ConnectAttempt {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool interrupted = false;
  std::unique_ptr<StreamSocket> socket;
  std::uint32_t error = 0;
};

class NetworkSerialDriver final : public SerialDriver {
 public:
  NetworkSerialDriver(DeviceResolver resolver, NetworkOptions options)
      : resolver_(std::move(resolver)),
        options_(std::move(options)),
        interrupts_before_(InterruptRequestCount()) {}

  ~NetworkSerialDriver() override {
    for (auto& entry : connections_.TakeAll()) entry.second->Close();
  }

  EventHandle CreateEventA() override {
    std::lock_guard lock(mutex_);
    return next_event_++;
  }
  void CloseEvent(EventHandle) override {}

  void WatchLineNotices(LineNoticeWatcher watcher) override { notices_ = std::move(watcher); }

  std::string DevicePath(const std::string& name) override {
    const std::string target = resolver_ ? resolver_(name) : std::string();
    if (auto port = ParseNetworkPort(target)) return port->Url();
    return target;
  }

  CommHandle CreateFileA(const std::string& name) override {
    const std::string target = resolver_ ? resolver_(name) : std::string();
    const std::optional<NetworkPort> port = ParseNetworkPort(target);
    if (!port) {
      Fail(kNetErrorInvalidName);
      return kInvalidHandle;
    }
    std::uint32_t error = 0;
    std::unique_ptr<StreamSocket> socket = Connect(*port, error);
    if (!socket) {
      Fail(error);
      return kInvalidHandle;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), port->protocol,
                                                   options_.reply_limit);
    if (notices_) connection->WatchNotices(notices_);
    if (!connection->Negotiate(error)) {
      connection->Close();
      Fail(error);
      return kInvalidHandle;
    }
    return connections_.Add(std::move(connection));
  }

  bool CloseHandle(CommHandle handle) override {
    std::shared_ptr<Connection> connection = connections_.Take(handle);
    if (!connection) return Fail(kErrorInvalidHandle);
    connection->Close();
    return true;
  }

  bool SetupComm(CommHandle handle, std::uint32_t, std::uint32_t) override {
    return Find(handle) != nullptr;
  }
  bool PurgeComm(CommHandle handle, std::uint32_t flags) override {
    auto c = Find(handle);
    return c && c->Purge(flags);
  }
  bool SetCommTimeouts(CommHandle handle, const COMMTIMEOUTS& timeouts) override {
    auto c = Find(handle);
    return c && c->Line().SetTimeouts(timeouts);
  }
  bool GetCommState(CommHandle handle, DCB& dcb) override {
    auto c = Find(handle);
    return c && c->GetState(dcb);
  }
  bool SetCommState(CommHandle handle, const DCB& dcb) override {
    auto c = Find(handle);
    return c && c->SetState(dcb);
  }
  bool GetCommMask(CommHandle handle, std::uint32_t& mask) override {
    auto c = Find(handle);
    return c && c->Line().GetMask(mask);
  }
  bool SetCommMask(CommHandle handle, std::uint32_t mask) override {
    auto c = Find(handle);
    return c && c->Line().SetMask(mask);
  }
  bool WaitCommEvent(CommHandle handle, std::uint32_t& event_word) override {
    event_word = 0;
    auto c = Find(handle);
    return c && c->Line().WaitEvent(event_word);
  }
  bool ClearCommError(CommHandle handle, std::uint32_t& errors, COMSTAT& status) override {
    auto c = Find(handle);
    return c && c->Line().ClearErrors(errors, status);
  }
  bool GetLineErrorCounts(CommHandle handle, LineErrorCounts& counts) override {
    auto c = Find(handle);
    return c && c->Line().CountedErrors(counts);
  }
  bool GetCommModemStatus(CommHandle handle, std::uint32_t& status) override {
    auto c = Find(handle);
    return c && c->ModemStatus(status);
  }
  bool EscapeCommFunction(CommHandle handle, std::uint32_t function) override {
    auto c = Find(handle);
    return c && c->Escape(function);
  }
  bool WriteFile(CommHandle handle, const void* buffer, std::uint32_t count, std::uint32_t& written,
                 OVERLAPPED&) override {
    written = 0;
    auto c = Find(handle);
    return c && c->Write(buffer, count, written);
  }
  bool ReadFile(CommHandle handle, void* buffer, std::uint32_t count, std::uint32_t& read,
                OVERLAPPED&) override {
    read = 0;
    auto c = Find(handle);
    return c && c->Line().Read(buffer, count, read);
  }
  bool GetOverlappedResult(CommHandle, OVERLAPPED&, std::uint32_t& transferred, bool) override {
    // Every transfer completed before its call returned: there is nothing to wait for.
    transferred = 0;
    return Fail(kErrorInvalidParameter);
  }
  std::uint32_t GetLastError() override { return LastError::Get(); }

 private:
  // Looks the host up and connects within the connect limit; an interrupt request ends the
  // wait at once (kErrorOperationAborted).
  std::unique_ptr<StreamSocket> Connect(const NetworkPort& port, std::uint32_t& error) {
    if (IsAddressLiteral(port.host)) {
      platform::ConnectStop stop;
      const InterruptListener listener([&stop] { stop.Stop(); });
      if (InterruptRequestCount() != interrupts_before_) {
        error = kErrorOperationAborted;
        return nullptr;
      }
      return options_.connect(port.host, port.port, options_.connect_limit, &stop, error);
    }
    auto attempt = std::make_shared<ConnectAttempt>();
    const auto interrupt = [attempt] {
      {
        std::lock_guard lock(attempt->mutex);
        attempt->interrupted = true;
      }
      attempt->changed.notify_all();
    };
    const InterruptListener listener(interrupt);
    if (InterruptRequestCount() != interrupts_before_) {
      error = kErrorOperationAborted;
      return nullptr;
    }
    const auto deadline = DriverClock::now() + options_.connect_limit;
    std::thread([attempt, connect = options_.connect, host = port.host, number = port.port,
                 limit = options_.connect_limit] {
      std::uint32_t failure = 0;
      std::unique_ptr<StreamSocket> socket = connect(host, number, limit, nullptr, failure);
      {
        std::lock_guard lock(attempt->mutex);
        attempt->socket = std::move(socket);
        attempt->error = failure;
        attempt->done = true;
      }
      attempt->changed.notify_all();
    }).detach();
    std::unique_lock lock(attempt->mutex);
    attempt->changed.wait_until(lock, deadline,
                                [&] { return attempt->done || attempt->interrupted; });
    if (attempt->interrupted) {
      error = kErrorOperationAborted;
      return nullptr;  // a connection made after this is closed by the thread that made it
    }
    if (!attempt->done) {
      error = kNetErrorTimedOut;
      return nullptr;
    }
    error = attempt->error;
    return std::move(attempt->socket);
  }

  std::shared_ptr<Connection> Find(CommHandle handle) {
    std::shared_ptr<Connection> connection = connections_.Find(handle);
    if (!connection) Fail(kErrorInvalidHandle);
    return connection;
  }

  DeviceResolver resolver_;
  NetworkOptions options_;
  LineNoticeWatcher notices_;              // set before a port is opened
  const std::uint64_t interrupts_before_;  // interrupt requests before the driver was made
  HandleTable<Connection> connections_{kNetworkHandleBase};
  std::mutex mutex_;  // guards the event counter
  EventHandle next_event_ = 1;
};

}  // namespace

std::unique_ptr<SerialDriver> MakeNetworkSerialDriver(DeviceResolver resolver,
                                                      NetworkOptions options) {
  return std::make_unique<NetworkSerialDriver>(std::move(resolver), std::move(options));
}

}  // namespace nivra::netport
