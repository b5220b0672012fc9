#include "app/form1.hpp"

#include <algorithm>
#include <limits>

#include "app/password.hpp"
#include "dialogue/script.hpp"
#include "dialogue/time_stamp.hpp"
#include "framework/text.hpp"
#include "platform/files.hpp"

namespace nivra {

namespace {

constexpr std::uint32_t kWatchdogInterval = 60000;

constexpr const char* kBanner = "KD-7300 Utility NIVRA Ver 1.0";
constexpr const char* kUsage = "NIVRA [Comport] [Password] [Command]";

constexpr const char* kLogFile = "error.log";
constexpr const char* kLogHeader = "#NIVRA log data";
constexpr const char* kComOpenError = "Com Open Error";
constexpr const char* kConnectError = "Connect Error";
constexpr std::int32_t kSettlePause = 500;

}  // namespace

std::int32_t PowerOffSeconds(const std::string& argument) {
  const std::string digits = ExtractDigits(argument);
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) return 0;
  }
  return static_cast<std::int32_t>(value);
}

std::uint8_t DialoguePortNumber(const std::string& argument) {
  const std::string digits = ExtractDigits(argument);
  if (digits.empty()) return 1;
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) return 1;
  }
  return static_cast<std::uint8_t>(value % 256);
}

std::uint32_t PowerOffWatchdogInterval(std::int32_t seconds) {
  const std::int64_t ms = std::int64_t{seconds} * 1000 + kWatchdogInterval;
  constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::uint32_t>(ms > kLargest ? kLargest : ms);
}

TForm1::TForm1(Application& app, FormServices services)
    : TForm(app),
      Timer1(app),
      Timer2(app),
      services_(std::move(services)),
      Comm1(services_.serial, [&app](std::exception_ptr error) { app.HandleException(error); }) {
  // The stored description: no handshaking on the line, the exit timer rests, the watchdog
  // counts from here on.
  Comm1.SetFlowControls({});
  Comm1.SetOnCommReceive(
      [this](TComm& sender, std::uint16_t size) { Comm1CommReceive(sender, size); });
  Timer1.SetEnabled(false);
  Timer1.SetInterval(1000);
  Timer1.SetOnTimer([this] { Timer1Timer(); });
  Timer2.SetInterval(kWatchdogInterval);
  Timer2.SetEnabled(true);
  Timer2.SetOnTimer([this] { Timer2Timer(); });

  if (services_.watch_interrupts) {
    // The request arrives on a thread of its own; the main thread acts on it.
    interrupts_ = services_.watch_interrupts(
        [this, &app](int status) { app.Post([this, status] { Interrupt(status); }); });
  }

  try {
    FormCreate();
  } catch (...) {
    // The rest of start-up is skipped and Timer1 never starts: the watchdog ends the run.
    {
      std::lock_guard lock(dialogue_lock_);
      exit_status_ = kExitStartupFailed;
    }
    app.HandleException(std::current_exception());
  }
}

TForm1::~TForm1() {
  // The port's watcher goes first: a reply that is being handled finishes while everything it
  // uses is still there, and no later one starts.
  Comm1.Close();
  interrupts_.reset();
  FormDestroy();
}

void TForm1::FormCreate() {
  State = dsIdle;
  Capturing = false;
  Memo1.Clear();
  Memo2.Clear();
  ExitMessage.clear();
  RecvBuffer.clear();
  Timer1.SetEnabled(false);

  settings_file_ = SettingsFileName(services_.executable_path, services_.is_lead_byte);
  settings_ = ReadSettings(services_.profile, settings_file_);

  const std::string a1 = Argument(services_.arguments, 1);
  const std::string a2 = Argument(services_.arguments, 2);
  const std::string a3 = Argument(services_.arguments, 3);
  if (!a1.empty() && !a2.empty() && !a3.empty()) {
    RunDialogue(a1, a2, a3);
    return;
  }

  Console& console = app().console();
  console.PrintLine(kBanner);
  console.PrintLine("");
  console.PrintLine(kUsage);

  if (services_.upper_case(a1) == "INI") {
    console.PrintLine("Ini file save");
    IniSave();
  }
  if (services_.upper_case(a1) == "PCOFF") PowerOffMode(a2);

  Timer1.SetInterval(1);
  Timer1.SetEnabled(true);
}

std::string TForm1::InWorkingFolder(const std::string& name) const {
  const bool absolute = (!name.empty() && (name[0] == '/' || name[0] == '\\')) ||
                        (name.size() > 1 && name[1] == ':');
  if (services_.working_folder.empty() || absolute) return name;
  return services_.working_folder + "/" + name;
}

void TForm1::RunDialogue(const std::string& port, const std::string& password,
                         const std::string& command) {
  {
    std::lock_guard lock(dialogue_lock_);
    dialogue_run_ = true;
    exit_status_ = kExitNoAnswer;
  }
  // The clock is read once: a run that starts at midnight gets one consistent moment.
  dialogue::Separators separators;
  services_.date_time_separators(separators.date, separators.time);
  TimeStamp = dialogue::FormatTimeStamp(services_.local_now(), separators);

  Comm1.SetPort(DialoguePortNumber(port));
  Password = DialoguePassword(password, {services_.environment, services_.input_line});
  if (services_.keep_secret) services_.keep_secret(Password);
  Command = services_.upper_case(command);

  if (!Command.empty() && Command.front() == '*') {
    // Looked up as typed, then without regard to case; named in messages as the command has it.
    const std::string typed = dialogue::ScriptName(command);
    const std::string path = platform::FindFileIgnoringCase(InWorkingFolder(typed));
    Memo2.SetText(
        dialogue::ScriptText(dialogue::ReadScriptFile(path, dialogue::ScriptName(Command))));
  }

  try {
    Comm1.SetBaudRate(settings_.bps);
    Comm1.Open();
    Handshake();
  } catch (...) {
    if (!interrupted_.load()) ReportComOpenError(std::current_exception());
  }
  if (interrupted_.load()) {
    // The request came while start-up was still under way: end as soon as the loop runs.
    Timer1.SetInterval(1);
    Timer1.SetEnabled(true);
  }
}

void TForm1::Handshake() {
  Delay(kSettlePause);
  if (interrupted_.load()) return;
  {
    std::lock_guard lock(dialogue_lock_);
    Connected = false;
    State = dsConnecting;
    ExitMessage = kConnectError;
  }
  Timer1.SetInterval(1);

  const std::int64_t wait_ms =
      std::min<std::int64_t>(std::int64_t{settings_.wait} * 1000,
                             std::numeric_limits<std::int32_t>::max());
  for (std::int64_t sent = 0; sent <= std::int64_t{settings_.loop}; ++sent) {
    Comm1.WriteString(Password);
    Delay(static_cast<std::int32_t>(std::max<std::int64_t>(wait_ms, -1)));
    if (interrupted_.load()) return;
    if (IsConnected()) break;
  }
  Timer1.SetEnabled(false);

  if (IsConnected()) {
    {
      std::lock_guard lock(dialogue_lock_);
      State = dsCommand;
    }
    SendCommand();
    return;
  }
  if (settings_.errlog) LogSave(kLogFile, TimeStamp + " " + kConnectError, kLogHeader);
  {
    std::lock_guard lock(dialogue_lock_);
    exit_status_ = kExitConnectError;
  }
  Timer1.SetEnabled(true);
}

bool TForm1::IsConnected() {
  std::lock_guard lock(dialogue_lock_);
  return Connected;
}

void TForm1::ReportComOpenError(std::exception_ptr error) {
  Console& console = app().console();
  console.PrintLine(kComOpenError);
  // Standard output keeps its one line; standard error says why.
  try {
    std::rethrow_exception(error);
  } catch (const ECommOpenError& e) {
    if (e.ErrorCode == -1) {
      const std::string name = "COM" + std::to_string(Comm1.Port());
      const std::string device =
          e.Device.empty() || e.Device == name ? name : name + " (" + e.Device + ")";
      console.ErrorLine(device + " could not be opened: " + platform::OpenErrorReason(e.SystemError));
    } else {
      console.ErrorLine(e.what());
    }
  } catch (const std::exception& e) {
    console.ErrorLine(e.what());
  } catch (...) {
    console.ErrorLine("unknown error");
  }
  if (settings_.errlog) LogSave(kLogFile, TimeStamp + " " + kComOpenError, kLogHeader);
  std::lock_guard lock(dialogue_lock_);
  exit_status_ = kExitComOpenError;
}

void TForm1::SendCommand() {
  if (Command.empty() || Command.front() != '*') {
    if (Command == "BL" || Command == "SL") {
      // Ready before the command goes out, so that every reply is captured.
      std::lock_guard lock(dialogue_lock_);
      RecvBuffer.clear();
      Memo1.Clear();
      list_end_ = std::string::npos;
      Capturing = true;
    }
    Comm1.WriteString(Command + "\r");
    return;
  }
  // Every line with its CR, then one lone CR: n + 1 writes.
  const std::vector<std::string> lines = dialogue::ScriptLines(Memo2.Text());
  for (const std::string& line : lines) Comm1.WriteString(line + "\r");
  Comm1.WriteString("\r");
  // A countdown that replies have started already keeps running: the run ends two seconds
  // after the last of them, not at once.
  std::lock_guard lock(dialogue_lock_);
  if (!Timer1.Enabled()) Timer1.SetInterval(1);
}

void TForm1::Comm1CommReceive(TComm& Sender, std::uint16_t Size) {
  std::string chunk(Size, '\0');
  const std::int32_t read = Sender.Read(chunk.data(), Size);
  chunk.resize(static_cast<std::size_t>(std::clamp<std::int32_t>(read, 0, Size)));

  std::lock_guard lock(dialogue_lock_);
  if (finished_) return;
  dialogue::ReplyContext context = Context();
  dialogue::HandleChunk(context, *this, chunk, outcome_);
}

dialogue::ReplyContext TForm1::Context() {
  return dialogue::ReplyContext{State,     Connected, Capturing, ExitMessage,    RecvBuffer,
                                Memo1,     Command,   TimeStamp, list_end_,      settings_.print,
                                settings_.errlog};
}

void TForm1::LogSave(std::string FileName, std::string Entry, std::string Header) {
  std::lock_guard lock(log_lock_);
  // A lost entry is not reported: the log never stops the dialogue.
  platform::AppendLine(InWorkingFolder(FileName), Entry + "\r\n", Header + "\r\n");
}

void TForm1::Interrupt(int status) {
  {
    std::lock_guard lock(dialogue_lock_);
    if (finished_) return;
    finished_ = true;
    State = dsIdle;
    ExitMessage.clear();
    exit_status_ = status;
  }
  interrupted_.store(true);
  // Closing drops DTR, discards both queues and gives the device back.
  Comm1.Close();
  Close();
}

void TForm1::EndOfRun() {
  std::lock_guard lock(dialogue_lock_);
  if (!dialogue_run_ || finished_) return;
  if (exit_status_ == kExitNoAnswer) {
    dialogue::ReplyContext context = Context();
    dialogue::FinishPendingList(context, *this, outcome_);
  }
  finished_ = true;
  State = dsIdle;
  using dialogue::ReplyOutcome;
  if (exit_status_ == kExitNoAnswer && Capturing && outcome_ != ReplyOutcome::kCommandError &&
      outcome_ != ReplyOutcome::kListFileError) {
    const std::string file = Command == "BL" ? "blist.txt" : "slist.txt";
    app().console().ErrorLine("The list is incomplete: " + file + " was not written");
  }
}

int TForm1::ExitStatus() const {
  std::lock_guard lock(dialogue_lock_);
  return ExitStatusLocked();
}

int TForm1::ExitStatusLocked() const {
  if (!dialogue_run_ || exit_status_ != kExitNoAnswer) return exit_status_;
  using dialogue::ReplyOutcome;
  switch (outcome_) {
    case ReplyOutcome::kAnswered:
      return Capturing ? kExitNoAnswer : kExitOk;
    case ReplyOutcome::kCommandError:
      return kExitCommandError;
    case ReplyOutcome::kListFileError:
      return kExitListFileError;
    case ReplyOutcome::kNone:
    case ReplyOutcome::kIncomplete:
      break;
  }
  return kExitNoAnswer;
}

// ---- what a reply makes happen (dialogue lock held) ----------------------------------------

void TForm1::PrintLine(std::string_view line) { app().console().PrintLine(line); }
void TForm1::Echo(std::string_view bytes) { app().console().Write(bytes); }
void TForm1::ErrorLine(std::string_view utf8_message) { app().console().ErrorLine(utf8_message); }

void TForm1::RestartExitTimer(std::uint32_t ms) {
  Timer1.SetEnabled(false);
  Timer1.SetInterval(ms);
  Timer1.SetEnabled(true);
}

void TForm1::SetExitTimerInterval(std::uint32_t ms) { Timer1.SetInterval(ms); }

void TForm1::Log(const std::string& entry) { LogSave(kLogFile, entry, kLogHeader); }

std::string TForm1::SaveList(const std::string& file, std::string_view bytes) {
  return platform::ReplaceFile(InWorkingFolder(file), bytes);
}

void TForm1::PowerOffMode(const std::string& seconds_argument) {
  Console& console = app().console();
  console.PrintLine("PowerOffWindows");
  const std::int32_t seconds = PowerOffSeconds(seconds_argument);
  Timer2.SetInterval(PowerOffWatchdogInterval(seconds));
  if (seconds > 0) {
    for (std::int32_t left = seconds; left >= 0; --left) {
      console.PrintLine(std::to_string(left));
      Delay(1000);
      // Ctrl+C during the countdown calls the shutdown off.
      if (interrupted_.load()) return;
    }
  }
  PowerOffWindows();
}

void TForm1::FormDestroy() { app().console().Release(); }

void TForm1::Timer1Timer() {
  Timer1.SetEnabled(false);
  std::string message;
  {
    std::lock_guard lock(dialogue_lock_);
    message = ExitMessage;
  }
  if (!message.empty()) app().console().PrintLine(message);
  Close();
  if (app().Terminated()) EndOfRun();
}

void TForm1::Timer2Timer() {
  Close();
  if (app().Terminated()) EndOfRun();
}

void TForm1::Delay(std::int32_t ms) { app().Delay(ms); }

void TForm1::IniSave() { nivra::IniSave(services_.profile, settings_file_, settings_); }

void TForm1::PowerOffWindows() { services_.power.PowerOff(); }

}  // namespace nivra
