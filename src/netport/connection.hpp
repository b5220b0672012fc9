#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netport/emulated_line.hpp"
#include "netport/network_port.hpp"
#include "netport/port_control.hpp"
#include "netport/telnet.hpp"
#include "platform/network_socket.hpp"
#include "platform/serial_driver.hpp"

// One connection to a server: its socket, the source of its emulated line that takes the
// server's bytes apart (line data to the line, Telnet messages to the negotiation and the COM
// port control answers) on the thread that waits for them, and the exchanges of requests and
// answers. No thread of its own: the socket is read by whoever waits on the line (the port's
// watcher, a read, an exchange waiting for its answer). Any thread may call; Close ends every
// wait.
namespace nivra::netport {

class Connection final : private EmulatedLine::Source {
 public:
  Connection(std::unique_ptr<platform::StreamSocket> socket, NetworkProtocol protocol,
             std::chrono::milliseconds reply_limit);
  ~Connection() override { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // For an rfc2217:// port the Telnet side first: the options both ways, then the server's line
  // settings; nothing for a socket:// port.
  bool Negotiate(std::uint32_t& error);
  // Ends the connection; every call waiting on the connection returns.
  void Close();

  EmulatedLine& Line() { return line_; }
  // Where the server's line notices go (its modem state, a rate it set by itself); set before
  // Negotiate.
  void WatchNotices(platform::LineNoticeWatcher watcher) { line_.WatchNotices(std::move(watcher)); }

  bool GetState(platform::DCB& dcb);
  bool SetState(const platform::DCB& dcb);
  bool ModemStatus(std::uint32_t& status);
  bool Escape(std::uint32_t function);
  bool Purge(std::uint32_t flags);
  bool Write(const void* buffer, std::uint32_t count, std::uint32_t& written);

 private:
  bool IsRfc2217() const { return protocol_ == NetworkProtocol::kRfc2217; }
  bool SendBytes(std::string_view bytes, std::chrono::milliseconds limit, std::uint32_t& error,
                 std::size_t* sent_out = nullptr);
  bool Exchange(const std::vector<Request>& requests, Answers& answers, std::uint32_t& error);
  // Waits, reading the stream, until `done` holds (mutex_ held while it is asked) or `until`
  // passes; tells whether it held.
  template <class Done>
  bool AwaitUntil(std::chrono::steady_clock::time_point until, Done done);
  // The line's source: one receive of at most `room` bytes of line data when the socket has
  // any, taken apart.
  void Pull(std::size_t room, std::optional<std::chrono::steady_clock::time_point> until) override;
  void Wake() override { socket_->Wake(); }
  void Take(std::string_view bytes);
  void Decode(std::string_view bytes, std::string& answers);

  const std::unique_ptr<platform::StreamSocket> socket_;
  const NetworkProtocol protocol_;
  const std::chrono::milliseconds reply_limit_;
  EmulatedLine line_{this};
  std::vector<char> received_;  // one receive's bytes; only the line's reader uses it
  std::mutex send_mutex_;
  std::mutex exchange_mutex_;  // one exchange of requests and answers at a time

  // Guards everything below; taken before the line's own lock, never after it.
  std::mutex mutex_;
  bool closed_ = false;
  bool lost_ = false;
  std::uint32_t lost_error_ = 0;
  std::uint8_t modem_ = 0;
  bool modem_known_ = false;
  platform::DCB dcb_ = DefaultDcb();
  telnet::Decoder decoder_;
  telnet::Negotiation negotiation_;
  std::string data_;  // the line data of one receive, before it goes to the line
  std::vector<telnet::Message> messages_;
  std::array<std::uint64_t, 256> reply_count_{};
  std::array<std::string, 256> reply_value_{};
  std::array<int, 256> awaited_{};  // exchanges waiting for an answer to each command
  std::uint64_t purge_mark_ = 0;
};

}  // namespace nivra::netport
