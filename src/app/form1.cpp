#include "app/form1.hpp"

// The main controller: its creation and the choice of a run's mode, the timers' events and what
// the dialogue makes happen. The utility modes are in modes.cpp, the start of a dialogue in
// form1_dialogue.cpp, how a run ends in form1_end.cpp.
#include "app/form1.hpp"

#include <optional>
#include <string>
#include <vector>

#include "app/help.hpp"
#include "app/port_reasons.hpp"
#include "app/run_deadline.hpp"
#include "framework/text.hpp"
#include "platform/files.hpp"
#include "platform/outside_text.hpp"

namespace nivra {

namespace {

// How often the progress timer looks at a list capture.
constexpr std::uint32_t kProgressTimerMs = ProgressLine::kMinRedrawMs;

constexpr const char* kLogFile = "error.log";
constexpr const char* kLogHeader = "#NIVRA log data";

}  // namespace

std::string CaptureProgressText(const dialogue::CaptureProgress& progress,
                                std::uint32_t since_command_ms, std::uint32_t watchdog_left_ms) {
  // Whole seconds: elapsed ones rounded down, the watchdog's rounded up so that it shows 0 only
  // when it is due.
  return std::string(progress.file) + ": " + std::to_string(progress.bytes) + " bytes, " +
         std::to_string(progress.lines) + " lines, " + std::to_string(since_command_ms / 1000) +
         " s, watchdog " + std::to_string((std::uint64_t{watchdog_left_ms} + 999) / 1000) + " s";
}

TForm1::TForm1(Application& app, FormServices services)
    : TForm(app),
      Timer1(app),
      Timer2(app),
      Timer3(app),
      services_(std::move(services)),
      progress_(app.console(), app.clock()),
      Comm1(services_.serial, [this, &app](std::exception_ptr error) {
        // The watcher has ended on a line that keeps failing: nothing more can come, so the
        // run ends now rather than at the watchdog. Its text is said with the run's end, and
        // only when the run did not succeed.
        try {
          std::rethrow_exception(error);
        } catch (const ECommLineLost& e) {
          app.Post([this, text = std::string(e.what())] {
            if (run_end_.line_lost_text.empty()) run_end_.line_lost_text = text;
            LineGone();
          });
        } catch (...) {
          // The watcher goes on waiting. A text of the component's own is followed by the
          // English line that says what happened.
          app.HandleException(error);
          if (const std::string reason = ReceiveErrorReason(error); !reason.empty()) {
            ErrorLine(reason);
          }
        }
      }) {
  run_start_ = RunStart::Now(app.clock().Ticks());
  // The stored description: no handshaking on the line, the exit timer rests, the watchdog
  // counts from here on.
  Comm1.SetFlowControls({});
  Comm1.SetOnCommReceive(
      [this](TComm& sender, std::uint16_t size) { Comm1CommReceive(sender, size); });
  Timer1.SetEnabled(false);
  Timer1.SetInterval(1000);
  Timer1.SetOnTimer([this] { Timer1Timer(); });
  Timer2.SetInterval(kDefaultWatchdogMs);
  Timer2.SetEnabled(true);
  RestartWatchdog(app.clock().Ticks(), Timer2.Interval());
  Timer2.SetOnTimer([this] { Timer2Timer(); });
  Timer3.SetEnabled(false);
  Timer3.SetInterval(kProgressTimerMs);
  Timer3.SetOnTimer([this] { Timer3Timer(); });

  try {
    FormCreate();
  } catch (...) {
    // The rest of start-up is skipped and Timer1 never starts: the watchdog ends the run.
    run_end_.startup_failed = true;
    try {
      throw;
    } catch (const std::exception& e) {
      run_end_.startup_reason = e.what();
    } catch (...) {
    }
    app.HandleException(std::current_exception());
    if (const std::string reason = StartupErrorReason(std::current_exception());
        !reason.empty()) {
      ErrorLine(reason);
    }
    EndAfterFailure();
  }
}

TForm1::~TForm1() {
  // The port's watcher goes first: a reply that is being handled finishes while everything it
  // uses is still there, and no later one starts. Only a run that ended well with every byte
  // gone keeps the output queue; it is empty then, and a device that stopped reading must not
  // hold the close.
  Comm1.Close(!dialogue::Conclude(EndFacts()).keep_output);
  interrupts_.reset();
  try {
    RecordRun();
  } catch (const std::exception& e) {
    app().console().ErrorLine(std::string("The run was not recorded: ") + e.what());
  }
  FormDestroy();
}

void TForm1::FormCreate() {
  session_.Reset();
  Memo2.Clear();
  Timer1.SetEnabled(false);

  settings_file_ = !services_.settings_file.empty()
                       ? services_.settings_file
                       : SettingsFileInUse(services_.executable_path, services_.environment_path,
                                           services_.is_lead_byte);
  settings_read_ = services_.settings_read ? std::move(*services_.settings_read)
                                           : services_.profile.Load(settings_file_);
  services_.settings_read.reset();
  const platform::ProfileSnapshot run_settings = WithOverrides(settings_read_, services_.overrides);
  settings_ = ReadSettings(run_settings);
  runlog_file_ = ReadRunLogFile(run_settings);
  metrics_file_ = ReadMetricsFile(run_settings);
  std::vector<std::string> warnings;
  if (std::string notice = SettingsTextNotice(settings_read_, settings_file_); !notice.empty()) {
    warnings.push_back(std::move(notice));
  }
  limits_ = ReadRunLimits(run_settings, settings_file_, warnings);
  archive_ = ReadArchiveSettings(run_settings, settings_file_, warnings);
  for (const std::string& warning : warnings) app().console().ErrorLine(warning);
  if (const std::uint32_t ms = static_cast<std::uint32_t>(limits_.watchdog) * 1000;
      ms != Timer2.Interval()) {
    Timer2.SetInterval(ms);
    RestartWatchdog(app().clock().Ticks(), ms);
  }
  // A file that is there but unreadable gave every key its default and left [PORTS] unread: a
  // dialogue would send the password to a device nobody named, INI would overwrite the file.
  const std::string unreadable = settings_read_.Problem();

  const std::string a1 = Argument(services_.arguments, 1);
  const std::string a2 = Argument(services_.arguments, 2);
  const std::string a3 = Argument(services_.arguments, 3);
  const bool help = IsHelpArgument(a1);
  const bool version = IsVersionArgument(a1);
  if (!help && !version && !a1.empty() && !a2.empty() && !a3.empty()) {
    NoteRecordedRun(a1, a3);
    if (!unreadable.empty()) throw SettingsReadError(settings_file_, unreadable);
    // A settings file named by NIVRA_INI that is not there is most likely a typo: the run goes
    // on with the defaults, as for a missing file beside the executable, but says so.
    if (SettingsFromVariable() && !SettingsFilePresent()) {
      app().console().ErrorLine(platform::EscapeText(settings_file_) + " (named by " +
                                kSettingsVariable + ") does not exist; the defaults are used");
    }
    RunDialogue(a1, a2, a3);
    return;
  }

  UtilityMode(a1, a2, unreadable);
}

bool TForm1::SettingsFromVariable() const {
  if (services_.environment_path == nullptr) return false;
  const std::optional<std::string> named = services_.environment_path(kSettingsVariable);
  return named && !named->empty();
}

bool TForm1::SettingsFilePresent() const { return settings_read_.Present(); }

std::string TForm1::InWorkingFolder(const std::string& name) const {
  const bool absolute =
      (!name.empty() && (name[0] == '/' || name[0] == '\\')) || (name.size() > 1 && name[1] == ':');
  if (services_.working_folder.empty() || absolute) return name;
  return services_.working_folder + "/" + name;
}

void TForm1::LogSave(std::string FileName, std::string Entry, std::string Header) {
  // The log never stops the dialogue: a lost entry is said once, and the run goes on.
  const std::string path = InWorkingFolder(FileName);
  std::string reason;
  {
    std::lock_guard lock(log_lock_);
    if (platform::AppendLine(path, Entry + "\r\n", Header + "\r\n", &reason) || log_lost_) return;
    log_lost_ = true;
  }
  app().console().ErrorLine("The log " + path + " cannot be written (" + reason +
                            "); the run goes on without it");
}

dialogue::RunEnd TForm1::EndFacts() const {
  dialogue::RunEnd end = run_end_;
  session_.RecordEnd(end);
  return end;
}

int TForm1::ExitStatus() const { return dialogue::Conclude(EndFacts()).status; }

// ---- what the dialogue makes happen ---------------------------------------------------------

void TForm1::WriteString(const std::string& text) { Comm1.WriteString(text); }
void TForm1::PrintLine(std::string_view line) { app().console().PrintLine(line); }
void TForm1::Echo(std::string_view bytes) { app().console().Write(bytes); }
void TForm1::ErrorLine(std::string_view utf8_message) {
  // Runs of many devices share one journal: every reason names the port, unless it begins
  // with it already.
  if (port_label_.empty() || utf8_message.substr(0, port_label_.size()) == port_label_) {
    app().console().ErrorLine(utf8_message);
    return;
  }
  app().console().ErrorLine(port_label_ + ": " + std::string(utf8_message));
}

void TForm1::RestartExitTimer(std::uint32_t ms) { Timer1.RestartCountdown(ms); }

void TForm1::SetExitTimerInterval(std::uint32_t ms) { Timer1.SetInterval(ms); }
void TForm1::SetExitTimerEnabled(bool enabled) { Timer1.SetEnabled(enabled); }
bool TForm1::ExitTimerEnabled() { return Timer1.Enabled(); }

void TForm1::Log(const std::string& entry) { LogSave(kLogFile, entry, kLogHeader); }

void TForm1::RestartWatchdog(std::uint32_t now, std::uint32_t ms) {
  watchdog_.Restart(now, ms);
  // A write that would run past the watchdog's due time stops there.
  Comm1.SetWriteDeadline(app().clock(), watchdog_.Start(), watchdog_.Interval());
}

void TForm1::FormDestroy() { app().console().Release(); }

void TForm1::Timer1Timer() {
  Timer1.SetEnabled(false);
  const std::string message = session_.Variables().ExitMessage;
  if (!message.empty()) app().console().PrintLine(message);
  Close();
  if (app().Terminated()) EndOfRun(dialogue::EndCause::kReplies);
}

void TForm1::Timer2Timer() {
  Close();
  if (app().Terminated()) EndOfRun(dialogue::EndCause::kWatchdog);
}

void TForm1::Timer3Timer() {
  const dialogue::CaptureProgress progress = session_.Capture();
  if (!progress.active) {
    Timer3.SetEnabled(false);
    progress_.Clear();
    return;
  }
  const std::uint32_t now = app().clock().Ticks();
  progress_.Update(
      CaptureProgressText(progress, TicksSince(command_at_, now), watchdog_.Left(now)));
}

void TForm1::Delay(std::int32_t ms) {
  // An interrupt or a line gone for good ends the wait: the run is over, whatever the wait
  // was for.
  app().Delay(ms, [this] { return run_end_.interrupt != 0 || run_end_.line_gone; });
}

bool TForm1::StopRequested() { return interrupt_requested_.load() != 0; }

dialogue::LineErrorTally TForm1::LineErrors() { return PortLineErrors(); }

dialogue::LineErrorTally TForm1::PortLineErrors() const {
  const platform::LineErrorCounts counts = Comm1.LineErrors();
  return {counts.breaks, counts.framing, counts.parity, counts.overruns};
}

}  // namespace nivra
