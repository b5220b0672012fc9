// The utility modes of the main controller, the runs without a dialogue: PORTS, --version, the
// banner and usage with --help, INI and PCOFF. FormCreate chooses them; the rest of the form is
// in form1.cpp.
#include <string>
#include <vector>

#include "app/form1.hpp"
#include "app/help.hpp"
#include "app/port_list.hpp"
#include "app/settings_check.hpp"
#include "app/version.hpp"
#include "platform/serial_ports.hpp"

namespace nivra {

namespace {

constexpr const char* kBanner = "KD-7300 Utility NIVRA Ver 1.0";
constexpr const char* kUsage = "NIVRA [Comport] [Password] [Command]";

}  // namespace

void TForm1::UtilityMode(const std::string& a1, const std::string& a2,
                         const std::string& unreadable) {
  const bool help = IsHelpArgument(a1);
  const bool version = IsVersionArgument(a1);
  Console& console = app().console();
  if (services_.upper_case(a1) == "PORTS") {
    // No banner: the list is for scripts to read, one port a line and nothing else. A settings
    // file that cannot be read is said on standard error, and the list goes without its [PORTS].
    if (!unreadable.empty()) {
      console.ErrorLine(SettingsReadError(settings_file_, unreadable).what());
    }
    const std::vector<PortMapping> mappings =
        unreadable.empty() ? ReadPortMappings(settings_read_) : std::vector<PortMapping>{};
    const std::vector<PortMapping> unused =
        unreadable.empty() ? ReadUnusedPortMappings(settings_read_) : std::vector<PortMapping>{};
    const bool by_com_name = platform::PortsOpenByComName();
    for (const std::string& line :
         PortListLines(services_.list_ports(MappedDevices(mappings, by_com_name)), mappings,
                       by_com_name, unused)) {
      console.PrintLine(line);
    }
    Timer1.SetInterval(1);
    Timer1.SetEnabled(true);
    return;
  }
  if (version) {
    console.PrintLine(VersionLine(kVersion));
    Timer1.SetInterval(1);
    Timer1.SetEnabled(true);
    return;
  }
  console.PrintLine(kBanner);
  console.PrintLine("");
  console.PrintLine(kUsage);
  if (help) {
    const SettingsFileFacts facts{settings_file_, SettingsFromVariable(), SettingsFilePresent()};
    for (const std::string& line : HelpLines(facts, services_.device_paths, services_.console_events)) {
      console.PrintLine(line);
    }
    Timer1.SetInterval(1);
    Timer1.SetEnabled(true);
    return;
  }

  const bool ini = services_.upper_case(a1) == "INI";
  if (!unreadable.empty() && !ini) {
    console.ErrorLine(SettingsReadError(settings_file_, unreadable).what());
  }
  if (ini) {
    console.PrintLine("Ini file save");
    if (!unreadable.empty()) throw SettingsReadError(settings_file_, unreadable);
    try {
      IniSave();
    } catch (const IniWriteError& e) {
      // Nothing is held and no one is there to close a message: the run ends at once.
      console.ErrorLine(e.what());
      console.ErrorLine(IniWriteReason(settings_file_));
      run_end_.startup_failed = true;
      run_end_.startup_reason = e.what();
      Timer1.SetInterval(1);
      Timer1.SetEnabled(true);
      return;
    }
  }
  if (services_.upper_case(a1) == "PCOFF") PowerOffMode(a2);

  Timer1.SetInterval(1);
  Timer1.SetEnabled(true);
}

void TForm1::PowerOffMode(const std::string& seconds_argument) {
  WatchInterrupts();
  Console& console = app().console();
  console.PrintLine("PowerOffWindows");
  const std::int32_t seconds = PowerOffSeconds(seconds_argument);
  // Timer2 counts afresh only when its interval changes, and the watchdog's value with it.
  if (const std::uint32_t ms = PowerOffWatchdogInterval(seconds); ms != Timer2.Interval()) {
    Timer2.SetInterval(ms);
    RestartWatchdog(app().clock().Ticks(), ms);
  }
  if (seconds > 0) {
    for (std::int32_t left = seconds; left >= 0; --left) {
      console.PrintLine(std::to_string(left));
      Delay(1000);
      // Ctrl+C during the countdown calls the shutdown off.
      if (run_end_.interrupt != 0) return;
    }
  }
  PowerOffWindows();
}

void TForm1::IniSave() {
  // Nothing is written to a file that is not a settings file, or that the shared folder's rules
  // keep from this user.
  if (const std::string refusal = IniWriteRefusal(settings_file_, settings_read_);
      !refusal.empty()) {
    throw IniRefusedError(settings_file_, refusal);
  }
  // The file's own values: what --set gave is for this run only.
  nivra::IniSave(services_.profile, settings_file_, ReadSettings(settings_read_));
}

void TForm1::PowerOffWindows() { services_.power.PowerOff(); }

}  // namespace nivra
