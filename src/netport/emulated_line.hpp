#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/event_wait.hpp"
#include "platform/serial_driver.hpp"

// A port's line as the driver shows it, over a byte stream: the input queue, the event wait
// (platform's EventWait), the read time-outs, the line errors. Nobody reads the stream ahead:
// a call that has to wait for it (the event wait, a read, a connection's wait for an answer)
// reads it itself through its Source, one caller at a time, while the others sleep until that
// one has handed over what came (Receive, Lose). The calls fail by the network driver's last
// error. Every call may be made from any thread; Close or Lose ends every wait.
namespace nivra::netport {

class EmulatedLine {
 public:
  // Received bytes that nobody reads are held up to this much; beyond it the stream is not
  // read, and the server holds the rest back instead of the program dropping it. A receive
  // handler is told the count in 16 bits, as on a local port whose input queue is never
  // larger: a larger queue would be announced as its count modulo 64 KiB, and the rest never
  // read.
  static constexpr std::size_t kInputLimit = 0xFFFF;

  // Where the stream's bytes come from.
  class Source {
   public:
    virtual ~Source() = default;
    // Waits for the stream until `until` (none: no limit) or a Wake, and hands what came to the
    // line (Receive, Lose), at most `room` bytes of line data; with no room it waits for the
    // Wake alone. Called by one thread at a time, without the line's lock.
    virtual void Pull(std::size_t room,
                      std::optional<std::chrono::steady_clock::time_point> until) = 0;
    // Ends a Pull under way on another thread, or the next one.
    virtual void Wake() = 0;
  };
  // A line without a source gets its bytes from whoever calls Receive.
  explicit EmulatedLine(Source* source = nullptr) : source_(source) {}

  // ---- the source's side
  // The stream position after the last byte received.
  std::uint64_t End();
  // A line notice at a stream position: told once every byte before `position` has been read.
  struct PositionedNotice {
    std::uint64_t position = 0;
    platform::LineNotice notice;
  };
  // Bytes received, with the events and CE_ bits of the notifications that came with them, the
  // line errors those notifications counted (one a kind per notification), and the notices
  // among them.
  void Receive(std::string_view data, std::uint32_t events, std::uint32_t errors,
               const platform::LineErrorCounts& counted = {},
               std::vector<PositionedNotice> notices = {});
  // Where the notices go; set before the reader starts.
  void WatchNotices(platform::LineNoticeWatcher watcher) { watcher_ = std::move(watcher); }
  // The stream ended with `error`: the event wait fails once the bytes that came before are
  // announced, reads deliver what came and then fail.
  void Lose(std::uint32_t error);

  // ---- the connection's side
  // Counts the changes of the line: what came, a loss, a close, a new mask, a read.
  std::uint64_t Changes();
  // Sleeps, reading the stream if nobody else does, until the line has changed since `seen`
  // (Changes), it is closed, or `until` passes.
  void AwaitChange(std::uint64_t seen,
                   std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // Ends every wait; every later call fails with kErrorInvalidHandle.
  void Close();
  // Bytes went out: EV_TXEMPTY is due.
  void NoteSent();
  // Drops the input queue (rx) and a due EV_TXEMPTY (tx); false once closed.
  bool Purge(bool rx, bool tx);
  // Drops the received bytes up to the stream position `end`.
  void DropUpTo(std::uint64_t end);
  platform::COMMTIMEOUTS Timeouts();

  // ---- the driver calls
  bool GetMask(std::uint32_t& mask);
  bool SetMask(std::uint32_t mask);
  bool SetTimeouts(const platform::COMMTIMEOUTS& timeouts);
  bool WaitEvent(std::uint32_t& event_word);
  bool ClearErrors(std::uint32_t& errors, platform::COMSTAT& status);
  // The line errors the server's notifications reported since the port opened.
  bool CountedErrors(platform::LineErrorCounts& counts);
  // A read ends before a notice's position; the notice is told at the start of the read that
  // goes on from there (or by the event wait, when nothing comes after it).
  bool Read(void* buffer, std::uint32_t count, std::uint32_t& read);

 private:
  void DropLocked(std::uint64_t end);
  // The notices whose bytes before them have all been read, taken out (mutex_ held).
  std::vector<platform::LineNotice> DueNoticesLocked();
  void Tell(const std::vector<platform::LineNotice>& notices) const;
  // Sleeps once (mutex_ held by `lock`) until the line may have changed or `until` passes: the
  // first sleeper reads the stream, the others wait for it.
  void SleepLocked(std::unique_lock<std::mutex>& lock,
                   std::optional<std::chrono::steady_clock::time_point> until);
  // The line changed (mutex_ held): every sleeper looks again.
  void ChangedLocked();

  Source* const source_;
  platform::LineNoticeWatcher watcher_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  bool closed_ = false;
  bool lost_ = false;
  std::uint32_t lost_error_ = 0;
  std::string input_;             // received line data not yet read
  std::uint64_t input_base_ = 0;  // stream position of input_[0]
  platform::EventWait wait_;      // the mask, the events due and the wait under way
  std::uint32_t line_errors_ = 0;  // CE_ bits since the last ClearCommError
  platform::LineErrorCounts line_error_counts_;  // since the open
  platform::COMMTIMEOUTS timeouts_;
  std::deque<PositionedNotice> notices_;  // in stream order
  std::uint64_t changes_ = 0;
  bool pulling_ = false;     // a caller reads the stream for every sleeper
  std::thread::id puller_;   // which one: what it hands over needs no wake
};

}  // namespace nivra::netport
