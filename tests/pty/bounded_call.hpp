#pragma once

// Blocking calls of the pty tests, made on a thread of their own so that the test waits for them
// with a deadline. A call that does not return is a fault of the code under test (a close that
// no longer ends a transfer, a wait that never wakes), and it must fail its test at once.
//
// A blocked call cannot be abandoned: its thread still uses the test's driver and port, and the
// fixture's clean-up would block behind it too. So when a BoundedCall goes out of scope while its
// call is still running, it gives the call a short grace and then ends the test program with a
// message: the test fails within seconds instead of hanging until the test runner's time-out.
// (Each test runs in a program of its own, so no other test is lost.)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace nivra::testing {

template <typename Result>
class BoundedCall {
 public:
  static constexpr auto kGrace = std::chrono::seconds(5);

  template <typename Call>
  BoundedCall(Call&& call, std::string what) : what_(std::move(what)) {
    std::packaged_task<Result()> task(std::forward<Call>(call));
    future_ = task.get_future();
    // Detached: a future of a packaged task does not wait for its thread when destroyed, as
    // one of std::async would; the destructor below decides what a call still running means.
    std::thread(std::move(task)).detach();
  }
  BoundedCall(BoundedCall&&) noexcept = default;
  BoundedCall& operator=(BoundedCall&& other) noexcept {
    StopIfStillBlocked();
    future_ = std::move(other.future_);
    what_ = std::move(other.what_);
    return *this;
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;
  ~BoundedCall() { StopIfStillBlocked(); }

  template <typename Rep, typename Period>
  std::future_status wait_for(std::chrono::duration<Rep, Period> limit) const {
    return future_.wait_for(limit);
  }
  Result get() { return future_.get(); }

 private:
  void StopIfStillBlocked() const {
    if (!future_.valid() || future_.wait_for(kGrace) == std::future_status::ready) return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr,
                 "%s%s%s: %s is still blocked after the test stopped waiting for it; ending the "
                 "test program here, as it could only hang\n",
                 test != nullptr ? test->test_suite_name() : "", test != nullptr ? "." : "",
                 test != nullptr ? test->name() : "", what_.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }

  std::future<Result> future_;
  std::string what_;
};

// Starts `call` on a thread of its own; `what` names it in the message of a call that hangs.
template <typename Call>
auto InBackground(Call&& call, std::string what) {
  return BoundedCall<std::invoke_result_t<Call>>(std::forward<Call>(call), std::move(what));
}

}  // namespace nivra::testing
