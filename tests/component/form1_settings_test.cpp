// A settings file that is there but cannot be read: every mode says so, and none acts on the
// defaults it was left with where that would reach a port or overwrite the file.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/form1.hpp"
#include "support/fake_serial_driver.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_profile_store.hpp"
#include "support/recording_console.hpp"

namespace nivra {
namespace {

const std::string kUsage =
    "KD-7300 Utility NIVRA Ver 1.0\r\n\r\nNIVRA [Comport] [Password] [Command]\r\n";
const std::string kExe = "/opt/nivra/nivra";

struct UnreadableCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  int status;
  std::uint32_t ended_at;  // on the hand-driven clock
  friend void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }
};

class UnreadableSettings : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableSettings, SaysSoAndNeitherOpensAPortNorWritesTheFile) {
  const UnreadableCase& c = GetParam();
  testing::ManualClock clock;
  testing::RecordingConsole console;
  testing::MemoryProfileStore profile;
  profile.read_problem = "larger than 64 MiB";
  testing::RecordingPower power;
  platform::fake::FakeSerialDriver serial;
  Application app(clock, console);
  TForm1& form = app.CreateForm<TForm1>(FormServices{profile, power, serial, kExe, c.args});
  app.Run();
  const std::uint32_t ended_at = clock.Ticks();
  const int status = form.ExitStatus();
  app.DestroyMainForm();

  EXPECT_EQ(console.out(), c.out);
  EXPECT_EQ(console.err(), platform::ToConsoleEncoding(
                               "/opt/nivra/nivra.Ini could not be read: larger than 64 MiB") +
                               "\r\n");
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(ended_at, c.ended_at);
  EXPECT_TRUE(serial.Calls().empty()) << "no port is opened";
  EXPECT_TRUE(profile.writes.empty()) << "a file that was not read is not rewritten";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UnreadableSettings,
    ::testing::Values(
        // Start-up failed: the watchdog ends the run, as for a script that cannot be read.
        UnreadableCase{"Dialogue", {"1", "secret", "BL"}, "", kExitStartupFailed, 60000},
        UnreadableCase{"Ini", {"INI"}, kUsage + "Ini file save\r\n", kExitStartupFailed, 60000},
        // The banner needs no settings: it is shown, and the run ends as usual.
        UnreadableCase{"Usage", {}, kUsage, kExitOk, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The file the run chose is the one the form reads, wherever the executable is: the port
// resolver and the trace read the same file.
TEST(ChosenSettingsFile, IsTheOneTheFormReads) {
  testing::ManualClock clock;
  testing::RecordingConsole console;
  testing::MemoryProfileStore profile;
  profile.read_problem = "larger than 64 MiB";
  testing::RecordingPower power;
  platform::fake::FakeSerialDriver serial;
  FormServices services{profile, power, serial, kExe, {"INI"}};
  services.settings_file = "/etc/nivra/chosen.Ini";
  Application app(clock, console);
  TForm1& form = app.CreateForm<TForm1>(std::move(services));
  app.Run();
  const int status = form.ExitStatus();
  app.DestroyMainForm();

  EXPECT_EQ(console.err(), platform::ToConsoleEncoding(
                               "/etc/nivra/chosen.Ini could not be read: larger than 64 MiB") +
                               "\r\n");
  EXPECT_EQ(status, kExitStartupFailed);
  EXPECT_TRUE(profile.writes.empty());
}

// ---- one read a run ----------------------------------------------------------------------------

struct ReadsCase {
  const char* name;
  std::vector<std::string> args;
  bool handed;  // the run hands the form the file as it read it
  int loads;
  friend void PrintTo(const ReadsCase& c, std::ostream* os) { *os << c.name; }
};

class SettingsReads : public ::testing::TestWithParam<ReadsCase> {};

// Every mode reads the settings file once (or not at all when the run has read it already) and
// takes each key, [PORTS] among them, from that one reading; INI still writes its five keys.
TEST_P(SettingsReads, AtMostOneReadOfTheFilePerRun) {
  const ReadsCase& c = GetParam();
  testing::ManualClock clock;
  testing::RecordingConsole console;
  testing::MemoryProfileStore profile;
  const std::string ini = "/opt/nivra/nivra.Ini";
  profile.values[{ini, "SYSTEM", "wait"}] = "0";
  profile.values[{ini, "SYSTEM", "loop"}] = "0";
  profile.values[{ini, "SYSTEM", "watchdog"}] = "10";
  // A network port: PORTS names it on every system.
  profile.values[{ini, "PORTS", "COM3"}] = "socket://127.0.0.1:4001";
  testing::RecordingPower power;
  platform::fake::FakeSerialDriver serial;
  FormServices services{profile, power, serial, kExe, c.args};
  services.list_ports = [](const std::vector<std::string>&) {
    return std::vector<platform::SerialPortInfo>{};
  };
  if (c.handed) {
    services.settings_file = ini;
    services.settings_read = profile.Load(ini);
    profile.loads = 0;
  }
  Application app(clock, console);
  TForm1& form = app.CreateForm<TForm1>(std::move(services));
  app.Run();
  const std::uint32_t ended_at = clock.Ticks();
  const std::int32_t wait = form.settings().wait;
  app.DestroyMainForm();

  EXPECT_EQ(profile.loads, c.loads) << console.err();
  // The values came from that read: the watchdog of 10 s, the port the map names.
  EXPECT_LE(ended_at, 10000u) << console.err();
  EXPECT_EQ(wait, 0);
  if (c.args == std::vector<std::string>{"INI"}) {
    EXPECT_EQ(profile.writes.size(), 5u);
  }
  if (c.args == std::vector<std::string>{"PORTS"}) {
    EXPECT_NE(console.out().find("socket://127.0.0.1:4001"), std::string::npos) << console.out();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SettingsReads,
    ::testing::Values(ReadsCase{"Dialogue", {"3", "secret", "BL"}, false, 1},
                      ReadsCase{"DialogueHanded", {"3", "secret", "BL"}, true, 0},
                      ReadsCase{"Usage", {}, false, 1}, ReadsCase{"Help", {"--help"}, false, 1},
                      ReadsCase{"Ports", {"PORTS"}, false, 1},
                      ReadsCase{"PortsHanded", {"PORTS"}, true, 0},
                      ReadsCase{"Ini", {"INI"}, false, 1},
                      ReadsCase{"IniHanded", {"INI"}, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra
