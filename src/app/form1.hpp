#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/arguments.hpp"
#include "app/run_deadline.hpp"
#include "app/run_record.hpp"
#include "app/settings.hpp"
#include "comm/comm.hpp"
#include "dialogue/exit_status.hpp"
#include "dialogue/run_end.hpp"
#include "dialogue/session.hpp"
#include "framework/application.hpp"
#include "framework/memo.hpp"
#include "framework/progress_line.hpp"
#include "platform/interrupts.hpp"
#include "platform/locale.hpp"
#include "platform/power.hpp"
#include "platform/profile_store.hpp"
#include "platform/serial_driver.hpp"
#include "platform/system.hpp"
#include "platform/process_input.hpp"
#include "platform/serial_ports.hpp"

namespace nivra {

// What the main controller takes from the system.
struct FormServices {
  platform::ProfileStore& profile;
  platform::PowerService& power;
  platform::SerialDriver& serial;
  std::string executable_path;
  std::vector<std::string> arguments;  // without the program name
  // The same arguments as UTF-8 text, for the ones that name files (a script name outside the
  // system's code page); empty: the arguments' text, converted from the code page.
  std::vector<std::string> file_names = {};
  std::string (*upper_case)(std::string_view) = &platform::UpperCase;
  // The executable's path is UTF-8 on Windows and bytes on POSIX: neither has double-byte
  // characters whose second byte could look like a separator.
  bool (*is_lead_byte)(unsigned char) = nullptr;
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
  platform::InputLine (*input_line)(std::size_t limit, std::uint32_t wait_ms,
                                   std::uint64_t requests_seen) = &platform::StandardInputLine;
  // Where NIVRA_INI, the settings file to use, is read from (as a path).
  std::optional<std::string> (*environment_path)(const char*) = &platform::EnvironmentPath;
  // The settings file the run chose (SettingsFileInUse), the one its port resolver and trace
  // read; empty: the form chooses it by the same rule from the three fields above.
  std::string settings_file = {};
  // That file as the run read it, once; none: the form reads it through `profile`.
  std::optional<platform::ProfileSnapshot> settings_read = {};
  // The settings given for this run only (--set), over the file's; INI never writes them.
  std::vector<SettingOverride> overrides = {};
  // Told the password before the port opens, so that it can be kept out of the line trace.
  std::function<void(const std::string&)> keep_secret = {};
  // The machine's serial ports (PORTS), with the devices that the settings map.
  std::function<std::vector<platform::SerialPortInfo>(const std::vector<std::string>&)>
      list_ports = [](const std::vector<std::string>& asked) {
        return platform::ListSerialPorts(asked);
      };
  // Whether a first argument holding '/' names a device (POSIX) or keeps the number rule.
  bool device_paths = platform::SerialDevicesHavePaths();
  // Whether interrupts come as the console's control events (Windows) or as signals.
  bool console_events = platform::InterruptsAreConsoleEvents();
};

// The main controller: never shown; owns the port, the timers and the script text, receives
// their events and hands the dialogue's part of them to the dialogue session. Its constructor
// runs the creation handler, as the form's stored description does.
//
// Threads: everything runs on the main thread except Comm1CommReceive, which the port's
// watcher calls. What the two share (the dialogue variables, the capture text, the run's
// outcome) is the session's, under its lock; the form never takes that lock itself, so it is never held across
// Open, Close or WriteString. Timer1 is assigned from both threads, as timers allow.
class TForm1 : public TForm, private dialogue::SessionEffects {
 public:
  TForm1(Application& app, FormServices services);
  ~TForm1() override;

  // Handlers.
  void FormCreate();
  void FormDestroy();
  void Timer1Timer();
  void Timer2Timer();
  void Timer3Timer();
  // Receive handler of Comm1, on the watcher thread.
  void Comm1CommReceive(TComm& Sender, std::uint16_t Size);

  // Routines.
  void Delay(std::int32_t ms) override;
  void IniSave();
  void PowerOffWindows();
  // Sends the command or the script, once connected.
  void SendCommand();
  // Appends one line to a log file, with the header when it creates the file; never fails
  // towards its caller. Safe from both threads: entries never interleave.
  void LogSave(std::string FileName, std::string Entry, std::string Header);

  // An interrupt request (Ctrl+C, termination), on the main thread: releases the port and ends
  // the run with `status`.
  void Interrupt(int status);

  // The run's exit status as it stands; main thread.
  int ExitStatus() const;
  // The facts of the run's end as they stand, the session's part taken now; main thread.
  dialogue::RunEnd EndFacts() const;
  const Settings& settings() const { return settings_; }
  const std::string& SettingsFile() const { return settings_file_; }
  const dialogue::Session& session() const { return session_; }
  // Where this run archived its list (`archive=`); empty when it archived none.
  std::string ArchivedList() const { return session_.ArchivedList(); }

  // Components.
  // The exit countdown: its event prints ExitMessage, when there is one, and ends the run.
  TTimer Timer1;
  // The watchdog: closes the form `watchdog` seconds (60 unless set) from its load (longer in
  // the power-off mode), so that every run ends; after a failure before the dialogue began,
  // `errorwait` seconds from it when set.
  TTimer Timer2;
  // The progress timer: while a list is captured and standard error is a terminal, redraws the
  // progress line there (ProgressLine limits how often it is drawn).
  TTimer Timer3;
  // The script text: the lines that a "*<file>" command sends.
  TMemo Memo2{"Memo2"};

 private:
  void RunDialogue(const std::string& port, const std::string& password,
                   const std::string& command);
  void ReportComOpenError(std::exception_ptr error);
  // A run that failed before its dialogue began ends after `errorwait`, when that is set.
  void EndAfterFailure();
  // The line has gone for good (main thread): says so, and ends the run with what came before.
  void LineGone();
  // Ends the run after the line went (main thread); during start-up it waits for the loop.
  void EndLineGone();
  // The runs without a dialogue (PORTS, --version, usage and --help, INI, PCOFF), chosen by the
  // first argument `a1`; `unreadable` says why the settings file could not be read, if so.
  void UtilityMode(const std::string& a1, const std::string& a2, const std::string& unreadable);
  void PowerOffMode(const std::string& seconds_argument);
  // The watchdog counts `ms` from tick `now`, and writes stop at its due time (Timer2 is set
  // by the caller).
  void RestartWatchdog(std::uint32_t now, std::uint32_t ms);
  // Starts taking interrupt requests (Ctrl+C, termination) for a run that must release
  // something on one: a dialogue's port, a power-off countdown.
  void WatchInterrupts();
  // The run is over (the form closed) through `cause`: lets the queued bytes go out, settles
  // the outcome, records the end's facts and says what dialogue::Conclude gives for them (for
  // a dialogue that ended without its whole answer, why on standard error and its one log
  // entry).
  void EndOfRun(dialogue::EndCause cause);
  // The run is ending already (an interrupt requested or acted on, the line gone): a failure
  // that follows is part of that end, not one of its own.
  bool Ending() const;
  bool StopRequestedNow() const { return interrupt_requested_.load() != 0; }
  // Waits until the output queue is empty, until the watchdog is due or until an interrupt is
  // requested; gives the bytes still queued (0 when all went out or the port is closed).
  std::uint32_t DrainOutput();
  // Whether NIVRA_INI chose the settings file; whether that file is there.
  bool SettingsFromVariable() const;
  bool SettingsFilePresent() const;
  // A file of the working folder.
  std::string InWorkingFolder(const std::string& name) const;
  dialogue::LineErrorTally PortLineErrors() const;

  // The run's record (form1_record.cpp). A dialogue run is recorded with the port as given and
  // its command; RecordRun, once the port is closed, appends its line to the run log and writes
  // the metrics file, when the settings name them.
  struct RunStart {
    platform::LocalTime local;
    std::int64_t unix_ms = 0;
    std::uint32_t tick = 0;
    static RunStart Now(std::uint32_t tick);
  };
  void NoteRecordedRun(const std::string& port, const std::string& command);
  RunReport ReportOfRun();
  void RecordRun();

  // What the dialogue makes happen (dialogue::SessionEffects).
  void WriteString(const std::string& text) override;
  void PrintLine(std::string_view line) override;
  void Echo(std::string_view bytes) override;
  void ErrorLine(std::string_view utf8_message) override;
  void SetExitTimerInterval(std::uint32_t ms) override;
  void SetExitTimerEnabled(bool enabled) override;
  bool ExitTimerEnabled() override;
  void RestartExitTimer(std::uint32_t ms) override;
  void Log(const std::string& entry) override;
  bool StopRequested() override;
  dialogue::LineErrorTally LineErrors() override;

  FormServices services_;
  Settings settings_;
  std::string settings_file_;
  // The settings file as read at start-up; nothing reads the file again.
  platform::ProfileSnapshot settings_read_;

  std::mutex log_lock_;
  bool log_lost_ = false;  // an entry could not be written, and standard error said so (log_lock_)
  // What the form recorded about how the run ends (start-up, an interrupt, the line, the end);
  // the session's part is taken when asked (EndFacts). dialogue::Conclude decides the status,
  // the reasons and the log entry from it. Main thread only.
  dialogue::RunEnd run_end_;
  // An interrupt request, not yet acted on: set on the interrupt watcher's thread as soon as it
  // comes, so that long steps of the main thread stop early. The status of the first request;
  // 0 while none came. The main thread records it into run_end_ when it ends the run.
  std::atomic<int> interrupt_requested_{0};
  // The carrier's drop during a list has been said (on the thread that reads the port).
  std::atomic<bool> carrier_said_{false};
  // Interrupt requests counted before this form existed (platform::InterruptRequestCount): they
  // are not this run's.
  const std::uint64_t requests_seen_ = platform::InterruptRequestCount();
  // When the watchdog is due: counts with Timer2, from the form's load or from a failure.
  RunDeadline watchdog_;
  std::uint32_t command_at_ = 0;  // tick reading when the command went out
  ProgressLine progress_;
  RunLimits limits_;
  ArchiveSettings archive_;
  // The port as every reason line names it; set before the port opens.
  std::string port_label_;
  std::unique_ptr<platform::InterruptWatch> interrupts_;
  // The run's record: when it began, the port and command of a dialogue run (none for the
  // other modes), its list, the password to mask, the files the settings name; main thread.
  RunStart run_start_;
  std::optional<std::string> recorded_port_;
  std::string recorded_command_;
  std::string recorded_list_;
  bool port_tried_ = false;  // the dialogue came as far as opening its port
  std::string secret_;
  std::string runlog_file_;
  std::string metrics_file_;
  dialogue::FolderListFiles list_files_{services_.working_folder};
  dialogue::Session session_{Memo2, *this, list_files_};
  // Comm1CommReceive's buffer, kept from chunk to chunk so a chunk costs no allocation and no
  // zeroing. Only the port's watcher uses it, one receive call at a time (Close joins the
  // watcher before the port can open again), so it needs no lock.
  std::vector<char> receive_buffer_;

 public:
  // The port comes last, so that it is destroyed first: its watcher runs the receive handler,
  // which uses everything above. The destructor closes it even before that.
  TComm Comm1;
};

// The progress line of a list capture, e.g.
// "blist.txt: 40960 bytes, 2048 lines, 12 s, watchdog 48 s".
std::string CaptureProgressText(const dialogue::CaptureProgress& progress,
                                std::uint32_t since_command_ms, std::uint32_t watchdog_left_ms);

}  // namespace nivra
