#pragma once

#include "dialogue/outcome.hpp"

namespace nivra::dialogue {

// A connected BL run whose command went out whole, as its end records it.
inline ShortRunFacts ConnectedListRun() {
  ShortRunFacts f;
  f.command = "BL";
  f.connected = true;
  f.command_sent = true;
  f.send_bytes = 3;
  f.handed_bytes = 3;
  f.writes = 1;
  f.writes_done = 1;
  f.received = 40;
  f.watchdog_seconds = 60;
  f.settings_file = "/opt/nivra/nivra.Ini";
  return f;
}

}  // namespace nivra::dialogue
