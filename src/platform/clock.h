#pragma once
// The program's clock seam: where code waits seconds or more (retry back-off,
// grace periods, deadlines measured across calls), it takes a `Clock` instead of
// reading std::chrono directly, so tests run those waits on a `ManualClock` and
// never sleep for real.
//
// `real()` is the process-wide clock over steady_clock and system_clock; its
// `sleep_for` blocks the calling thread and wakes early when the stop token fires.
// A `ManualClock` only moves when advanced: its `sleep_for` records the wait and
// advances its own time by it at once. Both may be used from any thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

namespace platform::clock {

using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for time-outs and durations.
  virtual Steady::time_point now() const = 0;
  // Wall-clock time, for dates and Unix times.
  virtual System::time_point wall() const = 0;
  // Waits for `duration` (nothing for zero or less). Returns false when `stop`
  // fired before the wait was over.
  virtual bool sleep_for(Steady::duration duration, std::stop_token stop = {}) const = 0;
};

// The process's real clock.
const Clock& real();

// Whole seconds since 1970-01-01 UTC of the clock's wall time; 0 before 1970.
std::uint64_t unix_seconds(const Clock& clock);
// Milliseconds since 1970-01-01 UTC of the clock's wall time; 0 before 1970.
std::uint64_t unix_millis(const Clock& clock);

// A clock for tests: time stands still until `advance` or a `sleep_for`.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(System::time_point wall_start = System::time_point(std::chrono::seconds(1'700'000'000)));

  Steady::time_point now() const override;
  System::time_point wall() const override;
  // Records the wait and moves time forward by it; false when `stop` already fired.
  bool sleep_for(Steady::duration duration, std::stop_token stop = {}) const override;

  void advance(Steady::duration duration);
  // Every wait asked of `sleep_for`, in order.
  std::vector<Steady::duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable Steady::duration elapsed_{};
  mutable std::vector<Steady::duration> sleeps_;
  System::time_point wall_start_;
};

}  // namespace platform::clock
