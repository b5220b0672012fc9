#include "framework/progress_line.hpp"

namespace nivra {

void ProgressLine::Update(std::string_view ascii) {
  const std::uint32_t now = clock_.Ticks();
  if (drawn_ && TicksSince(drawn_at_, now) < kMinRedrawMs) return;
  if (!console_.ShowStatus(ascii)) return;
  drawn_ = true;
  drawn_at_ = now;
}

void ProgressLine::Clear() {
  console_.ClearStatus();
  drawn_ = false;
}

}  // namespace nivra
