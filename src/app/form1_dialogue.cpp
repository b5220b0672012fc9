// The start of a dialogue run of the main controller: the port named by the first argument, the
// password, the script, the port opened and the handshake, then the command; and the replies as
// the port's watcher hands them over. How the run ends is in form1_end.cpp, the rest of the
// form in form1.cpp.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/form1.hpp"
#include "app/password.hpp"
#include "app/port_reasons.hpp"
#include "dialogue/script.hpp"
#include "dialogue/time_stamp.hpp"
#include "framework/text.hpp"
#include "platform/files.hpp"
#include "platform/outside_text.hpp"
#include "platform/system.hpp"

namespace nivra {

namespace {

// A script name as messages show it: letters a to z in capitals, everything else as typed.
std::string AsciiUpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

void TForm1::WatchInterrupts() {
  if (!services_.watch_interrupts || interrupts_) return;
  // The request arrives on a thread of its own; the main thread acts on it.
  interrupts_ = services_.watch_interrupts([this](int status) {
    interrupt_requested_.store(status);
    // A write waiting for room (a device that reads nothing) ends now, not at its limit.
    Comm1.StopWrites();
    app().Post([this, status] { Interrupt(status); });
  });
}

void TForm1::RunDialogue(const std::string& port, const std::string& password,
                         const std::string& command) {
  // Only the runs that hold a port or count down to a shutdown have anything to release on an
  // interrupt; the others end by themselves within moments, and start no thread for it.
  WatchInterrupts();
  // The clock is read once: a run that starts at midnight gets one consistent moment.
  dialogue::Separators separators;
  services_.date_time_separators(separators.date, separators.time);
  const std::tm now = services_.local_now();
  std::string stamp = dialogue::FormatTimeStamp(now, separators);
  // The list's copy is named by the same moment.
  if (!archive_.folder.empty()) list_files_.SetArchive({archive_.folder, archive_.keep, now});

  // A path or URL is opened as named; its digits would select some other port.
  std::string refusal;
  if (std::optional<std::string> named = NamedPort(port, services_.device_paths)) {
    Comm1.SetPortName(std::move(*named));
  } else if (const std::optional<std::uint8_t> number = DialoguePortNumber(port)) {
    Comm1.SetPort(*number);
  } else {
    // Named as typed, and never opened.
    Comm1.SetPortName("COM" + ExtractDigits(port));
    refusal = PortNumberRefusal(port);
  }
  port_label_ = PortLabel(Comm1.DeviceName(), Comm1.DevicePath());
  const std::string upper = services_.upper_case(command);
  // The event loop has not run yet, so the watchdog cannot end a read that waits: the read
  // carries the watchdog's due time itself, and wakes for an interrupt request.
  const std::uint32_t wait_ms = watchdog_.Left(app().clock().Ticks());
  std::string secret;
  try {
    secret = DialoguePassword(
        password,
        {services_.environment,
         [this, wait_ms](std::size_t limit) {
           if (services_.input_line == nullptr) return platform::InputLine{};
           return services_.input_line(limit, wait_ms, requests_seen_);
         },
         platform::ReadRegularFile},
        static_cast<std::int32_t>(watchdog_.Interval() / 1000));
  } catch (const PasswordInterrupted&) {
    // The request is on its way through the event loop, which ends the run with its status.
    return;
  }
  if (services_.keep_secret) services_.keep_secret(secret);
  secret_ = secret;
  session_.Begin({settings_.loop, settings_.wait, settings_.print, settings_.errlog, settings_.bps},
                 std::move(stamp), secret, upper);

  if (!upper.empty() && upper.front() == '*') {
    // Looked up as typed, then without regard to case; named in messages as the command has it.
    // The argument is text of the system's code page; paths and messages are UTF-8.
    std::string typed = platform::SystemTextToUtf8(dialogue::ScriptName(command));
    std::string shown = platform::SystemTextToUtf8(dialogue::ScriptName(upper));
    // A name with characters the code page lacks came as "?" in their place: the file is
    // opened and named by the command line's own text instead.
    const std::string own = dialogue::ScriptName(Argument(services_.file_names, 3));
    if (!own.empty() && own != typed) {
      typed = own;
      shown = AsciiUpperCase(own);
    }
    const std::string path = platform::FindFileIgnoringCase(InWorkingFolder(typed));
    Memo2.SetText(dialogue::ScriptText(dialogue::ReadScriptFile(path, shown)));
  }

  // A carrier lost while a list arrives is said at once (the list may still end whole).
  services_.serial.WatchLineNotices([this](const platform::LineNotice& notice) {
    if (notice.kind != platform::LineNotice::Kind::kModemState) return;
    const dialogue::CaptureProgress list = session_.Capture();
    const std::string reason = dialogue::CarrierLostReason(
        notice.status, notice.changed, list.active ? list.file : "", list.bytes, list.lines);
    if (!reason.empty() && !carrier_said_.exchange(true)) ErrorLine(reason);
  });
  port_tried_ = true;
  try {
    if (!refusal.empty()) throw std::runtime_error(refusal);
    Comm1.SetBaudRate(settings_.bps);
    Comm1.Open();
    if (session_.Handshake()) SendCommand();
  } catch (const ECommWriteDeadline&) {
    // The device took the bytes so slowly that the watchdog came due while they went out: the
    // run ends as the watchdog ends it, once the loop runs (start-up cannot close the form).
    if (!Ending()) {
      run_end_.at_end.write_stopped = true;
      app().Post([this] { Timer2Timer(); });
    }
  } catch (const ECommReadWriteError& e) {
    // A write that fails because the device went away is the line gone, as the watcher would
    // have found a moment later.
    if (Ending()) {
    } else if (IsLineGone(e.SystemError) && Comm1.IsOpen()) {
      run_end_.line_lost_text = e.what();
      LineGone();
    } else {
      ReportComOpenError(std::current_exception());
      EndAfterFailure();
    }
  } catch (...) {
    // Once the line is gone the port is closed under the handshake: what fails after that is
    // the loss, not an error of its own.
    if (!Ending()) {
      ReportComOpenError(std::current_exception());
      EndAfterFailure();
    }
  }
  if (run_end_.line_gone && !app().Terminated()) {
    // The line went during start-up: the run ends as soon as the loop runs.
    app().Post([this] { EndLineGone(); });
    return;
  }
  if (run_end_.interrupt != 0) {
    // The request came while start-up was still under way: end as soon as the loop runs.
    Timer1.SetInterval(1);
    Timer1.SetEnabled(true);
  }
}

void TForm1::SendCommand() {
  command_at_ = app().clock().Ticks();
  session_.SendCommand();
  // A list that takes a while shows how far it has come, on a terminal only.
  if (progress_.Shown() && session_.Capture().active) Timer3.SetEnabled(true);
}

void TForm1::Comm1CommReceive(TComm& Sender, std::uint16_t Size) {
  // The buffer only grows (to the largest chunk announced, at most 64 KiB); the session sees
  // exactly the bytes this read delivered.
  if (receive_buffer_.size() < std::max<std::size_t>(Size, 1)) {
    receive_buffer_.resize(std::max<std::size_t>(Size, 1));
  }
  const std::int32_t read = Sender.Read(receive_buffer_.data(), Size);
  session_.Receive(std::string_view(
      receive_buffer_.data(), static_cast<std::size_t>(std::clamp<std::int32_t>(read, 0, Size))));
}

}  // namespace nivra
