#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace nivra::platform::win32 {

// How long a write waits for a file that another program holds open (a viewer, a virus
// scanner, an indexer, another run): well inside the dialogue's watchdog, long enough for a scan
// to let go.
inline constexpr ULONGLONG kHeldFileWaitMs = 3000;

// True for the errors a file held open by another program gives: the system reports a held
// file as a sharing violation or, while it is being deleted or renamed, as access denied.
inline bool IsHeldFileError(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

// Runs `attempt` (which gives 0 on success, else the system error) until it succeeds, fails
// with another error, or `wait_ms` have passed while the file stayed held. Gives the last
// attempt's result.
template <class Attempt>
DWORD RetryWhileHeld(Attempt attempt, ULONGLONG wait_ms = kHeldFileWaitMs) {
  const ULONGLONG start = ::GetTickCount64();
  for (;;) {
    const DWORD error = attempt();
    if (error == 0 || !IsHeldFileError(error) || ::GetTickCount64() - start >= wait_ms) {
      return error;
    }
    ::Sleep(50);
  }
}

}  // namespace nivra::platform::win32
