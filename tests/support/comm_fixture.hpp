#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "comm/comm.hpp"
#include "support/fake_serial_driver.hpp"

namespace nivra::testing {

inline constexpr std::chrono::seconds kDeadline{10};

// Lines noted from any thread; a test waits for the count it expects, with a deadline.
class Notes {
 public:
  // Notifies under the lock: a waiter that returns may destroy the notes at once, and must not
  // do so while the notification is still under way on another thread.
  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return lines_.size() >= count; });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A component on the fake driver; errors that the watcher reports are noted by message.
class CommFixture {
 protected:
  platform::fake::FakeSerialDriver driver;
  Notes reported;
  Notes notes;
  TComm comm{driver, [this](std::exception_ptr error) {
               try {
                 std::rethrow_exception(error);
               } catch (const std::exception& e) {
                 reported.Add(e.what());
               }
             }};
};

}  // namespace nivra::testing
