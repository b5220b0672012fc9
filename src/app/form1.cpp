#include "app/form1.hpp"

#include <limits>

#include "framework/text.hpp"

namespace nivra {

namespace {

constexpr std::uint32_t kWatchdogInterval = 60000;

constexpr const char* kBanner = "KD-7300 Utility NIVRA Ver 1.0";
constexpr const char* kUsage = "NIVRA [Comport] [Password] [Command]";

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

std::uint32_t PowerOffWatchdogInterval(std::int32_t seconds) {
  const std::int64_t ms = std::int64_t{seconds} * 1000 + kWatchdogInterval;
  constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::uint32_t>(ms > kLargest ? kLargest : ms);
}

TForm1::TForm1(Application& app, FormServices services)
    : TForm(app),
      Comm1(services.serial, [&app](std::exception_ptr error) { app.HandleException(error); }),
      Timer1(app),
      Timer2(app),
      services_(std::move(services)) {
  // The stored description: no handshaking on the line, the exit timer rests, the watchdog
  // counts from here on.
  Comm1.SetFlowControls({});
  Timer1.SetEnabled(false);
  Timer1.SetInterval(1000);
  Timer1.SetOnTimer([this] { Timer1Timer(); });
  Timer2.SetInterval(kWatchdogInterval);
  Timer2.SetEnabled(true);
  Timer2.SetOnTimer([this] { Timer2Timer(); });

  try {
    FormCreate();
  } catch (...) {
    // The rest of start-up is skipped and Timer1 never starts: the watchdog ends the run.
    exit_status_ = kExitStartupFailed;
    app.HandleException(std::current_exception());
  }
}

TForm1::~TForm1() { FormDestroy(); }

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

void TForm1::RunDialogue(const std::string& /*port*/, const std::string& password,
                         const std::string& command) {
  // The exchange with the device comes with the dialogue; until it answers, a run that the
  // watchdog ends has no complete answer.
  Password = password;
  Command = services_.upper_case(command);
  exit_status_ = kExitNoAnswer;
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
    }
  }
  PowerOffWindows();
}

void TForm1::FormDestroy() { app().console().Release(); }

void TForm1::Timer1Timer() {
  Timer1.SetEnabled(false);
  if (!ExitMessage.empty()) app().console().PrintLine(ExitMessage);
  Close();
}

void TForm1::Timer2Timer() { Close(); }

void TForm1::Delay(std::int32_t ms) { app().Delay(ms); }

void TForm1::IniSave() { nivra::IniSave(services_.profile, settings_file_, settings_); }

void TForm1::PowerOffWindows() { services_.power.PowerOff(); }

}  // namespace nivra
