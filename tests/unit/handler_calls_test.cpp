// The gate between the console's control handler, which runs on threads of the system's own,
// and the watch it reaches (portable code: tested on every platform, under the sanitizers too).
#include "platform/win32/handler_calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nivra::platform::win32 {
namespace {

// A call already running when Close begins keeps what it uses alive: Close returns only after
// the call has left, and what the call did last is seen by the closing thread.
TEST(HandlerCallsTest, CloseWaitsForACallAlreadyRunning) {
  HandlerCalls calls;
  std::atomic<bool> entered{false};
  bool finished = false;  // written by the call, read after Close: no lock but the gate's
  std::thread call([&] {
    ASSERT_TRUE(calls.Enter());
    entered.store(true);
    // Still running when the owner starts to close.
    while (!calls.Closed()) std::this_thread::yield();
    finished = true;
    calls.Leave();
  });
  while (!entered.load()) std::this_thread::yield();
  calls.Close();
  EXPECT_TRUE(finished);
  call.join();
}

TEST(HandlerCallsTest, NoCallIsAdmittedOnceClosed) {
  HandlerCalls calls;
  ASSERT_TRUE(calls.Enter());
  calls.Leave();
  calls.Close();
  EXPECT_TRUE(calls.Closed());
  EXPECT_FALSE(calls.Enter());
}

}  // namespace
}  // namespace nivra::platform::win32
