#pragma once
// The time of code that waits: reading the time, sleeping until a deadline, and
// bounding a wait on descriptors. Code that waits for a time-out, a grace period
// or a retry takes a `Clock`, so that tests drive time by hand instead of waiting
// in real time:
//   - `ManualClock` (here) for code that sleeps on its own thread between tries:
//     a sleep records the wait and moves the time on at once;
//   - `test_support::BlockingClock` (tests/support/blocking_clock.h) for code that
//     waits while another thread acts: its sleeps and timers hold until the test
//     advances the time.
//
// `system()` / `real()` is the machine's clock, shared by the whole program:
// monotonic time for time-outs, wall time for dates. A `Clock` is shared between
// threads: any thread may read it, sleep on it or make timers from it at any time.
// A `Timer` belongs to the one wait that made it.
//
// A wait on descriptors runs one `poll()` round after another: each round it adds
// the timer's descriptor (when it has one) to its own, hands `poll_timeout()` to
// poll(), calls `clear()` when the timer's descriptor was readable, and ends once
// `expired()` holds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace platform::clock {

using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;
using Time = Steady::time_point;
using Duration = Steady::duration;

// The poll() time-out, in milliseconds, of a wait that must end at `deadline`
// when it is `now`: rounded up so that a wake-up never comes early, at most a day
// (the wait then looks again), 0 once the deadline has passed, -1 without one.
int poll_timeout(std::optional<Time> deadline, Time now);

class Timer {
 public:
  virtual ~Timer() = default;
  // A descriptor that polls readable when the clock has moved, or -1 when the
  // poll() time-out alone keeps the deadline.
  virtual int fd() const = 0;
  // The poll() time-out for the next round (see `platform::clock::poll_timeout`).
  virtual int poll_timeout() const = 0;
  // Whether the deadline has passed; never for a timer without one.
  virtual bool expired() const = 0;
  // Takes the wake-up after `fd()` polled readable.
  virtual void clear() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for time-outs and durations.
  virtual Time now() const = 0;
  // Wall-clock time, for dates and Unix times.
  virtual System::time_point wall() const = 0;
  // Returns once `deadline` has come, or earlier when `stop` is requested; true
  // when the deadline came.
  virtual bool sleep_until(Time deadline, std::stop_token stop = {}) const = 0;
  // A timer for one wait that must end at `deadline` (none: no bound).
  virtual std::unique_ptr<Timer> timer(std::optional<Time> deadline) const = 0;

  // Waits for `span` (nothing for zero or less); false when `stop` cut it short.
  bool sleep_for(Duration span, std::stop_token stop = {}) const { return sleep_until(now() + span, std::move(stop)); }
};

// The machine's clock, as a shared handle and as a reference to the same object.
std::shared_ptr<Clock> system();
const Clock& real();

// Whole milliseconds from `start` to the clock's time now, fractions dropped; 0 when
// `start` lies ahead.
std::uint64_t whole_ms_since(const Clock& clock, Time start);

// Whole seconds since 1970-01-01 UTC of the clock's wall time; 0 before 1970.
std::uint64_t unix_seconds(const Clock& clock);
// Milliseconds since 1970-01-01 UTC of the clock's wall time; 0 before 1970.
std::uint64_t unix_millis(const Clock& clock);

// A stop token for one bounded operation: it fires when `outer` is stopped or when
// `clock` reaches `deadline` (none: never by time). On the machine's clock nothing
// watches the deadline: the operation hands the same limit to its own real-time
// waits (libcurl's total time-out, a poll() time-out), and `expired` tells
// afterwards whether it passed. On any other clock (a test clock moved by hand) a
// watcher thread sleeps on the clock until the deadline and then stops the token,
// so a blocked operation ends once the time is moved past it. Destroying it stops
// and joins the watcher. Made and used by one thread.
class DeadlineStop {
 public:
  DeadlineStop(const Clock& clock, std::optional<Time> deadline, std::stop_token outer = {});
  ~DeadlineStop();
  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // Whether the deadline has come on the clock.
  bool expired() const { return deadline_ && clock_.now() >= *deadline_; }

 private:
  struct Forward {
    std::stop_source target;
    void operator()() const { std::stop_source(target).request_stop(); }
  };

  const Clock& clock_;
  std::optional<Time> deadline_;
  std::stop_source source_;
  std::stop_callback<Forward> forward_;
  std::jthread watcher_;
};

// Tells that a long wait is still going: on a thread of its own it calls `beat`
// with the time since it was made, every `period` of the clock, until it is
// destroyed (which wakes and joins the thread at once). `beat` runs on that thread
// and must not throw. Made and destroyed by one thread.
class Heartbeat {
 public:
  using Beat = std::function<void(Duration elapsed)>;
  Heartbeat(const Clock& clock, Duration period, Beat beat);
  ~Heartbeat() = default;
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  std::jthread thread_;
};

// "45s", "2m 05s", "1h 02m 05s": whole seconds of a span, for people.
std::string elapsed_text(Duration span);

// A clock for code that sleeps between tries on its own thread: time stands still
// until `advance` or a sleep, and a sleep moves it to the sleep's end at once.
// Its timers expire only when the time is moved past their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(System::time_point wall_start = System::time_point(std::chrono::seconds(1'700'000'000)));

  Time now() const override;
  System::time_point wall() const override;
  // Records the wait and moves the time to `deadline`; false when `stop` already fired.
  bool sleep_until(Time deadline, std::stop_token stop = {}) const override;
  std::unique_ptr<Timer> timer(std::optional<Time> deadline) const override;

  void advance(Duration span);
  // Every wait asked of a sleep, in order.
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable Duration elapsed_{};
  mutable std::vector<Duration> sleeps_;
  System::time_point wall_start_;
};

}  // namespace platform::clock
