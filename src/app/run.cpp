#include "app/run.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/form1.hpp"
#include "app/version.hpp"
#include "dialogue/reply.hpp"
#include "dialogue/run_end.hpp"
#include "framework/application.hpp"
#include "framework/console.hpp"
#include "netport/port_router.hpp"
#include "platform/append_file.hpp"
#include "platform/clock.hpp"
#include "platform/command_line.hpp"
#include "platform/interrupts.hpp"
#include "platform/power.hpp"
#include "platform/process_input.hpp"
#include "platform/profile_store.hpp"
#include "platform/serial_driver.hpp"
#include "platform/system.hpp"
#include "trace/tracing_serial_driver.hpp"

namespace nivra {

namespace {

// The line trace in front of the driver a run uses (the network ports' router, the system's
// driver behind it), when the settings ask for one.
std::unique_ptr<TracingSerialDriver> MakeTrace(platform::SerialDriver& serial,
                                               const std::string& setting, Console& console) {
  if (setting.empty()) return nullptr;
  // The settings' values are UTF-8, as paths are.
  const std::string& file = setting;
  TraceOptions options;
  options.run = std::to_string(platform::CurrentProcessId());
  options.version = kVersion;
  options.open = [file](std::string& reason) { return platform::OpenAppendFile(file, reason); };
  options.report = [file, &console](const std::string& reason) {
    console.ErrorLine("The trace " + file + " cannot be written (" + reason +
                      "); the run goes on without it");
  };
  return std::make_unique<TracingSerialDriver>(serial, std::move(options));
}

// The run itself; the console has written what it was given when this returns.
int RunOnConsole(int argc, char** argv) {
  platform::PrepareConsole();
  Console console;
  try {
    Application app(platform::SystemClock(), console);
    auto profile = platform::MakeProfileStore();
    auto power = platform::MakePowerService();
    const std::string executable = platform::ExecutablePath();
    std::vector<std::string> arguments = platform::CommandLineArguments(argc, argv);
    std::vector<std::string> file_names = platform::CommandLineFileNames(argc, argv);
    // The settings given for this run (--set KEY=VALUE before the port), read from the
    // arguments as UTF-8 text, as the settings file's values are.
    const RunOptions options = ParseRunOptions(file_names.empty() ? arguments : file_names);
    if (!options.error.empty()) {
      console.ErrorLine(options.error);
      return kExitStartupFailed;
    }
    const auto drop_options = [&options](std::vector<std::string>& list) {
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min(options.consumed, list.size())));
    };
    drop_options(arguments);
    drop_options(file_names);
    const std::string settings_file = SettingsFileInUse(executable, &platform::EnvironmentPath);
    // The settings file is read once, here, and everyone reads that value: the port resolver,
    // the trace and the form.
    const auto settings_read =
        std::make_shared<const platform::ProfileSnapshot>(profile->Load(settings_file));
    const platform::DeviceResolver resolver = [settings_read](const std::string& name) {
      return ResolveComDevice(*settings_read, name);
    };
    // The system's serial driver, with the network ports (socket://, rfc2217://) in front.
    auto serial = netport::WithNetworkPorts(platform::MakeSerialDriver(resolver), resolver);
    // The trace watches the line and changes nothing of what the run does.
    auto trace = MakeTrace(*serial, ReadTraceFile(WithOverrides(*settings_read, options.overrides)),
                           console);
    FormServices services{*profile, *power, trace ? *trace : *serial, executable,
                          std::move(arguments)};
    services.file_names = std::move(file_names);
    services.overrides = options.overrides;
    // One choice and one read for the whole run: the form takes what the resolver and the trace
    // read.
    services.settings_file = settings_file;
    services.settings_read = *settings_read;
    services.watch_interrupts = &platform::WatchInterrupts;
    if (trace) {
      // Masked until the device has taken it: its lists may hold the same digits.
      services.keep_secret = [&trace](const std::string& secret) {
        trace->SetSecret(secret, std::string(dialogue::kConnectReply));
      };
    }
    TForm1& form = app.CreateForm<TForm1>(std::move(services));
    app.Run();
    const int status = form.ExitStatus();
    app.DestroyMainForm();
    if (trace) trace->End(status);
    return status;
  } catch (const std::exception& error) {
    console.ErrorLine(error.what());
  } catch (...) {
    console.ErrorLine("unexpected internal error");
  }
  dialogue::RunEnd end;
  end.internal_error = true;
  return dialogue::Conclude(end).status;
}

}  // namespace

int RunProgram(int argc, char** argv) {
  const int status = RunOnConsole(argc, argv);
  // Port released, trace ended, console drained: a console being closed may end the process.
  platform::NoteRunEnd(status);
  return status;
}

}  // namespace nivra
