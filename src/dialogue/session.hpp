#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "dialogue/list_files.hpp"
#include "dialogue/outcome.hpp"
#include "dialogue/reasons.hpp"
#include "dialogue/reply.hpp"
#include "dialogue/run_end.hpp"
#include "framework/memo.hpp"

namespace nivra {

// Where the dialogue stands; the receive handler acts on replies according to it.
enum TDialogueState { dsIdle, dsConnecting, dsCommand };

namespace dialogue {

// The settings a dialogue run works with, fixed before the port opens.
struct DialogueSettings {
  std::int32_t loop = 2;  // the password goes out at most loop + 1 times
  std::int32_t wait = 3;  // seconds waited after each password
  bool print = false;     // copy every reply to a command to standard output
  bool errlog = false;    // write failures to "error.log"
  std::int32_t bps = 9600;  // the line rate, named when the device's answers look like noise
};

// How far the replies have come, for the reasons a failed run gives.
struct ReplyProgress {
  std::size_t received = 0;  // every byte received since the dialogue began
  std::string list_file;     // the list still arriving; empty when none is
  std::size_t list_bytes = 0;
  std::size_t list_lines = 0;
};

// What the session makes happen outside itself; its owner implements it with the port, the
// console, the exit timer and the error log. The session calls WriteString and Delay only on the
// main thread and never with the dialogue lock held; every other member may be called on
// either thread, with the lock held, and must not wait for the port's watcher.
class SessionEffects {
 public:
  virtual ~SessionEffects() = default;

  // Hands all bytes of `text` to the port in one write; throws the port's errors.
  virtual void WriteString(const std::string& text) = 0;
  // Waits more than `ms` milliseconds, handling the main thread's events meanwhile.
  virtual void Delay(std::int32_t ms) = 0;

  virtual void PrintLine(std::string_view line) = 0;
  // The raw copy of a reply for the `print` setting.
  virtual void Echo(std::string_view bytes) = 0;
  virtual void ErrorLine(std::string_view utf8_message) = 0;

  // The exit timer. Setting an interval or enabled flag follows the timer rule: an equal value
  // changes nothing, a different one restarts the countdown.
  virtual void SetExitTimerInterval(std::uint32_t ms) = 0;
  virtual void SetExitTimerEnabled(bool enabled) = 0;
  virtual bool ExitTimerEnabled() = 0;
  // Starts the exit timer's countdown afresh with `ms`.
  virtual void RestartExitTimer(std::uint32_t ms) = 0;

  // Appends one entry line to the error log; never fails.
  virtual void Log(const std::string& entry) = 0;
  // True once the run is to end early (an interrupt was requested): long steps stop.
  virtual bool StopRequested() { return false; }
  // The line errors the port has counted since it opened (none by default).
  virtual LineErrorTally LineErrors() { return {}; }
};

// The dialogue variables at one moment.
struct DialogueVariables {
  TDialogueState State = dsIdle;
  bool Connected = false;
  bool Capturing = false;
  std::string ExitMessage;
  std::string RecvBuffer;
  std::string Command;
  std::string TimeStamp;
};

// How far the command or the script has gone out.
struct SendProgress {
  bool script = false;
  bool sent = false;            // the first write returned (the command, a script's first line)
  std::uint64_t bytes = 0;      // the bytes of every write with their CRs
  std::uint64_t handed = 0;     // of them handed to the port by writes that returned
  std::size_t writes = 0;       // the writes they make
  std::size_t writes_done = 0;  // of them returned
};

// How far the capture of a list has come.
struct CaptureProgress {
  bool active = false;     // a list is being captured: sent, and neither complete nor given up
  const char* file = "";   // the list's file name
  std::uint64_t bytes = 0;  // bytes received since the command
  std::uint64_t lines = 0;  // line ends among them (CR LF, CR or LF)
};

// One dialogue with the device: its variables, the main thread's steps (handshake, command,
// the end of the run) and the receive handler's (the reply rules), which end in the list
// files. It owns the capture text, Memo1, which nothing else uses; the script text, Memo2, is
// the owner's, which loads the script into it, handed in.
//
// Threads: Reset, Begin, Handshake (with its steps), SendCommand, ReportComOpenError, Abandon,
// Finish and ExitStatus run on the main thread; Receive runs on the port's watcher, one call
// at a time; Variables, Outcome and RecordEnd are safe from either. One lock, the dialogue lock,
// serialises the handler's steps with the main thread's over the variables, the capture text
// and the outcome, so each call's steps take effect before the next call begins. It is held
// while effects other than WriteString and Delay are called, never across those two, and the
// session's owner cannot take it, so it is never held across the port's Open or Close either.
// Command, Password, TimeStamp, the settings and the script text are set before the port
// opens and only read afterwards.
class Session {
 public:
  Session(const TMemo& script, SessionEffects& effects, ListFiles& lists);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The start-up values: idle, no capture, an empty capture text, no exit message, an empty
  // buffer.
  void Reset();
  // A dialogue run begins: its settings, start time, password and (upper-cased) command.
  void Begin(const DialogueSettings& settings, std::string time_stamp, std::string password,
             std::string command);

  // The connect handshake once the port is open: the settling pause, then the password until
  // the connect reply or `loop` + 1 times. True when connected (the state is then dsCommand
  // and SendCommand is due); otherwise the run ends with "Connect Error" as soon as the event
  // loop runs, or the run was abandoned meanwhile. Throws what a write throws.
  bool Handshake();
  // The steps of Handshake, in its order.
  void StartConnecting();
  bool IsConnected() const;
  void StartCommand();
  // Sends the command with its CR (getting the capture ready first for "BL" and "SL"), or
  // every line of the script and one lone CR. Throws what a write throws.
  void SendCommand();

  // The set-up failed (the port did not open, a write failed): "Com Open Error", `reason` on
  // standard error, the log entry.
  void ReportComOpenError(std::string_view reason);

  // Receive handler: one chunk of received bytes, every byte of it (a zero byte is a byte like
  // any other). A list is complete at the line end (CR LF, CR or LF) that follows "End": the
  // file holds the capture from the marker line up to that line end, so the same bytes give
  // the same file however the system cuts them into chunks.
  void Receive(std::string_view chunk);

  // Appends `entry` after the run's time stamp to the error log, when errlog is on.
  void Log(std::string_view entry);

  // The run is interrupted: replies change nothing any more. False when it was over already.
  bool Abandon();
  // The run is over (the form closed): a list whose "End" has come but whose last line never
  // ended is complete with what arrived. An unfinished list is left for the owner to report
  // (Progress names it).
  void Finish();

  // A dialogue began and is not over yet.
  bool Active() const;
  ReplyProgress Progress() const;
  SendProgress Sending() const;

  // The exit status of the dialogue as it stands (kExitOk when no dialogue began).
  int ExitStatus() const;
  // Puts the session's facts about the run's end into `end`: whether a dialogue began, what
  // its set-up settled, the outcome, the capture, the reason of a failure decided on the way,
  // how far the command went out and the list awaited. Leaves the rest of `end` as it is.
  void RecordEnd(RunEnd& end) const;
  DialogueVariables Variables() const;
  ReplyOutcome Outcome() const;
  // The capture text as it stands.
  std::string CaptureText() const;
  // How far the capture of a list has come (the progress line).
  CaptureProgress Capture() const;
  // Where the list written in this run was archived; empty when it was not (no archive set, no
  // list written, or the archive failed).
  std::string ArchivedList() const;

 private:
  bool Finished() const;
  ReplyProgress ProgressLocked() const;
  void RecordEndLocked(RunEnd& end) const;
  void HandleChunkLocked(std::string_view chunk);
  void CaptureLocked(std::string_view bytes, std::string_view marker);
  void TryCompleteLocked();
  // One write of the command or script returned with `bytes` handed to the port.
  void WriteDone(std::size_t bytes);
  void CompleteListLocked(const ListKind& list);

  const TMemo& script_;  // Memo2
  SessionEffects& fx_;
  ListFiles& lists_;
  DialogueSettings settings_;

  mutable std::mutex lock_;  // the dialogue lock
  TDialogueState State = dsIdle;
  bool Connected = false;
  bool Capturing = false;
  std::string ExitMessage;
  std::string RecvBuffer;
  std::string Command;
  std::string Password;
  std::string TimeStamp;
  ReplyOutcome outcome_ = ReplyOutcome::kNone;
  // The capture text: while a list is awaited, the text of its current line until the marker
  // line is found; the list itself goes to its file as it arrives.
  TMemo Memo1{"Memo1"};
  // Where the list ends: at the end of the line that holds its first "End".
  ListEndFinder list_end_;
  // The marker line has been found: the list's bytes go to its file as they arrive.
  bool ListStarted = false;
  std::size_t captured_ = 0;  // bytes taken into the capture
  LineCounter list_lines_;    // lines taken into the capture
  AnswerTally answers_;       // what came while the password was offered
  LineErrorTally capture_from_;  // the port's line errors as the capture of a list began
  std::size_t received_ = 0;  // every byte received
  SendProgress sending_;      // the command or script going out
  std::unique_ptr<ListWriter> writer_;  // the next version of the list file
  std::string archived_;                // the list's archived copy
  bool begun_ = false;                  // a dialogue run began
  int settled_ = 0;                     // what the set-up settled on (see DialogueExitStatus)
  bool finished_ = false;               // the run is over: replies change nothing any more
  std::string decided_reason_;          // the reason said when a failure was decided
};

}  // namespace dialogue
}  // namespace nivra
