#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace nivra::sim {

// Everything the simulator can be told on its command line. The defaults play a well-behaved
// device that answers at once.
// Pause between two replayed chunks unless --gap says otherwise.
inline constexpr int kReplayGapMs = 10;

struct Options {
  std::string link = "ttyKD7300";  // symlink to the device side of the pseudo-terminal
  // Instead of a pseudo-terminal: a TCP port, as a serial device server in raw mode would
  // offer the device. An IPv4 address and a port (0: any free one).
  std::string listen_host;
  int listen_port = -1;  // -1: no TCP port
  std::string password = "0000";
  std::string connect_reply = "\r\nConnect\r\n";
  std::string reject_reply = "\r\nPassword Error\r\n";
  std::string ack_reply = "OK\r\n";
  std::string error_reply = "CMD ERROR\r\n";
  std::set<std::string> accepted;  // commands acknowledged besides BL and SL
  std::string bl_file;             // list files sent as they are, instead of generated lists
  std::string sl_file;
  int header_lines = 2;
  int data_lines = 5;
  std::string record_file;  // every byte received
  std::string sent_file;    // every byte sent

  // Behaviour for tests.
  std::int64_t bps = 0;                    // 0: full speed
  std::size_t chunk = 0;                   // bytes per write, 0: a whole reply at once
  int gap_ms = 0;                          // pause between chunks
  bool silent = false;                     // never answers anything
  bool ignore_commands = false;            // connects, then answers no command
  bool wrong_password = false;             // every password is taken as wrong
  std::optional<std::string> early_reply;  // sent as soon as the client opens the port
  bool zero_bytes = false;                 // every line of every reply starts with a zero byte
  bool split_markers = false;              // replies are cut inside every reply word and marker
  int late_end_ms = 0;                     // the "End" line of a list comes this much later
  std::int64_t hangup_after = -1;          // hang up after sending this many bytes
  std::int64_t garbage = 0;                // bytes of garbage before every reply
  std::optional<std::int64_t> flood;  // answer commands with this many garbage bytes (0: endless)
  std::uint32_t seed = 1;

  // Replay of a recorded trace instead of the device's own behaviour.
  std::string replay_file;
  bool replay_timing = false;  // the recorded gaps between chunks instead of --gap

  // Lifetime.
  int sessions = 1;         // end after this many clients have closed the port; 0: never
  double time_limit = 0;    // seconds; 0: none
  bool timestamps = false;  // prefix event lines with the monotonic clock
  bool quiet = false;       // print only the ready line and errors
};

// Parses the arguments. On an error returns nothing and sets `error`; `--help` sets `help`.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error, bool& help);

// Turns C-style escapes (\r \n \t \0 \\ \xHH) into bytes; false on a malformed escape.
bool Unescape(const std::string& text, std::string& bytes);

// Shows bytes as text: printable ASCII as it is, everything else as \r, \n or \xHH.
std::string Escape(const std::string& bytes);

extern const char kUsage[];

}  // namespace nivra::sim
