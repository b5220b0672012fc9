/*
 * Drives an event loop in passes: a pass runs the posted events, then fires the due timers, then
 * works out how long the loop may sleep. Run and Delay repeat passes with a wait between them;
 * ProcessMessages repeats them without waiting. The queue, the timer list, the timers' own fields
 * and the termination flag share one mutex, which is released before a handler runs because
 * handlers call back into methods that lock it. Timer setters restart the countdown under that
 * mutex, then wake the loop so that it recomputes its sleep.
 */
#include "framework/application.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace nivra {

namespace {

constexpr std::uint32_t kNoTimer = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// ---- Application -------------------------------------------------------------------------

Application::Application(Clock& clock, Console& console) : clock_(clock), console_(console) {}

// The forms must go while mutex_ and timers_ still exist: both are declared after the forms, so
// plain member destruction would free them first.
Application::~Application() { DestroyMainForm(); }

void Application::SetMainForm(std::unique_ptr<TForm> form) {
  std::lock_guard lock(mutex_);
  if (main_form_) {
    other_forms_.push_back(std::move(form));
    return;
  }
  main_form_ = std::move(form);
  main_form_id_ = main_form_.get();
}

void Application::DestroyMainForm() {
  std::unique_ptr<TForm> main;
  std::vector<std::unique_ptr<TForm>> others;
  {
    std::lock_guard lock(mutex_);
    main = std::move(main_form_);
    others = std::move(other_forms_);
    main_form_id_ = nullptr;
  }
  // Destructors run handlers and remove timers: no lock may be held here.
  others.clear();
  main.reset();
}

void Application::CloseForm(const TForm* form) {
  {
    std::lock_guard lock(mutex_);
    // main_form_id_ is null until a form is installed, so a null argument would otherwise match
    // and end the run.
    if (form == nullptr || form != main_form_id_) return;
    terminated_ = true;
    woken_ = true;
  }
  wake_.notify_all();
}

bool Application::Terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

void Application::Post(std::function<void()> event) {
  {
    std::lock_guard lock(mutex_);
    // Post leaves woken_ alone; the non-empty queue itself keeps WaitForEvents from sleeping.
    posted_.push_back(std::move(event));
  }
  wake_.notify_all();
}

void Application::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

void Application::AddTimer(TTimer* timer) {
  std::lock_guard lock(mutex_);
  // No wake is needed: a new timer has no handler yet and so is not running.
  timers_.push_back(timer);
}

void Application::RemoveTimer(TTimer* timer) {
  std::lock_guard lock(mutex_);
  std::erase(timers_, timer);
}

void Application::HandleException(const std::exception& error) {
  ++exception_count_;
  console_.ErrorLine(error.what());
}

void Application::HandleException(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    HandleException(e);
  } catch (...) {
    ++exception_count_;
    console_.ErrorLine("Unknown error");
  }
}

void Application::Invoke(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

std::uint32_t Application::NextDueLocked(std::uint32_t now) const {
  std::uint32_t next = kNoTimer;
  for (const TTimer* timer : timers_) {
    if (!timer->Running()) continue;
    const std::uint32_t elapsed = TicksSince(timer->start_, now);
    // An overdue timer gives 0, which also keeps the unsigned subtraction from wrapping; interval
    // 1000 with 300 elapsed gives 700.
    next = std::min(next, elapsed >= timer->interval_ ? 0 : timer->interval_ - elapsed);
  }
  return next;
}

bool Application::DispatchPending(bool stop_when_terminated, std::uint32_t& next_due) {
  bool handled = false;
  const auto stop = [&] {
    if (!stop_when_terminated) return false;
    std::lock_guard lock(mutex_);
    return terminated_;
  };

  std::deque<std::function<void()>> events;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole batch leaves events posted by its handlers for the next pass, so a handler
    // that keeps reposting itself cannot starve the timers.
    events.swap(posted_);
  }
  while (!events.empty()) {
    auto event = std::move(events.front());
    events.pop_front();
    handled = true;
    Invoke(event);
    if (stop()) {
      // The rest stay queued, ahead of anything posted meanwhile.
      std::lock_guard lock(mutex_);
      posted_.insert(posted_.begin(), std::make_move_iterator(events.begin()),
                     std::make_move_iterator(events.end()));
      next_due = 0;
      return true;
    }
  }

  // Due timers: each fires at most once per pass. The countdown moves on before the handler
  // runs, so the handler may assign its own timer.
  struct Due {
    TTimer* timer;
    std::uint64_t generation;
  };
  std::vector<Due> due;
  {
    std::lock_guard lock(mutex_);
    const std::uint32_t now = clock_.Ticks();
    for (TTimer* timer : timers_) {
      if (!timer->Running()) continue;
      const std::uint32_t elapsed = TicksSince(timer->start_, now);
      if (elapsed < timer->interval_) continue;
      // Advances by whole intervals to keep the phase: with interval 100 and 250 elapsed, start_
      // moves 200, and the next firing is due in 50.
      timer->start_ += elapsed - elapsed % timer->interval_;
      due.push_back({timer, timer->generation_});
    }
  }
  for (const Due& d : due) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      // An earlier handler may have stopped, restarted or destroyed this timer.
      const bool registered = std::find(timers_.begin(), timers_.end(), d.timer) != timers_.end();
      // The registration test comes first because the pointer of a destroyed timer must not be
      // dereferenced.
      if (!registered || d.timer->generation_ != d.generation || !d.timer->Running()) continue;
      // A copy, so the handler may replace on_timer_ or destroy its timer while it runs.
      handler = d.timer->on_timer_;
    }
    handled = true;
    Invoke(handler);
    if (stop()) {
      next_due = 0;
      return true;
    }
  }

  std::lock_guard lock(mutex_);
  // Whatever changes from here on sets woken_ again, so the coming wait cannot miss it.
  woken_ = false;
  next_due = NextDueLocked(clock_.Ticks());
  return handled;
}

void Application::WaitForEvents(std::uint32_t ms) {
  if (ms == 0) return;
  std::unique_lock lock(mutex_);
  if (woken_ || !posted_.empty()) return;
  // An early return is harmless, as both callers loop and recompute the wait.
  clock_.WaitFor(lock, wake_, ms);
}

void Application::ProcessMessages() {
  // Passes go on while handlers post events; a timer fires at most once per pass, so a timer
  // whose handler outlasts its interval cannot keep this from returning.
  std::uint32_t next_due = kNoTimer;
  for (;;) {
    DispatchPending(false, next_due);
    std::lock_guard lock(mutex_);
    if (posted_.empty()) return;
  }
}

void Application::Run() {
  for (;;) {
    if (Terminated()) return;
    std::uint32_t next_due = kNoTimer;
    DispatchPending(true, next_due);
    // A close before the pass cleared woken_ is caught here; a later one sets woken_ and cuts the
    // wait short.
    if (Terminated()) return;
    WaitForEvents(next_due);
  }
}

void Application::Delay(std::int32_t ms, const std::function<bool()>& stop) {
  const std::uint32_t t0 = clock_.Ticks();
  for (;;) {
    ProcessMessages();
    if (stop && stop()) return;
    const std::uint32_t elapsed = TicksSince(t0, clock_.Ticks());
    // With ms 100, elapsed 100 goes round again with a 1 ms wait and 101 returns. The negative
    // test comes first, as the cast would turn -1 into a huge limit.
    if (ms < 0 || elapsed > static_cast<std::uint32_t>(ms)) return;
    // Wake at the first tick past the deadline, or earlier for a timer or a posted event.
    const std::uint32_t to_deadline = static_cast<std::uint32_t>(ms) - elapsed + 1;
    std::uint32_t next_due = kNoTimer;
    {
      std::lock_guard lock(mutex_);
      next_due = NextDueLocked(clock_.Ticks());
    }
    WaitForEvents(std::min(to_deadline, next_due));
  }
}

// ---- TForm -------------------------------------------------------------------------------

void TForm::DoCreate(const std::function<void()>& on_create) {
  try {
    if (on_create) on_create();
  } catch (...) {
    app_.HandleException(std::current_exception());
  }
}

// ---- TTimer ------------------------------------------------------------------------------

TTimer::TTimer(Application& app) : app_(app) { app_.AddTimer(this); }

TTimer::~TTimer() { app_.RemoveTimer(this); }

bool TTimer::Running() const { return enabled_ && interval_ != 0 && on_timer_ != nullptr; }

void TTimer::Restart() {
  start_ = app_.clock().Ticks();
  // Invalidates the entry a running pass may hold for this timer, even if the timer is running
  // again by then.
  ++generation_;
}

void TTimer::SetInterval(std::uint32_t ms) {
  {
    std::lock_guard lock(app_.mutex());
    if (ms == interval_) return;
    interval_ = ms;
    Restart();
  }
  // Outside the locked block because Wake takes the same non-recursive mutex.
  app_.Wake();
}

std::uint32_t TTimer::Interval() const {
  std::lock_guard lock(app_.mutex());
  return interval_;
}

void TTimer::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(app_.mutex());
    if (enabled == enabled_) return;
    enabled_ = enabled;
    Restart();
  }
  app_.Wake();
}

void TTimer::RestartCountdown(std::uint32_t ms) {
  {
    std::lock_guard lock(app_.mutex());
    // The running state and the time left belong to the old countdown, so both are read before the
    // fields change.
    const bool was_running = Running();
    const std::uint32_t now = app_.clock().Ticks();
    const std::uint32_t elapsed = TicksSince(start_, now);
    const std::uint32_t left = elapsed >= interval_ ? 0 : interval_ - elapsed;
    enabled_ = true;
    interval_ = ms;
    Restart();
    // With 70 ms left, a new interval of 200 skips the wake and 50 needs it; an interval of 0
    // stops the timer and also wakes.
    if (was_running && Running() && ms >= left) return;
  }
  app_.Wake();
}

bool TTimer::Enabled() const {
  std::lock_guard lock(app_.mutex());
  return enabled_;
}

void TTimer::SetOnTimer(std::function<void()> handler) {
  {
    std::lock_guard lock(app_.mutex());
    on_timer_ = std::move(handler);
    Restart();
  }
  app_.Wake();
}

}  // namespace nivra
