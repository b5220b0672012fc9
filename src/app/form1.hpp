#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "comm/comm.hpp"
#include "framework/application.hpp"
#include "framework/memo.hpp"
#include "platform/services.hpp"

namespace nivra {

// Exit statuses that tell scripts what happened; the console lines stay as they are.
enum ExitStatus : int {
  kExitOk = 0,
  kExitInternalError = 1,
  kExitComOpenError = 2,
  kExitConnectError = 3,
  kExitCommandError = 4,
  kExitNoAnswer = 5,
  kExitListFileError = 6,
  kExitStartupFailed = 7,
};

// What the main controller takes from the system.
struct FormServices {
  platform::ProfileStore& profile;
  platform::PowerService& power;
  platform::SerialDriver& serial;
  std::string executable_path;
  std::vector<std::string> arguments;  // without the program name
  std::string (*upper_case)(std::string_view) = &platform::UpperCase;
  bool (*is_lead_byte)(unsigned char) = &platform::IsLeadByte;
};

enum TDialogueState { dsIdle, dsConnecting, dsCommand };

// The main controller: never shown; owns the timers and text areas and receives their events.
// Its constructor runs the creation handler, as the form's stored description does.
class TForm1 : public TForm {
 public:
  TForm1(Application& app, FormServices services);
  ~TForm1() override;

  // Handlers.
  void FormCreate();
  void FormDestroy();
  void Timer1Timer();
  void Timer2Timer();

  // Routines.
  void Delay(std::int32_t ms);
  void IniSave();
  void PowerOffWindows();

  int ExitStatus() const { return exit_status_; }
  const Settings& settings() const { return settings_; }
  const std::string& SettingsFile() const { return settings_file_; }

  // Components.
  TComm Comm1;
  TTimer Timer1;
  TTimer Timer2;
  TMemo Memo1{"Memo1"};
  TMemo Memo2{"Memo2"};

  // Dialogue variables.
  TDialogueState State = dsIdle;
  bool Connected = false;
  bool Capturing = false;
  std::string ExitMessage;
  std::string RecvBuffer;
  std::string Command;
  std::string Password;

 private:
  void RunDialogue(const std::string& port, const std::string& password,
                   const std::string& command);
  void PowerOffMode(const std::string& seconds_argument);

  FormServices services_;
  Settings settings_;
  std::string settings_file_;
  int exit_status_ = kExitOk;
};

// The watchdog interval of the power-off mode: seconds x 1000 + 60000 ms, held at the largest
// signed 32-bit interval when it would not fit.
std::uint32_t PowerOffWatchdogInterval(std::int32_t seconds);

// The countdown length of the power-off mode: the digits of the argument, 0 when there are none
// or they make a number above 2147483647.
std::int32_t PowerOffSeconds(const std::string& argument);

}  // namespace nivra
