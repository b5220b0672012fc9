#pragma once

#include <functional>

namespace nivra::test {

// Calls `notice` once the calling thread has ended (on some other thread, or on the ending
// thread as it leaves). Each system has its own way to learn of a thread's end: a destructor
// of thread storage here, the thread's handle there, where the runtime frees thread storage
// before the destructors of its objects have run.
void WhenThisThreadEnds(std::function<void()> notice);

}  // namespace nivra::test
