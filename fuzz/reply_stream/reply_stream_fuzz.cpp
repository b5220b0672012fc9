// The reply stream: device bytes cut into chunks and handed to the receive handler one chunk at
// a time, as the port's watcher hands them over, compared with the same bytes in one chunk.
//
// Input: FLAGS, N, N chunk lengths, then the device's bytes.
// - FLAGS bits 0-1 choose the command (BL, SL, another command, a script), bit 2 the `print`
//   echo, bit 3 `errlog`, bit 4 a list file that cannot be written; FLAGS 0xFF with N = 0
//   repeats the bytes past the capture limit in chunks of 64 KiB, as a flooding device would.
// - The chunk lengths are used in turn (0 counts as 1); with N = 0 every chunk is one byte.
//
// Properties:
// - the capture never holds more than its limit;
// - once the handler has settled the command (a list written, "CMD ERROR", a flood) later
//   chunks change nothing; and what the chunks up to that point did (printed and error lines,
//   the echo, log entries, the list file and its bytes, how the command went, whether the run
//   ends at once, the dialogue variables) is what the same bytes do in one chunk. Where a run
//   settles is thus found whatever the cuts: a reply split over chunks is never lost.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "dialogue/reply.hpp"
#include "dialogue/session.hpp"

namespace {

using nivra::dialogue::ReplyOutcome;

// Records what the handler makes happen.
class RecordingEffects final : public nivra::dialogue::SessionEffects,
                               public nivra::dialogue::ListFiles {
 public:
  explicit RecordingEffects(bool list_file_fails) : list_file_fails_(list_file_fails) {}

  void WriteString(const std::string&) override {}
  void Delay(std::int32_t) override {}
  void PrintLine(std::string_view line) override { events.push_back("out: " + std::string(line)); }
  void Echo(std::string_view bytes) override { echo.append(bytes); }
  void ErrorLine(std::string_view message) override {
    events.push_back("err: " + std::string(message));
  }
  void SetExitTimerInterval(std::uint32_t ms) override { ends_at_once = ends_at_once || ms == 1; }
  void SetExitTimerEnabled(bool) override {}
  bool ExitTimerEnabled() override { return false; }
  void RestartExitTimer(std::uint32_t ms) override { ends_at_once = ends_at_once || ms == 1; }
  void Log(const std::string& entry) override { events.push_back("log: " + entry); }
  std::string Save(const std::string& file, std::string_view bytes) override {
    events.push_back("save: " + file + " (" + std::to_string(bytes.size()) + " bytes)");
    if (list_file_fails_) return "Permission denied";
    list_file = std::string(bytes);
    return {};
  }

  // Forgets what getting the session ready made happen.
  void Forget() {
    events.clear();
    echo.clear();
    list_file.clear();
    ends_at_once = false;
  }

  std::vector<std::string> events;
  std::string echo;
  std::string list_file;
  bool ends_at_once = false;

 private:
  bool list_file_fails_;
};

// One run of the handler over a stream: a session that has sent its command, and what happened
// from then on.
struct Run {
  explicit Run(const std::string& command, bool print, bool errlog, bool list_file_fails)
      : effects(list_file_fails) {
    nivra::dialogue::DialogueSettings settings;
    settings.print = print;
    settings.errlog = errlog;
    session.Begin(settings, "2026/12/15 23:59:59", "secret", command);
    session.StartConnecting();
    session.StartCommand();
    session.SendCommand();
    effects.Forget();
  }

  void Feed(std::string_view chunk) {
    session.Receive(chunk);
    NIVRA_FUZZ_CHECK(session.CaptureText().size() <= nivra::dialogue::kCaptureLimit,
                     "the capture stays within its limit");
  }

  bool Settled() const { return session.Variables().State != nivra::dsCommand; }

  RecordingEffects effects;
  nivra::TMemo Memo2;
  nivra::dialogue::Session session{Memo2, effects, effects};
};

void CheckSame(const Run& cut, const Run& whole) {
  NIVRA_FUZZ_CHECK(cut.effects.events == whole.effects.events, "the same lines and files");
  NIVRA_FUZZ_CHECK(cut.effects.list_file == whole.effects.list_file, "the same list file");
  NIVRA_FUZZ_CHECK(cut.effects.echo == whole.effects.echo, "the same echo");
  NIVRA_FUZZ_CHECK(cut.effects.ends_at_once == whole.effects.ends_at_once, "the same ending");
  NIVRA_FUZZ_CHECK(cut.session.Outcome() == whole.session.Outcome(), "the same outcome");
  const nivra::dialogue::DialogueVariables cut_vars = cut.session.Variables();
  const nivra::dialogue::DialogueVariables whole_vars = whole.session.Variables();
  NIVRA_FUZZ_CHECK(cut_vars.State == whole_vars.State, "the same state");
  NIVRA_FUZZ_CHECK(cut_vars.Capturing == whole_vars.Capturing, "the same capture flag");
  // A flood's capture is dropped whole: what it held when it stopped does not matter.
  if (cut.session.Outcome() != ReplyOutcome::kIncomplete) {
    NIVRA_FUZZ_CHECK(cut.session.CaptureText() == whole.session.CaptureText(), "the same capture");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t cut_count = std::min<std::size_t>(data[1], size - 2);
  const std::uint8_t* cuts = data + 2;
  std::string stream(reinterpret_cast<const char*>(data + 2 + cut_count), size - 2 - cut_count);

  static const char* const kCommands[] = {"BL", "SL", "ST", "*script.txt"};
  const std::string command = kCommands[flags & 3];
  const bool print = (flags & 4) != 0, errlog = (flags & 8) != 0, fails = (flags & 16) != 0;
  // A flood costs milliseconds a run, and the fuzzer, once it has found the pattern, would
  // spend its time there: the fuzzer leaves it to the replay of the saved flood input.
#ifdef NIVRA_FUZZING
  const bool flood = false;
#else
  const bool flood = flags == 0xFF && cut_count == 0 && !stream.empty();
#endif
  if (flood) {
    const std::string piece = stream;
    stream.reserve(nivra::dialogue::kCaptureLimit + 2 * piece.size());
    while (stream.size() <= nivra::dialogue::kCaptureLimit) stream += piece;
  }

  Run cut(command, print, errlog, fails);
  std::size_t pos = 0, consumed = 0;
  for (std::size_t i = 0; pos < stream.size(); ++i) {
    // A flood arrives in pieces the size of a port's input queue.
    std::size_t length = flood            ? std::size_t{64} * 1024
                         : cut_count == 0 ? 1
                                          : std::max<std::size_t>(cuts[i % cut_count], 1);
    length = std::min(length, stream.size() - pos);
    if (!cut.Settled()) consumed = pos + length;
    cut.Feed(std::string_view(stream).substr(pos, length));
    pos += length;
  }

  Run whole(command, print, errlog, fails);
  if (consumed > 0) whole.Feed(std::string_view(stream).substr(0, consumed));
  CheckSame(cut, whole);
  return 0;
}
