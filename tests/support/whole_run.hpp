#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/form1.hpp"
#include "framework/application.hpp"
#include "support/memory_profile_store.hpp"
#include "support/recording_console.hpp"
#include "support/scripted_device.hpp"
#include "support/temp_folder.hpp"

namespace nivra::testing {

#ifdef _WIN32
inline const std::string kExe = "C:\\nivra\\nivra.exe";
inline const std::string kIni = "C:\\nivra\\nivra.Ini";
#else
inline const std::string kExe = "/opt/nivra/nivra";
inline const std::string kIni = "/opt/nivra/nivra.Ini";
#endif

// The start time of every run: nine seconds after 7:04 on 5 March 2024.
inline std::tm WholeRunStartTime() {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 4;
  t.tm_sec = 9;
  return t;
}
inline void WholeRunSeparators(char& date, char& time) {
  date = '/';
  time = ':';
}
inline const std::string kWholeRunStamp = "2024/03/05 07:04:09";

// One whole run of the program: the form from its load to the end of the event loop, with a
// scripted device behind the fake driver, a hand-driven tick counter that delivers the device's
// scheduled chunks, settings in memory, a temporary working folder and a fixed start time.
// Every chunk is handled before the run goes on, so a run proceeds in one order whatever the
// machine's speed.
struct WholeRun {
  // A setting of the settings file, as stored text.
  void Set(const std::string& section, const std::string& key, const std::string& value) {
    profile.values[{kIni, section, key}] = value;
  }

  void Run(std::vector<std::string> args) {
    Application app(clock, console);
    FormServices services{profile, power, device, kExe, std::move(args)};
    services.working_folder = folder.Path().string();
    services.local_now = &WholeRunStartTime;
    services.date_time_separators = &WholeRunSeparators;
    services.watch_interrupts = [this](std::function<void(int)> on_interrupt) {
      interrupt = std::move(on_interrupt);
      return std::make_unique<platform::InterruptWatch>();
    };
    if (customise) customise(services);
    TForm1& form = app.CreateForm<TForm1>(std::move(services));
    watchdog_interval = form.Timer2.Interval();
    timer1_enabled_after_create = form.Timer1.Enabled();
    command = form.session().Variables().Command;
    app.Run();
    ended_at = clock.Ticks();
    open_handles_when_loop_ended = device.OpenHandles();
    status = form.ExitStatus();
    archived_list = form.ArchivedList();
    app.DestroyMainForm();
  }

  std::string File(const std::string& name) const { return ReadBytes(folder.File(name)); }
  bool Exists(const std::string& name) const {
    return std::filesystem::exists(folder.Path() / name);
  }
  std::string Written() const { return device.Written(); }

  // Changes the services before the form is made (for a run that needs other ones).
  std::function<void(FormServices&)> customise;
  ScriptedDevice device;
  DeviceClock clock{device};
  RecordingConsole console;
  MemoryProfileStore profile;
  RecordingPower power;
  TempFolder folder;
  // Raises an interrupt request as the system would (set once the form watches for them).
  std::function<void(int)> interrupt;

  // As they stood when the creation handler had returned.
  std::uint32_t watchdog_interval = 0;
  bool timer1_enabled_after_create = false;
  std::string command;
  // When the event loop ended, on the hand-driven counter, and the exit status.
  std::uint32_t ended_at = 0;
  int status = -1;
  // Where the run archived its list (archive=), as the run's end reads it.
  std::string archived_list;
  // Ports still open when the event loop had ended, before the form was destroyed.
  int open_handles_when_loop_ended = -1;
};

}  // namespace nivra::testing
