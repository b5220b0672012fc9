#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"

namespace nivra::sim {

// A piece of output: its bytes go out `pause_ms` milliseconds after the previous piece has been
// written.
struct Piece {
  std::string bytes;
  int pause_ms = 0;
  std::string done_event;  // printed once the last byte of the piece has been written
};

// The device's side of the dialogue, without any I/O: bytes in, pieces of output and event lines
// out. One client session at a time; `Reset` starts the next.
class Device {
 public:
  explicit Device(const Options& options);

  // The client has opened the port.
  void Open();
  // Bytes that arrived from the client.
  void Receive(std::string_view bytes);
  // Forgets the session: back to waiting for the password, nothing left to send.
  void Reset();

  // Output waiting to be written, in order. A flood is generated as it is taken.
  bool HasOutput() const { return !output_.empty() || flood_active_; }
  Piece TakePiece();

  // Event lines since the last call.
  std::vector<std::string> TakeEvents();

  // The list that a generated `BL` or `SL` sends (exposed for tests and the manual).
  static std::string GeneratedList(bool bl, int header_lines, int data_lines);

 private:
  void HandleCommand(const std::string& line);
  // Queues a reply: garbage first when asked for, then the text cut into pieces.
  void Reply(std::string body, bool is_list, const std::string& done_event);
  std::string Garbage(std::size_t count, bool line_ends);

  const Options& options_;
  bool connected_ = false;
  std::string pending_;  // password bytes not yet judged
  std::string line_;     // command being received
  bool line_overflow_ = false;
  bool last_was_cr_ = false;
  std::deque<Piece> output_;
  bool flood_active_ = false;
  std::int64_t flood_left_ = 0;  // 0 with flood_active_: without end
  std::uint32_t random_;
  std::vector<std::string> events_;
};

}  // namespace nivra::sim
