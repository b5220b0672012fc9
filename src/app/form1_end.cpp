// How a run of the main controller ends: a failure decided (the port goes back at once), the
// line gone, an interrupt, and the end of every run (the output drained, the outcome settled,
// and for a run without its whole answer its reasons and its one log entry). The rest of the
// form is in form1.cpp, modes.cpp and form1_dialogue.cpp.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/form1.hpp"
#include "app/port_reasons.hpp"

namespace nivra {

namespace {

// How often the end of a run looks whether the output queue has emptied.
constexpr std::uint32_t kDrainPollMs = 20;

}  // namespace

void TForm1::ReportComOpenError(std::exception_ptr error) {
  std::vector<std::string> reasons = ComErrorReasons(error, port_label_);
  // The last line is the one that says why; the component's own text goes before it.
  for (std::size_t i = 0; i + 1 < reasons.size(); ++i) ErrorLine(reasons[i]);
  session_.ReportComOpenError(reasons.back());
}

void TForm1::EndAfterFailure() {
  // The failure is final: nothing more comes of the port, so it goes back now, whatever the
  // wait that follows.
  Comm1.Close();
  if (limits_.errorwait < 0) return;
  // The countdown starts afresh from the failure, and 0 ends the run at once; the watchdog still
  // bounds the run, so the wait never goes past its due time.
  const std::uint32_t now = app().clock().Ticks();
  const std::uint32_t ms = std::max<std::uint32_t>(
      std::min(static_cast<std::uint32_t>(limits_.errorwait) * 1000, watchdog_.Left(now)), 1);
  Timer2.SetInterval(ms);
  Timer2.RestartCountdown(ms);
  RestartWatchdog(now, ms);
}

void TForm1::LineGone() {
  if (run_end_.line_gone || app().Terminated() || !session_.Active()) return;
  run_end_.line_gone = true;
  // Nothing queued for the device can go out any more.
  Comm1.Close();
  EndLineGone();
}

void TForm1::EndLineGone() {
  Close();
  if (!app().Terminated()) {
    // Still starting up (the handshake's pauses run the loop): the form closes once start-up
    // is over, and RunDialogue asks for this again then. A handshake still waiting for the
    // connect reply decides nothing more: no reply can come.
    if (!session_.Variables().Connected) session_.Abandon();
    return;
  }
  if (ExitStatus() == kExitConnectError) {
    // The handshake had already failed before the loss: its line, which the exit countdown
    // would have printed, and its status stand.
    Timer1.SetEnabled(false);
    const std::string message = session_.Variables().ExitMessage;
    if (!message.empty()) app().console().PrintLine(message);
  }
  // What came before the loss has been handled: a list that completed is written.
  EndOfRun(dialogue::EndCause::kLineGone);
}

void TForm1::Interrupt(int status) {
  if (!session_.Abandon()) return;
  run_end_.interrupt = status;
  // Closing drops DTR, discards both queues and gives the device back.
  Comm1.Close();
  Close();
}

void TForm1::EndOfRun(dialogue::EndCause cause) {
  Timer3.SetEnabled(false);
  progress_.Clear();
  const std::uint32_t left = DrainOutput();
  if (const int status = interrupt_requested_.load(); status != 0 && session_.Abandon()) {
    // Interrupted while the output went out: ends as an interrupt does, the queue discarded.
    run_end_.interrupt = status;
    return;
  }
  session_.Finish();
  dialogue::ShortRunFacts& facts = run_end_.at_end;
  facts.cause = cause;
  facts.queued = left;
  facts.watchdog_seconds = watchdog_.Interval() / 1000;
  facts.settings_file = settings_file_;
  facts.line_errors = LineErrors();
  // The list's time so far, for its rate: it comes right after the command.
  if (session_.Sending().sent) facts.list_ms = TicksSince(command_at_, app().clock().Ticks());
  run_end_.ended = true;
  const dialogue::RunConclusion end = dialogue::Conclude(EndFacts());
  for (const std::string& reason : end.end_reasons) ErrorLine(reason);
  if (!end.log_entry.empty()) session_.Log(end.log_entry);
}

bool TForm1::Ending() const {
  return run_end_.interrupt != 0 || StopRequestedNow() || run_end_.line_gone;
}

std::uint32_t TForm1::DrainOutput() {
  Clock& clock = app().clock();
  std::mutex pause_lock;
  std::condition_variable never_woken;
  for (;;) {
    const std::uint32_t queued = Comm1.OutQueueCount();
    // The queue is empty: what the port itself still holds goes out in a moment.
    if (queued == 0) {
      Comm1.FlushOutput();
      return 0;
    }
    if (interrupt_requested_.load() != 0) return 0;
    const std::uint32_t left = watchdog_.Left(clock.Ticks());
    if (left == 0) return queued;
    std::unique_lock lock(pause_lock);
    clock.WaitFor(lock, never_woken, std::min(kDrainPollMs, left));
  }
}

}  // namespace nivra
