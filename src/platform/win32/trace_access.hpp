#pragma once

#include <string>

namespace nivra::platform::win32 {

// The access list of a new trace file, in the system's text form: full access for the user who
// runs the program (SYSTEM itself for a task that runs as SYSTEM) and for the local
// Administrators group, so that an administrator reads the trace of any run without taking
// ownership; nothing inherited from the folder, nobody else. Empty (the folder's inherited
// rights apply) when the user is unknown.
inline std::string TraceAccessList(const std::string& user_sid) {
  if (user_sid.empty()) return {};
  return "D:P(A;;FA;;;" + user_sid + ")(A;;FA;;;BA)";
}

}  // namespace nivra::platform::win32
