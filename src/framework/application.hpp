#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/clock.hpp"
#include "framework/console.hpp"

namespace nivra {

class TForm;
class TTimer;

// The application object: owns the main form, runs the event loop on the main thread and
// dispatches timer events and posted events there. Only the thread that constructs it may call
// Run, ProcessMessages and Delay; Post, Wake and timer assignments are safe from any thread.
class Application {
 public:
  Application(Clock& clock, Console& console);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Constructs the form (its constructor runs the creation handler) and makes it the main form
  // only once construction has returned.
  template <class Form, class... Args>
  Form& CreateForm(Args&&... args) {
    auto form = std::make_unique<Form>(*this, std::forward<Args>(args)...);
    Form& ref = *form;
    SetMainForm(std::move(form));
    return ref;
  }

  // Runs the event loop until the main form is closed. Blocks between events.
  void Run();
  // Handles every pending event (posted events and due timers) and returns when none is left.
  void ProcessMessages();
  // Handles pending events until more than `ms` milliseconds have passed on the tick counter
  // (at least one pass; a negative `ms` returns after the first). Blocks between passes until
  // the next timer, posted event or the deadline.
  void Delay(std::int32_t ms);

  // Queues `event` to run on the main thread.
  void Post(std::function<void()> event);

  // Reports an error that escaped an event handler, the creation handler or a worker thread:
  // its message as one line on standard error. Counts the reports.
  void HandleException(const std::exception& error);
  void HandleException(std::exception_ptr error);

  // Destroys the main form (its destructor runs the destroy handler and frees its components).
  void DestroyMainForm();

  // Called by TForm::Close: ends the event loop if `form` is already the main form.
  void CloseForm(const TForm* form);
  bool Terminated() const;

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
  // One pass: runs every posted event and every due timer. Returns the milliseconds until the
  // next timer is due (UINT32_MAX when no timer runs).
  std::uint32_t DispatchPending();
  void WaitForEvents(std::uint32_t ms);

  Clock& clock_;
  Console& console_;
  std::unique_ptr<TForm> main_form_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
  std::vector<TTimer*> timers_;
  bool terminated_ = false;
  bool woken_ = false;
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

 private:
  Application& app_;
};

// A timer: raises OnTimer once per Interval milliseconds while Enabled with a non-zero
// Interval and a handler. Assigning a different Interval or Enabled restarts the countdown; an
// equal value changes nothing. Assignable from any thread; fires on the main thread only.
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

 private:
  friend class Application;
  bool Running() const;  // caller holds the application mutex
  void Restart();        // caller holds the application mutex

  Application& app_;
  std::uint32_t interval_ = 1000;
  bool enabled_ = true;
  std::function<void()> on_timer_;
  std::uint32_t start_ = 0;  // tick reading when the current countdown began
};

}  // namespace nivra
