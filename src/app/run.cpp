#include "app/run.hpp"

#include <exception>

#include "app/form1.hpp"
#include "framework/application.hpp"
#include "framework/console.hpp"
#include "platform/clock.hpp"
#include "platform/command_line.hpp"
#include "platform/interrupts.hpp"
#include "platform/power.hpp"
#include "platform/profile_store.hpp"
#include "platform/serial_driver.hpp"
#include "platform/system.hpp"

namespace nivra {

int RunProgram(int argc, char** argv) {
  platform::PrepareConsole();
  Console console;
  try {
    Application app(platform::SystemClock(), console);
    auto profile = platform::MakeProfileStore();
    auto power = platform::MakePowerService();
    const std::string executable = platform::ExecutablePath();
    const std::string settings_file = SettingsFileName(executable, &platform::IsLeadByte);
    auto serial = platform::MakeSerialDriver([&profile, settings_file](const std::string& name) {
      return ResolveComDevice(*profile, settings_file, name);
    });
    FormServices services{*profile, *power, *serial, executable,
                          platform::CommandLineArguments(argc, argv)};
    services.watch_interrupts = &platform::WatchInterrupts;
    TForm1& form = app.CreateForm<TForm1>(std::move(services));
    app.Run();
    const int status = form.ExitStatus();
    app.DestroyMainForm();
    return status;
  } catch (const std::exception& error) {
    console.ErrorLine(error.what());
  } catch (...) {
    console.ErrorLine("unexpected internal error");
  }
  return kExitInternalError;
}

}  // namespace nivra
