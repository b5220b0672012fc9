#include "framework/application.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/manual_clock.hpp"
#include "support/recording_console.hpp"
#include "support/steady_test_clock.hpp"

namespace nivra {
namespace {

using testing::ManualClock;
using testing::RecordingConsole;
using testing::SteadyTestClock;

// A form with two timers, like the program's own; its creation handler is the test's.
class TestForm : public TForm {
 public:
  TestForm(Application& app, const std::function<void(TestForm&)>& on_create)
      : TForm(app), timer1(app), timer2(app) {
    DoCreate([&] {
      if (on_create) on_create(*this);
    });
  }
  TTimer timer1;
  TTimer timer2;
};

// ---- timer rule -------------------------------------------------------------------------

class TimerTest : public ::testing::Test {
 protected:
  void StartCounting(std::uint32_t interval) {
    timer_.SetInterval(interval);
    timer_.SetOnTimer([this] { ++fired_; });
  }

  ManualClock clock_;
  RecordingConsole console_;
  Application app_{clock_, console_};
  TTimer timer_{app_};
  int fired_ = 0;
};

struct AssignmentCase {
  const char* name;
  std::function<void(TTimer&)> assign;  // done 60 ms into a 100 ms countdown
  std::uint32_t first_due;              // tick of the first event afterwards
  friend void PrintTo(const AssignmentCase& c, std::ostream* os) { *os << c.name; }
};

class TimerAssignmentTest : public TimerTest,
                            public ::testing::WithParamInterface<AssignmentCase> {};

TEST_P(TimerAssignmentTest, OnlyADifferentValueRestartsTheCountdown) {
  StartCounting(100);
  clock_.Advance(60);
  GetParam().assign(timer_);

  clock_.Set(GetParam().first_due - 1);
  app_.ProcessMessages();
  EXPECT_EQ(fired_, 0);
  clock_.Set(GetParam().first_due);
  app_.ProcessMessages();
  EXPECT_EQ(fired_, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerAssignmentTest,
    ::testing::Values(
        AssignmentCase{"EqualInterval", [](TTimer& t) { t.SetInterval(100); }, 100},
        AssignmentCase{"EqualEnabled", [](TTimer& t) { t.SetEnabled(true); }, 100},
        AssignmentCase{"ShorterInterval", [](TTimer& t) { t.SetInterval(50); }, 110},
        AssignmentCase{"LongerInterval", [](TTimer& t) { t.SetInterval(101); }, 161},
        AssignmentCase{"DisabledAndEnabled",
                       [](TTimer& t) {
                         t.SetEnabled(false);
                         t.SetEnabled(true);
                       },
                       160},
        AssignmentCase{"CountdownPushedBack", [](TTimer& t) { t.RestartCountdown(100); }, 160},
        AssignmentCase{"CountdownShortened", [](TTimer& t) { t.RestartCountdown(10); }, 70},
        AssignmentCase{"IntervalZeroAndBack",
                       [](TTimer& t) {
                         t.SetInterval(0);
                         t.SetInterval(100);
                       },
                       160}),
    [](const auto& info) { return std::string(info.param.name); });

struct SilentCase {
  const char* name;
  std::function<void(TTimer&)> assign;
  friend void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }
};

class SilentTimerTest : public TimerTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentTimerTest, NeverFires) {
  StartCounting(100);
  GetParam().assign(timer_);
  app_.Delay(1000);
  EXPECT_EQ(fired_, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentTimerTest,
    ::testing::Values(SilentCase{"Disabled", [](TTimer& t) { t.SetEnabled(false); }},
                      SilentCase{"ZeroInterval", [](TTimer& t) { t.SetInterval(0); }},
                      SilentCase{"NoHandler", [](TTimer& t) { t.SetOnTimer(nullptr); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerTest, FiresOncePerIntervalUntilDisabled) {
  StartCounting(100);
  app_.Delay(1000);  // events at 100, 200, ... 1000; returns at 1001
  EXPECT_EQ(fired_, 10);
  EXPECT_EQ(clock_.Ticks(), 1001u);

  timer_.SetEnabled(false);
  app_.Delay(1000);
  EXPECT_EQ(fired_, 10);
}

TEST_F(TimerTest, ALateEventFiresOnceAndKeepsThePhase) {
  StartCounting(100);
  clock_.Set(350);
  app_.ProcessMessages();
  EXPECT_EQ(fired_, 1);
  clock_.Set(399);
  app_.ProcessMessages();
  EXPECT_EQ(fired_, 1);
  clock_.Set(400);
  app_.ProcessMessages();
  EXPECT_EQ(fired_, 2);
}

TEST_F(TimerTest, HandlerMayDisableItsOwnTimer) {
  timer_.SetInterval(100);
  timer_.SetOnTimer([this] {
    ++fired_;
    timer_.SetEnabled(false);
  });
  app_.Delay(1000);
  EXPECT_EQ(fired_, 1);
  EXPECT_FALSE(timer_.Enabled());
}

TEST_F(TimerTest, HandlerMayChangeItsOwnInterval) {
  std::vector<std::uint32_t> at;
  timer_.SetInterval(100);
  timer_.SetOnTimer([&] {
    at.push_back(clock_.Ticks());
    timer_.SetInterval(300);
  });
  app_.Delay(1000);
  EXPECT_EQ(at, (std::vector<std::uint32_t>{100, 400, 700, 1000}));
}

TEST_F(TimerTest, HandlerStoppingAnotherDueTimerKeepsItSilent) {
  TTimer other(app_);
  int other_fired = 0;
  other.SetInterval(100);
  other.SetOnTimer([&] { ++other_fired; });
  timer_.SetInterval(100);
  // Both are due in the same pass; whichever runs first stops the other.
  timer_.SetOnTimer([&] {
    ++fired_;
    other.SetEnabled(false);
  });
  other.SetOnTimer([&] {
    ++other_fired;
    timer_.SetEnabled(false);
  });
  clock_.Set(100);
  app_.ProcessMessages();
  EXPECT_EQ(fired_ + other_fired, 1);
}

TEST_F(TimerTest, AnErrorInAHandlerIsReportedAndTheTimerGoesOn) {
  timer_.SetInterval(100);
  timer_.SetOnTimer([this] {
    ++fired_;
    throw std::runtime_error("timer broke");
  });
  app_.Delay(250);
  EXPECT_EQ(fired_, 2);
  EXPECT_EQ(app_.ExceptionCount(), 2);
  EXPECT_EQ(console_.err(), "timer broke\r\ntimer broke\r\n");
  EXPECT_EQ(console_.out(), "");
}

TEST_F(TimerTest, AHandlerSlowerThanItsIntervalDoesNotHoldProcessMessages) {
  timer_.SetInterval(1);
  timer_.SetOnTimer([this] {
    ++fired_;
    clock_.Advance(5);  // the handler takes longer than the interval
  });
  clock_.Advance(1);
  app_.ProcessMessages();
  EXPECT_EQ(fired_, 1);
}

// ---- Delay --------------------------------------------------------------------------------

struct DelayCase {
  const char* name;
  std::uint32_t start;
  std::int32_t ms;
  std::uint32_t elapsed;  // on return
  friend void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }
};

class DelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayTest, ReturnsAtTheFirstTickPastTheDelayHavingWaitedForIt) {
  ManualClock clock(GetParam().start);
  RecordingConsole console;
  Application app(clock, console);
  int handled = 0;
  app.Post([&] { ++handled; });

  app.Delay(GetParam().ms);

  EXPECT_EQ(TicksSince(GetParam().start, clock.Ticks()), GetParam().elapsed);
  EXPECT_EQ(handled, 1);
  // Time moved only through the clock's waits, in one wait: Delay blocked, it did not spin.
  EXPECT_EQ(clock.waited_ms(), GetParam().elapsed);
  EXPECT_EQ(clock.waits(), GetParam().elapsed == 0 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelayTest,
    ::testing::Values(DelayCase{"FiveHundred", 1000, 500, 501}, DelayCase{"Zero", 1000, 0, 1},
                      DelayCase{"MinusOne", 1000, -1, 0},
                      DelayCase{"MostNegative", 1000, std::numeric_limits<std::int32_t>::min(), 0},
                      DelayCase{"AcrossSignedLimit", 0x7FFFFF00u, 500, 501},
                      DelayCase{"AcrossWrap", 0xFFFFFF00u, 500, 501},
                      DelayCase{"FromLastTick", 0xFFFFFFFFu, 500, 501},
                      DelayCase{"Longest", 0xFFFFFFF0u, std::numeric_limits<std::int32_t>::max(),
                                0x80000000u}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DelayEventsTest, EventsPostedWhileWaitingRunInsideTheDelay) {
  ManualClock clock(0xFFFFFFA0u);  // the delay spans the wrap
  RecordingConsole console;
  Application app(clock, console);
  TTimer timer(app);
  std::vector<std::uint32_t> seen;
  timer.SetInterval(40);
  timer.SetOnTimer([&] {
    // An event posted by a handler is handled before the delay ends.
    app.Post([&] { seen.push_back(clock.Ticks()); });
  });

  app.Delay(100);

  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0xFFFFFFA0u + 40, 0xFFFFFFA0u + 80}));
  EXPECT_EQ(clock.Ticks(), 0xFFFFFFA0u + 101);
  // Waits only up to the next timer or the deadline: 40, 40, 21.
  EXPECT_EQ(clock.waits(), 3);
}

// ---- main-form rule -----------------------------------------------------------------------

TEST(MainFormTest, CloseDuringConstructionHasNoEffect) {
  ManualClock clock;
  RecordingConsole console;
  Application app(clock, console);
  std::vector<std::uint32_t> closes;

  auto& form = app.CreateForm<TestForm>([&](TestForm& f) {
    f.Close();
    // A watchdog that fires while the creation handler waits.
    f.timer2.SetInterval(60);
    f.timer2.SetOnTimer([&] {
      closes.push_back(clock.Ticks());
      f.Close();
    });
    f.app().Delay(130);
    EXPECT_FALSE(f.app().Terminated());
  });
  EXPECT_EQ(app.MainForm(), &form);
  EXPECT_FALSE(app.Terminated());
  EXPECT_EQ(closes, (std::vector<std::uint32_t>{60, 120}));

  app.Run();  // the next watchdog event ends the run
  EXPECT_EQ(closes, (std::vector<std::uint32_t>{60, 120, 180}));
  EXPECT_TRUE(app.Terminated());
}

TEST(MainFormTest, CloseEndsRunOnceTheCurrentEventIsHandled) {
  ManualClock clock;
  RecordingConsole console;
  Application app(clock, console);
  auto& form = app.CreateForm<TestForm>(nullptr);
  int after_close = 0;
  form.timer1.SetInterval(1);
  form.timer1.SetOnTimer([&] { form.Close(); });
  form.timer2.SetInterval(1);
  form.timer2.SetOnTimer([&] { ++after_close; });
  app.Post([&] {});

  app.Run();

  EXPECT_TRUE(app.Terminated());
  EXPECT_EQ(after_close, 0);
  EXPECT_EQ(clock.Ticks(), 1u);
}

TEST(MainFormTest, AnErrorLeavingTheCreationHandlerIsReportedAndTheFormStillBecomesMain) {
  ManualClock clock;
  RecordingConsole console;
  Application app(clock, console);
  bool after_error = false;

  auto& form = app.CreateForm<TestForm>([&](TestForm& f) {
    f.timer2.SetInterval(60000);
    f.timer2.SetOnTimer([&f] { f.Close(); });
    throw std::runtime_error("cannot write settings");
    after_error = true;
  });

  EXPECT_FALSE(after_error);
  EXPECT_EQ(app.MainForm(), &form);
  EXPECT_EQ(console.err(), "cannot write settings\r\n");
  EXPECT_EQ(app.ExceptionCount(), 1);
  app.Run();  // ends through the watchdog
  EXPECT_EQ(clock.Ticks(), 60000u);
}

TEST(MainFormTest, DestroyMainFormRunsTheFormsDestructorAndUnhooksItsTimers) {
  ManualClock clock;
  RecordingConsole console;
  Application app(clock, console);
  auto& form = app.CreateForm<TestForm>(nullptr);
  int fired = 0;
  form.timer1.SetInterval(10);
  form.timer1.SetOnTimer([&] { ++fired; });

  app.DestroyMainForm();
  EXPECT_EQ(app.MainForm(), nullptr);
  app.Delay(100);
  EXPECT_EQ(fired, 0);
}

TEST(MainFormTest, EventsQueuedBehindTheClosingOneStayQueuedInOrder) {
  ManualClock clock;
  RecordingConsole console;
  Application app(clock, console);
  auto& form = app.CreateForm<TestForm>(nullptr);
  std::vector<std::string> seen;
  app.Post([&] {
    seen.push_back("close");
    form.Close();
  });
  app.Post([&] { seen.push_back("behind 1"); });
  app.Post([&] { seen.push_back("behind 2"); });

  app.Run();
  EXPECT_EQ(seen, (std::vector<std::string>{"close"})) << "the run ends after the closing event";

  app.Post([&] { seen.push_back("later"); });
  app.ProcessMessages();
  EXPECT_EQ(seen, (std::vector<std::string>{"close", "behind 1", "behind 2", "later"}));
}

// ---- ProcessMessages ----------------------------------------------------------------------

TEST(ProcessMessagesTest, RunsWhatHandlersPostDuringTheCall) {
  ManualClock clock;
  RecordingConsole console;
  Application app(clock, console);
  TTimer timer(app);
  std::vector<std::string> seen;
  timer.SetInterval(10);
  timer.SetOnTimer([&] {
    seen.push_back("timer");
    app.Post([&] { seen.push_back("posted by timer"); });
  });
  app.Post([&] {
    seen.push_back("first");
    app.Post([&] {
      seen.push_back("second");
      app.Post([&] { seen.push_back("third"); });
    });
  });
  clock.Set(10);

  app.ProcessMessages();

  // Each pass runs what was queued when it began, then the due timers; the timer fires once.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"first", "timer", "second", "posted by timer", "third"}));
  EXPECT_EQ(clock.waits(), 0) << "ProcessMessages never waits";
}

TEST(HandleExceptionTest, ReportsTheMessageOrAGenericLine) {
  ManualClock clock;
  RecordingConsole console;
  Application app(clock, console);
  app.HandleException(std::make_exception_ptr(std::logic_error("first")));
  app.HandleException(std::make_exception_ptr(42));
  app.HandleException(std::exception_ptr());
  EXPECT_EQ(console.err(), "first\r\nUnknown error\r\n");
  EXPECT_EQ(app.ExceptionCount(), 2);
}

// ---- waking a blocked loop from another thread ---------------------------------------------

struct WakeCase {
  const char* name;
  // Leaves timer1 one assignment short of running; timer2 is an hour-long watchdog.
  std::function<void(TTimer&)> prepare;
  // Done on another thread while Run waits an hour for the watchdog: the one assignment that
  // must wake the loop and end the run.
  std::function<void(Application&, TestForm&)> from_other_thread;
  friend void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }
};

class WakeTest : public ::testing::TestWithParam<WakeCase> {};

// Deterministic: the other thread acts only once the loop has begun its long wait, and cannot
// act before the loop has let go of the application's lock inside that wait. A missing wake
// leaves the loop asleep until the clock's cap, which the test counts as a failure.
TEST_P(WakeTest, AssignmentFromAnotherThreadWakesABlockedRun) {
  SteadyTestClock clock;
  clock.SetLongWait(std::chrono::minutes(30));
  RecordingConsole console;
  Application app(clock, console);
  auto& form = app.CreateForm<TestForm>([](TestForm& f) {
    f.timer1.SetInterval(1);
    f.timer1.SetOnTimer([&f] { f.Close(); });
    GetParam().prepare(f.timer1);
    f.timer2.SetInterval(3600000);
    f.timer2.SetOnTimer([] {});
  });

  std::atomic<bool> blocked{false};
  std::thread other([&] {
    blocked = clock.AwaitLongWaits(1);
    GetParam().from_other_thread(app, form);
  });
  app.Run();
  other.join();

  EXPECT_TRUE(blocked);
  EXPECT_TRUE(app.Terminated());
  EXPECT_EQ(clock.long_waits_timed_out(), 0) << "the loop slept through the assignment";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WakeTest,
    ::testing::Values(
        WakeCase{"TimerEnabled", [](TTimer& t) { t.SetEnabled(false); },
                 [](Application&, TestForm& f) { f.timer1.SetEnabled(true); }},
        WakeCase{"IntervalSet", [](TTimer& t) { t.SetInterval(0); },
                 [](Application&, TestForm& f) { f.timer1.SetInterval(1); }},
        WakeCase{"HandlerSet", [](TTimer& t) { t.SetOnTimer(nullptr); },
                 [](Application&, TestForm& f) { f.timer1.SetOnTimer([&f] { f.Close(); }); }},
        WakeCase{"CountdownRestartedSooner", [](TTimer& t) { t.SetInterval(3000000); },
                 [](Application&, TestForm& f) { f.timer1.RestartCountdown(1); }},
        WakeCase{"CountdownRestartedWhileStopped", [](TTimer& t) { t.SetEnabled(false); },
                 [](Application&, TestForm& f) { f.timer1.RestartCountdown(1); }},
        WakeCase{"EventPosted", [](TTimer& t) { t.SetEnabled(false); },
                 [](Application& app, TestForm& f) { app.Post([&f] { f.Close(); }); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra
