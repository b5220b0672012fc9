#pragma once

#include <cstdint>
#include <string_view>

#include "framework/console.hpp"
#include "platform/clock.hpp"

namespace nivra {

// A progress line on the console's status line, redrawn at most once per kMinRedrawMs on
// `clock` and only when its text changed, so that a terminal is not flooded however often it
// is told. Nothing at all where the console has no terminal on standard error. Main thread.
class ProgressLine {
 public:
  static constexpr std::uint32_t kMinRedrawMs = 250;

  ProgressLine(Console& console, Clock& clock) : console_(console), clock_(clock) {}

  // True when a progress line can be shown at all.
  bool Shown() const { return console_.ErrorIsTerminal(); }
  // Shows `ascii` unless the line was drawn less than kMinRedrawMs ago.
  void Update(std::string_view ascii);
  // Takes the line away; the next Update draws at once.
  void Clear();

 private:
  Console& console_;
  Clock& clock_;
  bool drawn_ = false;
  std::uint32_t drawn_at_ = 0;
};

}  // namespace nivra
