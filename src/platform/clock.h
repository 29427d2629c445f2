#pragma once
// The time of code that waits: reading the time, sleeping until a deadline, and
// bounding a wait on descriptors. Code that waits for a time-out, a grace period
// or a retry takes a `Clock`, so that tests can drive time by hand
// (tests/support/manual_clock.h) instead of waiting in real time.
//
// `system()` is the machine's monotonic clock, shared by the whole program. A
// `Clock` is shared between threads: any thread may read it, sleep on it or make
// timers from it at any time. A `Timer` belongs to the one wait that made it.
//
// A wait on descriptors runs one `poll()` round after another: each round it adds
// the timer's descriptor (when it has one) to its own, hands `poll_timeout()` to
// poll(), calls `clear()` when the timer's descriptor was readable, and ends once
// `expired()` holds.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace platform::clock {

using Time = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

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
  virtual Time now() const = 0;
  // Returns once `deadline` has come, or earlier when `stop` is requested; true
  // when the deadline came.
  virtual bool sleep_until(Time deadline, std::stop_token stop = {}) = 0;
  // A timer for one wait that must end at `deadline` (none: no bound).
  virtual std::unique_ptr<Timer> timer(std::optional<Time> deadline) = 0;

  bool sleep_for(Duration span, std::stop_token stop = {}) { return sleep_until(now() + span, std::move(stop)); }
};

// The machine's monotonic clock.
std::shared_ptr<Clock> system();

}  // namespace platform::clock
