/*
 * Turns the simulator's command line into an Options value and converts between raw bytes and
 * their escaped text form. ParseOptions builds two tables, one of options that take a value and
 * one of plain flags, whose entries write straight into a local Options object while the arguments
 * are walked from left to right. Rules that involve more than one option wait until the walk is
 * over, so the order of arguments does not affect them. Text values pass through Unescape; Escape
 * is its inverse, used for showing bytes.
 */
#include "options.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

namespace nivra::sim {

// A namespace-scope const array has internal linkage by default; the extern declaration in the
// header is what makes this one visible to other files. The defaults quoted in the text are
// written out by hand, so a changed default in Options or kReplayGapMs must be changed here too.
const char kUsage[] =
    "Usage: nivra-sim [options]\n"
    "Plays a KD-7300 on a pseudo-terminal. The device side is reached through a symlink; map a\n"
    "port to it in the [PORTS] section of nivra's settings file (COM1=<link>).\n"
    "\n"
    "Device:\n"
    "  --link PATH            symlink to the device side (default ./ttyKD7300)\n"
    "  --listen ADDRESS:PORT  no pseudo-terminal: serve the device on a TCP port instead, as a\n"
    "                         serial device server in raw mode would (socket://ADDRESS:PORT in\n"
    "                         [PORTS]); an IPv4 address, port 0 for a free one; one client at\n"
    "                         a time\n"
    "  --password TEXT        password the device waits for (default 0000)\n"
    "  --connect-reply TEXT   answer to the password (default \\r\\nConnect\\r\\n)\n"
    "  --accept CMD[,CMD...]  further commands the device acknowledges\n"
    "  --ack TEXT             acknowledgement of those commands (default OK\\r\\n)\n"
    "  --bl-file FILE         answer BL with the bytes of FILE instead of a generated list\n"
    "  --sl-file FILE         answer SL with the bytes of FILE instead of a generated list\n"
    "  --lines N              data lines of a generated list (default 5)\n"
    "  --header-lines N       header lines of a generated list (default 2)\n"
    "  --record FILE          write every byte received to FILE\n"
    "  --sent FILE            write every byte sent to FILE\n"
    "\n"
    "Line and faults:\n"
    "  --bps N                pace the replies at N bits per second (10 bits a byte)\n"
    "  --chunk N              write replies N bytes at a time\n"
    "  --gap MS               pause MS milliseconds between chunks\n"
    "  --silent               never answer anything\n"
    "  --ignore-commands      answer the password, then no command\n"
    "  --wrong-password       take every password as wrong\n"
    "  --early-reply TEXT     send TEXT as soon as the port is opened\n"
    "  --zero-bytes           start every line of every reply with a zero byte\n"
    "  --split-markers        cut replies inside every reply word and list marker\n"
    "  --late-end MS          send a list's End line MS milliseconds late\n"
    "  --hangup-after N       hang up after sending N bytes\n"
    "  --garbage N            send N bytes of garbage before every reply\n"
    "  --flood N              answer every command with N garbage bytes without line ends\n"
    "                         (0: without end)\n"
    "  --seed N               seed of the garbage (default 1)\n"
    "\n"
    "Replay:\n"
    "  --replay FILE          play the device's side of the last run in the trace FILE (the\n"
    "                         trace key of nivra's settings file): wait for what the client\n"
    "                         sent, answer with the recorded chunks, one write each, --gap MS\n"
    "                         apart (default 10); masked bytes stand for --password; every\n"
    "                         other device option is ignored\n"
    "  --replay-timing        keep the recorded gaps between the chunks instead\n"
    "\n"
    "Lifetime and output:\n"
    "  --sessions N           end after N clients have closed the port (default 1, 0: never)\n"
    "  --time-limit SECONDS   end after SECONDS at the latest\n"
    "  --timestamps           start every event line with the monotonic clock in seconds\n"
    "  --quiet                print only the ready line and errors\n"
    "  --help                 show this text\n"
    "\n"
    "TEXT takes the escapes \\r \\n \\t \\0 \\\\ and \\xHH. Exit status: 0 when the sessions\n"
    "have ended or the device hung up, 1 on an error, 2 on a usage error, 3 when the time limit\n"
    "ended the run, 4 when a replayed dialogue went apart from the trace (standard error\n"
    "says where), 130/143 when interrupted.\n";

// Decodes from left to right into `bytes`, which must not be the same object as `text` because it
// is cleared first. On failure `bytes` holds whatever was decoded before the bad escape, so
// callers should use it only after a true result.
bool Unescape(const std::string& text, std::string& bytes) {
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    // Steps onto the character after the backslash; a backslash that ends the text has none and is
    // malformed.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 'r':
        bytes += '\r';
        break;
      case 'n':
        bytes += '\n';
        break;
      case 't':
        bytes += '\t';
        break;
      // Takes just the one digit, not an octal number: \012 gives a zero byte followed by the
      // characters 1 and 2.
      case '0':
        bytes += '\0';
        break;
      case '\\':
        bytes += '\\';
        break;
      case 'x': {
        // Exactly two digits must follow the x. For \x4 the size is 3 and i is 1, so i + 2 reaches
        // the end and the escape is refused; \x41B gives A and then a plain B.
        if (i + 2 >= text.size()) return false;
        const std::string hex = text.substr(i + 1, 2);
        // Both characters are checked first because strtoul would also take a leading space or
        // sign. The casts matter since isxdigit is undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
          return false;
        }
        bytes += static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

std::string Escape(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : bytes) {
    // Where char is signed, bytes from 0x80 up are negative; the unsigned copy keeps the range
    // test and the kHex index right.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      // The backslash is doubled in the next branch so that Unescape can restore the original
      // bytes from the result.
      text += "\\n";
    } else if (c == '\\') {
      text += "\\\\";
    } else if (u < 0x20 || u > 0x7e) {
      // Always two digits, so a hex digit that follows in the data is not absorbed when decoding.
      // Byte 0x1B gives 1 from the high half and 11, B, from the low half: \x1B. Tab and zero take
      // this form too.
      text += "\\x";
      text += kHex[u >> 4];
      text += kHex[u & 15];
    } else {
      text += c;
    }
  }
  return text;
}

namespace {

// Accepts a whole decimal number within low and high, both included; `out` is untouched on
// failure.
bool ParseInteger(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t& out) {
  // Without this test an empty text would pass as 0, since strtoll would stop at once on the
  // terminating zero.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

// An empty result has two meanings: with `help` set the caller should show the usage text,
// otherwise `error` says what was wrong.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error, bool& help) {
  Options o;
  help = false;
  using Setter = std::function<bool(const std::string&)>;
  // These three helpers build setters that hold a reference to the target field, so a setter must
  // not outlive the object it writes to. This one decodes escapes and allows an empty text.
  auto text = [](std::string& field) {
    return Setter([&field](const std::string& v) { return Unescape(v, field); });
  };
  // Paths are taken literally, with no escapes decoded, and must not be empty.
  auto path = [](std::string& field) {
    return Setter([&field](const std::string& v) {
      field = v;
      return !v.empty();
    });
  };
  // The cast to the field's own type is unchecked, so the bounds given in the table must fit that
  // type.
  auto integer = [](auto& field, std::int64_t low, std::int64_t high) {
    return Setter([&field, low, high](const std::string& v) {
      std::int64_t n = 0;
      if (!ParseInteger(v, low, high, n)) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      return true;
    });
  };
  constexpr std::int64_t kMax = std::int64_t{1} << 40;
  // These locals stand in for fields that the setters cannot fill directly: the optional ones, and
  // the seed, which is narrower than the parsed integer. They are copied over after the loop.
  std::int64_t flood = 0;
  std::int64_t seed = 1;
  std::string early;
  const std::map<std::string, Setter> with_value = {
      {"--link", path(o.link)},
      {"--listen",
       [&o](const std::string& v) {
         const auto colon = v.rfind(':');
         if (colon == std::string::npos || colon == 0) return false;
         std::int64_t port = 0;
         if (!ParseInteger(v.substr(colon + 1), 0, 65535, port)) return false;
         o.listen_host = v.substr(0, colon);
         o.listen_port = static_cast<int>(port);
         return true;
       }},
      {"--password", text(o.password)},
      {"--connect-reply", text(o.connect_reply)},
      {"--ack", text(o.ack_reply)},
      {"--accept",
       [&o](const std::string& v) {
         // Names are added to the set, so a repeated --accept extends the list where other options
         // overwrite their value. An empty item, as in A,,B, is refused, but a comma at the very
         // end yields no further item and passes.
         std::stringstream list(v);
         std::string item;
         while (std::getline(list, item, ',')) {
           if (item.empty()) return false;
           o.accepted.insert(item);
         }
         return !v.empty();
       }},
      {"--bl-file", path(o.bl_file)},
      {"--sl-file", path(o.sl_file)},
      {"--lines", integer(o.data_lines, 0, 10'000'000)},
      {"--header-lines", integer(o.header_lines, 0, 1000)},
      {"--record", path(o.record_file)},
      {"--sent", path(o.sent_file)},
      {"--bps", integer(o.bps, 1, 100'000'000)},
      {"--chunk", integer(o.chunk, 1, 1 << 24)},
      {"--gap", integer(o.gap_ms, 0, 3'600'000)},
      {"--early-reply", text(early)},
      {"--late-end", integer(o.late_end_ms, 0, 3'600'000)},
      {"--hangup-after", integer(o.hangup_after, 0, kMax)},
      {"--garbage", integer(o.garbage, 0, 1 << 24)},
      {"--flood", integer(flood, 0, kMax)},
      {"--seed", integer(seed, 0, 0xffffffffLL)},
      {"--replay", path(o.replay_file)},
      {"--sessions", integer(o.sessions, 0, 1'000'000)},
      {"--time-limit",
       [&o](const std::string& v) {
         char* end = nullptr;
         o.time_limit = std::strtod(v.c_str(), &end);
         // The comparisons also turn away the infinity and NaN spellings that strtod understands.
         return !v.empty() && *end == '\0' && o.time_limit > 0 && o.time_limit < 1e7;
       }},
  };
  const std::map<std::string, bool*> flags = {
      {"--silent", &o.silent},
      {"--ignore-commands", &o.ignore_commands},
      {"--wrong-password", &o.wrong_password},
      {"--zero-bytes", &o.zero_bytes},
      {"--split-markers", &o.split_markers},
      {"--timestamps", &o.timestamps},
      {"--quiet", &o.quiet},
      {"--replay-timing", &o.replay_timing},
  };
  bool early_given = false;
  bool flood_given = false;
  bool gap_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    bool has_value = false;
    // Only the first equals sign splits, so --password=a=b yields the value a=b.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "--help" || name == "-h") {
      help = true;
      return std::nullopt;
    }
    // A flag written with a value, such as --quiet=1, does not match here and ends up reported as
    // an unknown option.
    if (const auto flag = flags.find(name); flag != flags.end() && !has_value) {
      *flag->second = true;
      continue;
    }
    const auto setter = with_value.find(name);
    if (setter == with_value.end()) {
      error = "unknown option '" + name + "' (see --help)";
      return std::nullopt;
    }
    if (!has_value) {
      if (i + 1 == argc) {
        error = "option " + name + " needs a value";
        return std::nullopt;
      }
      // The next argument is consumed whatever it looks like, even if it starts with two dashes.
      value = argv[++i];
    }
    if (!setter->second(value)) {
      error = "bad value '" + value + "' for " + name;
      return std::nullopt;
    }
    // Remembers that an option was present, because its value alone cannot tell: --flood 0 means
    // endless flooding, while no --flood means none.
    early_given |= name == "--early-reply";
    flood_given |= name == "--flood";
    gap_given |= name == "--gap";
  }
  // The text setter lets an empty value through, so it is caught here.
  if (o.password.empty()) {
    error = "the password must not be empty";
    return std::nullopt;
  }
  if (o.replay_timing && o.replay_file.empty()) {
    error = "--replay-timing needs --replay";
    return std::nullopt;
  }
  // A replay keeps the recorded chunks apart: each goes out a little after the one before.
  if (!o.replay_file.empty() && !gap_given) o.gap_ms = kReplayGapMs;
  // The optional is set only when the option was given, even with an empty text.
  if (early_given) o.early_reply = early;
  if (flood_given) o.flood = flood;
  // Nothing is lost in the cast: the table limits the seed to 0xffffffff.
  o.seed = static_cast<std::uint32_t>(seed);
  return o;
}

}  // namespace nivra::sim
