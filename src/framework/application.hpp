#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/console.hpp"
#include "platform/clock.hpp"

namespace nivra {

class TForm;
class TTimer;

// The application object: owns the main form, runs the event loop on the main thread and
// dispatches timer events and posted events there. Only the thread that constructs it may call
// Run, ProcessMessages, Delay, CreateForm and DestroyMainForm; Post, Wake, CloseForm,
// HandleException and timer assignments are safe from any thread. No lock is held while an
// event handler runs, so a handler may assign timers, post events and close the form.
class Application {
 public:
  Application(Clock& clock, Console& console);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Constructs the form (its constructor runs the creation handler) and makes it the main form
  // only once construction has returned. The first form created is the main form; later ones
  // are only kept alive until the application ends.
  template <class Form, class... Args>
  Form& CreateForm(Args&&... args) {
    auto form = std::make_unique<Form>(*this, std::forward<Args>(args)...);
    Form& ref = *form;
    SetMainForm(std::move(form));
    return ref;
  }

  // Runs the event loop until the main form is closed. Blocks between events. Returns at once
  // when the main form was closed already.
  void Run();
  // Handles every pending event (posted events and due timers) and returns when none is left:
  // events posted by handlers meanwhile run too, each due timer fires once.
  void ProcessMessages();
  // Handles pending events until more than `ms` milliseconds have passed on the tick counter
  // (at least one pass; a negative `ms` returns after the first). Blocks between passes until
  // the next timer, posted event or the deadline. Returns early after a pass once `stop`
  // (when given) is true.
  void Delay(std::int32_t ms, const std::function<bool()>& stop = {});

  // Queues `event` to run on the main thread.
  void Post(std::function<void()> event);

  // Reports an error that escaped an event handler, the creation handler or a worker thread:
  // its message as one line on standard error. Counts the reports.
  void HandleException(const std::exception& error);
  void HandleException(std::exception_ptr error);
  // How many errors have been reported so far.
  int ExceptionCount() const { return exception_count_.load(); }

  // Destroys the main form (its destructor runs the destroy handler and frees its components).
  void DestroyMainForm();

  // Called by TForm::Close: ends the event loop if `form` is already the main form.
  void CloseForm(const TForm* form);
  bool Terminated() const;

  // The main form; main thread only.
  TForm* MainForm() const { return main_form_.get(); }
  Clock& clock() { return clock_; }
  Console& console() { return console_; }

  // Timer bookkeeping, used by TTimer.
  void AddTimer(TTimer* timer);
  void RemoveTimer(TTimer* timer);
  // Wakes a blocked event loop or Delay so that it looks again at timers and events.
  void Wake();
  std::mutex& mutex() { return mutex_; }

 private:
  void SetMainForm(std::unique_ptr<TForm> form);
  // One pass: runs the posted events queued when it began, then every timer that is due. With
  // `stop_when_terminated` it stops after the event that closed the main form. Returns whether
  // it ran anything; `next_due` receives the milliseconds until the next timer is due
  // (UINT32_MAX when no timer runs).
  bool DispatchPending(bool stop_when_terminated, std::uint32_t& next_due);
  // Runs one handler, reporting what escapes it.
  void Invoke(const std::function<void()>& handler);
  // Blocks up to `ms` unless an event is posted or Wake is called (also before the wait began,
  // since the last pass).
  void WaitForEvents(std::uint32_t ms);
  // Milliseconds until the next running timer is due; caller holds the mutex.
  std::uint32_t NextDueLocked(std::uint32_t now) const;

  Clock& clock_;
  Console& console_;
  std::unique_ptr<TForm> main_form_;
  std::vector<std::unique_ptr<TForm>> other_forms_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
  std::vector<TTimer*> timers_;
  const TForm* main_form_id_ = nullptr;  // the main form as CloseForm compares it, under mutex_
  bool terminated_ = false;
  bool woken_ = false;
  std::atomic<int> exception_count_{0};
};

// Base of the program's forms. A form is never shown; it owns components and receives their
// events.
class TForm {
 public:
  explicit TForm(Application& app) : app_(app) {}
  virtual ~TForm() = default;
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  // Ends the run when this is the main form; no effect while the form is being constructed.
  void Close() { app_.CloseForm(this); }
  Application& app() { return app_; }

 protected:
  // Runs the creation handler from the derived form's constructor. An error that escapes it is
  // reported through the application and construction completes, so the form still becomes
  // the main form.
  void DoCreate(const std::function<void()>& on_create);

 private:
  Application& app_;
};

// A timer: raises OnTimer once per Interval milliseconds while Enabled with a non-zero
// Interval and a handler. Assigning a different Interval or Enabled restarts the countdown; an
// equal value changes nothing. Assignable from any thread; fires on the main thread only.
// The countdown keeps its phase: a timer whose event was handled late fires once and then
// again at the next multiple of its interval from its start.
class TTimer {
 public:
  explicit TTimer(Application& app);
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  void SetInterval(std::uint32_t ms);
  std::uint32_t Interval() const;
  void SetEnabled(bool enabled);
  bool Enabled() const;
  // Assigning the handler starts the countdown if the timer is enabled.
  void SetOnTimer(std::function<void()> handler);
  // Enables the timer with interval `ms` and starts its countdown afresh, as disabling it,
  // setting the interval and enabling it again would. The event loop is woken only when the
  // timer comes due sooner than it would have: a countdown pushed back needs no wake, as the
  // loop's wait for the old due time finds nothing due and waits on.
  void RestartCountdown(std::uint32_t ms);

 private:
  friend class Application;
  bool Running() const;  // caller holds the application mutex
  void Restart();        // caller holds the application mutex

  Application& app_;
  std::uint32_t interval_ = 1000;
  bool enabled_ = true;
  std::function<void()> on_timer_;
  std::uint32_t start_ = 0;       // tick reading when the current countdown began
  std::uint64_t generation_ = 0;  // counts restarts, so a pass skips a timer restarted meanwhile
};

}  // namespace nivra
