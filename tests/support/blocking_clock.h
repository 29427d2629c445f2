#pragma once
// A clock for tests that moves only when the test moves it (`advance`). The code
// under test reads it, sleeps on it and bounds its waits with its timers as it
// would with the system clock; the test waits until that code waits on the clock
// for a deadline (`await_deadline`: real waiting, for the code to get there,
// bounded) and then moves the time past it, so no test waits in real time for a
// time-out, a grace period or a retry.
//
// It starts at an arbitrary fixed time. Any thread may use it; timers must not
// outlive it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "platform/clock.h"

namespace test_support {

class BlockingClock final : public platform::clock::Clock {
 public:
  using Time = platform::clock::Time;
  using Duration = platform::clock::Duration;

  BlockingClock() = default;
  BlockingClock(const BlockingClock&) = delete;
  BlockingClock& operator=(const BlockingClock&) = delete;

  Time now() const override;
  // A fixed wall time plus the time advanced so far.
  platform::clock::System::time_point wall() const override;
  bool sleep_until(Time deadline, std::stop_token stop = {}) const override;
  std::unique_ptr<platform::clock::Timer> timer(std::optional<Time> deadline) const override;

  // Moves the time forward and wakes every sleep and timer on the clock.
  void advance(Duration span);
  // Blocks until some thread waits on this clock for exactly `deadline`; false
  // when none did `within` (real time).
  bool await_deadline(Time deadline, std::chrono::milliseconds within = std::chrono::seconds(60));

 private:
  class BlockingTimer;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  Time now_{std::chrono::hours(1)};
  mutable std::multiset<Time> deadlines_;  // of the sleeps and timers in progress
  mutable std::set<int> wake_fds_;         // write ends of the timers' pipes
};

}  // namespace test_support
