#include "support/thread_end.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace nivra::test {
namespace {

// One watch of one thread's handle; it frees itself after its notice.
struct ThreadEndWatch {
  std::function<void()> notice;
  HANDLE thread = nullptr;
  HANDLE wait = nullptr;
};

void CALLBACK ThreadEnded(void* context, BOOLEAN /*timed_out*/) {
  auto* watch = static_cast<ThreadEndWatch*>(context);
  watch->notice();
  // From inside its own callback a wait is let go without waiting for the callback to end.
  UnregisterWait(watch->wait);
  CloseHandle(watch->thread);
  delete watch;
}

}  // namespace

// The thread's handle is signalled when it has ended; the system's thread pool calls back then.
// (Objects in thread storage are no help here: the runtime may free that storage before their
// destructors run.)
void WhenThisThreadEnds(std::function<void()> notice) {
  auto* watch = new ThreadEndWatch{std::move(notice)};
  watch->thread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
  if (watch->thread == nullptr ||
      !RegisterWaitForSingleObject(&watch->wait, watch->thread, ThreadEnded, watch, INFINITE,
                                   WT_EXECUTEONLYONCE)) {
    std::fprintf(stderr, "thread end watch: error %lu\n", GetLastError());
    std::abort();
  }
}

}  // namespace nivra::test
