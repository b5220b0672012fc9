#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "comm/comm.hpp"
#include "dialogue/reply.hpp"
#include "framework/application.hpp"
#include "framework/memo.hpp"
#include "platform/dialogue_services.hpp"
#include "platform/process_input.hpp"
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
  kExitInterrupted = 130,  // SIGINT, Ctrl+C
  kExitTerminated = 143,   // SIGTERM, Ctrl+Break, a closing console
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
  // The folder that "error.log", the list files and script names without a folder are in;
  // empty for the current working directory.
  std::string working_folder = {};
  std::tm (*local_now)() = &platform::LocalNow;
  void (*date_time_separators)(char& date, char& time) = &platform::DateTimeSeparators;
  // Starts watching for interrupt requests (none when empty).
  std::function<std::unique_ptr<platform::InterruptWatch>(std::function<void(int)>)>
      watch_interrupts = {};
  // Where a password argument of "-" is taken from.
  std::optional<std::string> (*environment)(const char*) = &platform::EnvironmentVariable;
  std::optional<std::string> (*input_line)(std::size_t) = &platform::StandardInputLine;
  // Told the password before the port opens, so that it can be kept out of the line trace.
  std::function<void(const std::string&)> keep_secret = {};
};

// The main controller: never shown; owns the timers and text areas and receives their events.
// Its constructor runs the creation handler, as the form's stored description does.
//
// Threads: everything runs on the main thread except Comm1CommReceive, which the port's
// watcher calls. One lock, the dialogue lock, guards the dialogue variables, Memo1 and the
// run's outcome between the two; it is never held across a call that waits for the watcher
// (Open, Close, WriteString) or for the main thread.
class TForm1 : public TForm, private dialogue::ReplyEffects {
 public:
  TForm1(Application& app, FormServices services);
  ~TForm1() override;

  // Handlers.
  void FormCreate();
  void FormDestroy();
  void Timer1Timer();
  void Timer2Timer();
  // Receive handler of Comm1, on the watcher thread.
  void Comm1CommReceive(TComm& Sender, std::uint16_t Size);

  // Routines.
  void Delay(std::int32_t ms);
  void IniSave();
  void PowerOffWindows();
  void SendCommand();
  // Appends one line to a log file, with the header when it creates the file; never fails
  // towards its caller. Safe from both threads: entries never interleave.
  void LogSave(std::string FileName, std::string Entry, std::string Header);

  // An interrupt request (Ctrl+C, termination), on the main thread: releases the port and ends
  // the run with `status`.
  void Interrupt(int status);

  // The run's exit status as it stands.
  int ExitStatus() const;
  const Settings& settings() const { return settings_; }
  const std::string& SettingsFile() const { return settings_file_; }

  // Components.
  TTimer Timer1;
  TTimer Timer2;
  TMemo Memo1{"Memo1"};
  TMemo Memo2{"Memo2"};

  // Dialogue variables; those the receive handler changes are guarded by the dialogue lock.
  TDialogueState State = dsIdle;
  bool Connected = false;
  bool Capturing = false;
  std::string ExitMessage;
  std::string RecvBuffer;
  std::string Command;
  std::string Password;
  std::string TimeStamp;

 private:
  void RunDialogue(const std::string& port, const std::string& password,
                   const std::string& command);
  void Handshake();
  void ReportComOpenError(std::exception_ptr error);
  void PowerOffMode(const std::string& seconds_argument);
  // The run is over (the form closed): settles the outcome and reports an unfinished list.
  void EndOfRun();
  bool IsConnected();
  dialogue::ReplyContext Context();  // caller holds the dialogue lock
  int ExitStatusLocked() const;
  // A file of the working folder.
  std::string InWorkingFolder(const std::string& name) const;

  // What a reply makes happen; called by the reply logic with the dialogue lock held.
  void PrintLine(std::string_view line) override;
  void Echo(std::string_view bytes) override;
  void ErrorLine(std::string_view utf8_message) override;
  void RestartExitTimer(std::uint32_t ms) override;
  void SetExitTimerInterval(std::uint32_t ms) override;
  void Log(const std::string& entry) override;
  std::string SaveList(const std::string& file, std::string_view bytes) override;

  FormServices services_;
  Settings settings_;
  std::string settings_file_;

  mutable std::mutex dialogue_lock_;
  std::mutex log_lock_;
  int exit_status_ = kExitOk;  // under the dialogue lock
  dialogue::ReplyOutcome outcome_ = dialogue::ReplyOutcome::kNone;
  std::size_t list_end_ = std::string::npos;  // see dialogue::ReplyContext::ListEnd
  bool dialogue_run_ = false;
  bool finished_ = false;  // the run is over: replies change nothing any more
  std::atomic<bool> interrupted_{false};
  std::unique_ptr<platform::InterruptWatch> interrupts_;

 public:
  // The port comes last, so that it is destroyed first: its watcher runs the receive handler,
  // which uses everything above. The destructor closes it even before that.
  TComm Comm1;
};

// The port number of a dialogue run: the digits of the first argument, 1 when there are none
// or they exceed 2147483647, kept modulo 256.
std::uint8_t DialoguePortNumber(const std::string& argument);

// The watchdog interval of the power-off mode: seconds x 1000 + 60000 ms, held at the largest
// signed 32-bit interval when it would not fit.
std::uint32_t PowerOffWatchdogInterval(std::int32_t seconds);

// The countdown length of the power-off mode: the digits of the argument, 0 when there are none
// or they make a number above 2147483647.
std::int32_t PowerOffSeconds(const std::string& argument);

}  // namespace nivra
