#include "netport/emulated_line.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "netport/network_errors.hpp"
#include "platform/driver_plumbing.hpp"

namespace nivra::netport {

using namespace platform;

std::uint64_t EmulatedLine::End() {
  std::lock_guard lock(mutex_);
  return input_base_ + input_.size();
}

void EmulatedLine::Receive(std::string_view data, std::uint32_t events, std::uint32_t errors,
                           const LineErrorCounts& counted,
                           std::vector<PositionedNotice> notices) {
  {
    std::lock_guard lock(mutex_);
    for (PositionedNotice& notice : notices) {
      if (watcher_) notices_.push_back(std::move(notice));
    }
    input_.append(data);
    wait_.Notify(events);
    line_errors_ |= errors;
    line_error_counts_.breaks += counted.breaks;
    line_error_counts_.framing += counted.framing;
    line_error_counts_.parity += counted.parity;
    line_error_counts_.overruns += counted.overruns;
    ChangedLocked();
  }
  changed_.notify_all();
}

void EmulatedLine::Lose(std::uint32_t error) {
  {
    std::lock_guard lock(mutex_);
    if (!lost_) {
      lost_ = true;
      lost_error_ = error;
    }
    ChangedLocked();
  }
  changed_.notify_all();
}

void EmulatedLine::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ChangedLocked();
  }
  changed_.notify_all();
}

void EmulatedLine::NoteSent() {
  {
    std::lock_guard lock(mutex_);
    wait_.NoteSent();
    ChangedLocked();
  }
  changed_.notify_all();
}

bool EmulatedLine::Purge(bool rx, bool tx) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrorInvalidHandle);
    if (rx) DropLocked(input_base_ + input_.size());
    // Purged bytes are not read: the notices among them are told at the next read or wait.
    wait_.Purge(rx, tx);
    ChangedLocked();
  }
  changed_.notify_all();
  return true;
}

void EmulatedLine::DropUpTo(std::uint64_t end) {
  {
    std::lock_guard lock(mutex_);
    DropLocked(end);
    ChangedLocked();
  }
  changed_.notify_all();
}

COMMTIMEOUTS EmulatedLine::Timeouts() {
  std::lock_guard lock(mutex_);
  return timeouts_;
}

bool EmulatedLine::GetMask(std::uint32_t& mask) {
  std::lock_guard lock(mutex_);
  if (closed_) return Fail(kErrorInvalidHandle);
  mask = wait_.Mask();
  return true;
}

bool EmulatedLine::SetMask(std::uint32_t mask) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrorInvalidHandle);
    wait_.SetMask(mask);
    ChangedLocked();
  }
  changed_.notify_all();
  return true;
}

bool EmulatedLine::SetTimeouts(const COMMTIMEOUTS& timeouts) {
  std::lock_guard lock(mutex_);
  if (closed_) return Fail(kErrorInvalidHandle);
  timeouts_ = timeouts;
  return true;
}

bool EmulatedLine::WaitEvent(std::uint32_t& event_word) {
  event_word = 0;
  std::unique_lock lock(mutex_);
  if (closed_) return Fail(kErrorInvalidHandle);
  if (const std::uint32_t refused = wait_.Begin(); refused != 0) return Fail(refused);
  for (;;) {
    LineNow now;  // no output queue: what is written is with the system already
    now.in_queue = input_.size();
    now.closed = closed_;
    // The loss is looked at only once the notices that came before it have been told.
    const WaitStep step = wait_.Look(now);
    if (step.kind == WaitStep::Kind::kFailed) return Fail(step.error);
    if (step.Ends()) {
      event_word = step.word;
      return true;
    }
    if (!notices_.empty() && notices_.front().position <= input_base_) {
      // Everything before them has been read: told now, without the lock.
      const std::vector<LineNotice> due = DueNoticesLocked();
      lock.unlock();
      Tell(due);
      lock.lock();
      continue;
    }
    if (lost_) {
      now.lost = lost_error_;
      const WaitStep last = wait_.Look(now);
      if (last.kind == WaitStep::Kind::kFailed) return Fail(last.error);
      if (last.Ends()) {
        event_word = last.word;
        return true;
      }
    }
    SleepLocked(lock, std::nullopt);
  }
}

bool EmulatedLine::ClearErrors(std::uint32_t& errors, COMSTAT& status) {
  std::lock_guard lock(mutex_);
  if (closed_) return Fail(kErrorInvalidHandle);
  errors = line_errors_;
  line_errors_ = 0;
  status = COMSTAT{};
  status.cbInQue = static_cast<std::uint32_t>(std::min<std::size_t>(input_.size(), 0xFFFFFFFFu));
  status.cbOutQue = 0;  // everything written is with the system already
  return true;
}

bool EmulatedLine::CountedErrors(LineErrorCounts& counts) {
  std::lock_guard lock(mutex_);
  if (closed_) return Fail(kErrorInvalidHandle);
  counts = line_error_counts_;
  return true;
}

bool EmulatedLine::Read(void* buffer, std::uint32_t count, std::uint32_t& read) {
  read = 0;
  std::unique_lock lock(mutex_);
  if (closed_) return Fail(kErrorInvalidHandle);
  const ReadRule rule = ReadRuleOf(timeouts_, count);
  const std::optional<DriverClock::time_point> deadline = rule.Deadline();
  std::size_t seen = input_.size();
  std::optional<DriverClock::time_point> interval_deadline;
  if (seen > 0) interval_deadline = rule.IntervalDeadline();
  while (input_.size() < count && !rule.at_once && !(rule.any_bytes && !input_.empty()) &&
         !lost_) {
    if (closed_) return Fail(kErrorOperationAborted);
    std::optional<DriverClock::time_point> until = deadline;
    if (interval_deadline && (!until || *interval_deadline < *until)) until = interval_deadline;
    SleepLocked(lock, until);
    if (until && DriverClock::now() >= *until && input_.size() == seen) break;
    if (input_.size() > seen) {
      seen = input_.size();
      interval_deadline = rule.IntervalDeadline();
    }
  }
  // The notices that the bytes read so far lead up to come first, and this read ends before
  // the next one: the caller sees each notice between the bytes it came between.
  const std::vector<LineNotice> due = DueNoticesLocked();
  std::size_t n = std::min<std::size_t>(count, input_.size());
  if (!notices_.empty()) {
    n = std::min<std::size_t>(n, static_cast<std::size_t>(notices_.front().position - input_base_));
  }
  if (n == 0 && count > 0 && lost_) {
    lock.unlock();
    Tell(due);
    return Fail(lost_error_);
  }
  if (n > 0) std::memcpy(buffer, input_.data(), n);
  DropLocked(input_base_ + n);
  wait_.Read(n);
  read = static_cast<std::uint32_t>(n);
  if (n > 0) ChangedLocked();  // room for the stream again
  lock.unlock();
  Tell(due);
  if (n > 0) changed_.notify_all();
  return true;
}

std::uint64_t EmulatedLine::Changes() {
  std::lock_guard lock(mutex_);
  return changes_;
}

void EmulatedLine::AwaitChange(std::uint64_t seen, std::optional<DriverClock::time_point> until) {
  std::unique_lock lock(mutex_);
  while (changes_ == seen && !closed_) {
    if (until && DriverClock::now() >= *until) return;
    SleepLocked(lock, until);
  }
}

void EmulatedLine::SleepLocked(std::unique_lock<std::mutex>& lock,
                               std::optional<DriverClock::time_point> until) {
  // Nobody reads a stream that has ended, nor one of a closed line: the changes that still
  // matter come from the callers, who notify.
  if (source_ == nullptr || pulling_ || lost_ || closed_) {
    if (until) {
      changed_.wait_until(lock, *until);
    } else {
      changed_.wait(lock);
    }
    return;
  }
  pulling_ = true;
  puller_ = std::this_thread::get_id();
  const std::size_t room = kInputLimit - std::min(input_.size(), kInputLimit);
  lock.unlock();
  source_->Pull(room, until);
  lock.lock();
  pulling_ = false;
  puller_ = {};
  // A sleeper that is still waiting for the stream reads it next.
  changed_.notify_all();
}

void EmulatedLine::ChangedLocked() {
  ++changes_;
  // The reader sleeping in the stream's wait looks again; what it hands over itself needs none.
  if (pulling_ && puller_ != std::this_thread::get_id()) source_->Wake();
}

std::vector<LineNotice> EmulatedLine::DueNoticesLocked() {
  std::vector<LineNotice> due;
  while (!notices_.empty() && notices_.front().position <= input_base_) {
    due.push_back(notices_.front().notice);
    notices_.pop_front();
  }
  return due;
}

void EmulatedLine::Tell(const std::vector<LineNotice>& notices) const {
  for (const LineNotice& notice : notices) watcher_(notice);
}

void EmulatedLine::DropLocked(std::uint64_t end) {
  if (end <= input_base_) return;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(end - input_base_, input_.size()));
  input_.erase(0, n);
  input_base_ += n;
  wait_.Dropped(n);
}

}  // namespace nivra::netport
