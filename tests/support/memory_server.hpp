#pragma once

// A serial device server in memory, for the network driver's tests on every system: the driver
// connects to it through NetworkOptions::connect, and the test plays the server's side. In
// RFC 2217 mode it answers the Telnet options and the COM port requests the way the test sets
// it up (a rate it refuses, requests it never answers, the option refused).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netport/network_serial_driver.hpp"
#include "netport/telnet.hpp"
#include "platform/network_socket.hpp"

namespace nivra::testing {

class MemoryServer : public std::enable_shared_from_this<MemoryServer> {
 public:
  // How the server behaves; set before the driver connects.
  bool rfc2217 = true;
  bool refuse_com_port = false;
  std::set<std::uint32_t> refused_rates;  // answered with the rate it keeps
  std::set<std::uint8_t> silent;          // COM port requests it never answers
  std::uint32_t connect_error = 0;        // connecting fails with this error when not 0
  std::uint32_t rate = 115200;            // the line as the server has it
  std::uint8_t data_size = 7, parity = 3, stop_size = 2, control = 3;

  static std::shared_ptr<MemoryServer> Make() { return std::make_shared<MemoryServer>(); }

  // Options whose connections come to this server.
  netport::NetworkOptions Options(
      std::chrono::milliseconds reply_limit = std::chrono::milliseconds(5000)) {
    netport::NetworkOptions options;
    options.reply_limit = reply_limit;
    options.connect = [self = shared_from_this()](
                          const std::string&, std::uint16_t, std::chrono::milliseconds,
                          platform::ConnectStop* stop,
                          std::uint32_t& error) -> std::unique_ptr<platform::StreamSocket> {
      {
        std::lock_guard lock(self->mutex_);
        ++self->connections_;
        self->connect_threads_.push_back(std::this_thread::get_id());
        self->connect_stops_.push_back(stop != nullptr);
        if (self->connect_error != 0) {
          error = self->connect_error;
          return nullptr;
        }
      }
      return std::make_unique<Stream>(self);
    };
    return options;
  }

  // Bytes to the client as they go on the connection (Telnet framing is the test's business).
  void Push(const std::string& bytes) {
    {
      std::lock_guard lock(mutex_);
      to_client_ += bytes;
    }
    changed_.notify_all();
  }
  // Line data to the client: IAC doubled in RFC 2217 mode.
  void PushData(const std::string& data) {
    Push(rfc2217 ? netport::telnet::EncodeData(data, true) : data);
  }
  // The server ends the connection, after what was pushed.
  void Hangup() {
    {
      std::lock_guard lock(mutex_);
      hung_up_ = true;
    }
    changed_.notify_all();
  }

  // What came from the client: line data, and the COM port requests in order.
  std::string Data() {
    std::lock_guard lock(mutex_);
    return data_;
  }
  std::vector<std::pair<std::uint8_t, std::string>> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The options the client refused, as it sent the refusals.
  std::string Refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  std::string Raw() {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  // Bytes pushed that the client has not taken.
  std::size_t Unsent() {
    std::lock_guard lock(mutex_);
    return to_client_.size();
  }
  int Connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // How many of the client's threads sleep in the wait for the stream, now and at most.
  int ClientWaits() {
    std::lock_guard lock(mutex_);
    return client_waits_;
  }
  int MostClientWaits() {
    std::lock_guard lock(mutex_);
    return most_client_waits_;
  }
  // The thread each connection was made on, and whether it could be stopped.
  std::vector<std::thread::id> ConnectThreads() {
    std::lock_guard lock(mutex_);
    return connect_threads_;
  }
  std::vector<bool> ConnectStops() {
    std::lock_guard lock(mutex_);
    return connect_stops_;
  }
  bool ClientGone() {
    std::lock_guard lock(mutex_);
    return client_gone_;
  }
  // Waits until `ready` holds, or the limit passes; tells whether it held.
  template <class Ready>
  bool WaitUntil(Ready ready, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      lock.unlock();
      const bool done = ready();
      lock.lock();
      return done;
    });
  }

 private:
  class Stream final : public platform::StreamSocket {
   public:
    explicit Stream(std::shared_ptr<MemoryServer> server) : server_(std::move(server)) {
      server_->Greet();
    }
    ~Stream() override { Shutdown(); }
    bool Send(std::string_view data, std::chrono::milliseconds, std::size_t& sent,
              std::uint32_t& error) override {
      sent = 0;
      if (!server_->FromClient(data)) {
        error = platform::kNetErrorConnectionReset;
        return false;
      }
      sent = data.size();
      return true;
    }
    std::ptrdiff_t Receive(char* buffer, std::size_t size, std::uint32_t&) override {
      return server_->ToClient(buffer, size);
    }
    Woken Wait(bool readable,
               std::optional<std::chrono::steady_clock::time_point> deadline) override {
      return server_->WaitForClient(readable, deadline);
    }
    void Wake() override { server_->WakeClient(); }
    void Shutdown() override { server_->ClientClosed(); }

   private:
    std::shared_ptr<MemoryServer> server_;
  };

  // What a server says first: its own option offers, the ones the client wants among them, as
  // the real ones do.
  void Greet() {
    if (!rfc2217) return;
    using namespace netport::telnet;
    Push(Command(kWill, 3) + Command(kDo, 3) + Command(kWill, 1) + Command(kDo, kOptionBinary) +
         Command(kWill, kOptionBinary) + Command(refuse_com_port ? kDont : kDo, kOptionComPort));
  }

  bool FromClient(std::string_view bytes) {
    using namespace netport::telnet;
    std::string answers;
    {
      std::lock_guard lock(mutex_);
      if (hung_up_ || client_gone_) return false;
      raw_.append(bytes);
      if (!rfc2217) {
        data_.append(bytes);
      } else {
        std::vector<Message> messages;
        decoder_.Feed(bytes, true, data_, messages);
        for (const Message& m : messages) answers += Answer(m);
      }
    }
    changed_.notify_all();
    if (!answers.empty()) Push(answers);
    return true;
  }

  // The server's answer to one message of the client (mutex_ held).
  std::string Answer(const netport::telnet::Message& m) {
    using namespace netport::telnet;
    if (m.kind == Message::Kind::kCommand) {
      // The options it offered in its greeting are agreed by the client's WILL and DO; a client
      // that refuses them and asks again is answered once more.
      if (m.verb == kWont || m.verb == kDont) refusals_ += Command(m.verb, m.option);
      if (m.verb == kWill && m.option == kOptionComPort &&
          refusals_.find(Command(kWont, kOptionComPort)) != std::string::npos) {
        return Command(refuse_com_port ? kDont : kDo, kOptionComPort);
      }
      return {};
    }
    if (m.option != kOptionComPort || m.payload.empty()) return {};
    const auto command = static_cast<std::uint8_t>(m.payload[0]);
    const std::string value = m.payload.substr(1);
    requests_.emplace_back(command, value);
    if (silent.count(command) != 0) return {};
    const auto reply = [&](const std::string& v) {
      return ComPortRequest(static_cast<std::uint8_t>(command + kServerOffset), v);
    };
    const auto byte = [&](std::uint8_t& field) {
      if (value.size() == 1 && value[0] != 0) field = static_cast<std::uint8_t>(value[0]);
      return reply(std::string(1, static_cast<char>(field)));
    };
    switch (command) {
      case kSetBaudRate: {
        const auto asked = ReadBigEndian32(value);
        if (asked && *asked != 0 && refused_rates.count(*asked) == 0) rate = *asked;
        return reply(BigEndian32(rate));
      }
      case kSetDataSize:
        return byte(data_size);
      case kSetParity:
        return byte(parity);
      case kSetStopSize:
        return byte(stop_size);
      case kSetControl:
        // Flow control is asked for (0) or set (1 to 3); the other values switch lines.
        if (value.size() == 1 && value[0] <= kControlHardware) return byte(control);
        return reply(value);
      default:
        return reply(value);
    }
  }

  std::ptrdiff_t ToClient(char* buffer, std::size_t size) {
    std::lock_guard lock(mutex_);
    if (client_gone_) return 0;
    if (to_client_.empty()) return hung_up_ ? 0 : platform::StreamSocket::kNothingYet;
    const std::size_t n = std::min(size, to_client_.size());
    to_client_.copy(buffer, n);
    to_client_.erase(0, n);
    return static_cast<std::ptrdiff_t>(n);
  }

  // The client's wait for the stream: like a socket's, a wake that comes before it ends it at
  // once.
  platform::StreamSocket::Woken WaitForClient(
      bool readable, std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Woken = platform::StreamSocket::Woken;
    std::unique_lock lock(mutex_);
    const auto ready = [&] {
      return woken_ || client_gone_ || (readable && (!to_client_.empty() || hung_up_));
    };
    most_client_waits_ = std::max(most_client_waits_, ++client_waits_);
    changed_.notify_all();
    bool timed_out = false;
    if (deadline) {
      timed_out = !changed_.wait_until(lock, *deadline, ready);
    } else {
      changed_.wait(lock, ready);
    }
    --client_waits_;
    if (timed_out) return Woken::kTimedOut;
    if (readable && (!to_client_.empty() || hung_up_ || client_gone_)) {
      woken_ = false;
      return Woken::kReadable;
    }
    woken_ = false;
    return Woken::kWake;
  }

  void WakeClient() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }

  void ClientClosed() {
    {
      std::lock_guard lock(mutex_);
      client_gone_ = true;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string to_client_;
  bool hung_up_ = false;
  bool client_gone_ = false;
  bool woken_ = false;  // the client's wait is to end
  int client_waits_ = 0;
  int most_client_waits_ = 0;
  int connections_ = 0;
  std::vector<std::thread::id> connect_threads_;
  std::vector<bool> connect_stops_;
  std::string raw_;
  std::string refusals_;
  std::string data_;
  std::vector<std::pair<std::uint8_t, std::string>> requests_;
  netport::telnet::Decoder decoder_;
};

}  // namespace nivra::testing
