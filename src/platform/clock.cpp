/*
 * Supplies time to waiting code, from the machine or from a clock moved by hand. Waits are given
 * as absolute deadlines on the monotonic clock; wall time serves only the Unix-time functions. The
 * helper threads sleep through the `Clock` they were given and end by stop token, so that clock
 * must outlive them. The manual clock keeps its state under one mutex, and its timers read the
 * time back from it.
 */
#include "platform/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace platform::clock {
namespace {

class SystemTimer final : public Timer {
 public:
  explicit SystemTimer(std::optional<Time> deadline) : deadline_(deadline) {}
  int fd() const override { return -1; }
  int poll_timeout() const override { return clock::poll_timeout(deadline_, Steady::now()); }
  bool expired() const override { return deadline_ && Steady::now() >= *deadline_; }
  void clear() override {}

 private:
  std::optional<Time> deadline_;
};

class SystemClock final : public Clock {
 public:
  Time now() const override { return Steady::now(); }
  System::time_point wall() const override { return System::now(); }

  bool sleep_until(Time deadline, std::stop_token stop) const override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Only a stop request or the deadline ends the wait; spurious wake-ups go on waiting.
    wake.wait_until(lock, stop, deadline, [] { return false; });
    // When a stop and the deadline have both come, the deadline wins and the answer is true.
    return !stop.stop_requested() || Steady::now() >= deadline;
  }

  std::unique_ptr<Timer> timer(std::optional<Time> deadline) const override {
    return std::make_unique<SystemTimer>(deadline);
  }
};

// A timer of a ManualClock: it never wakes a poll by itself; the poll looks again
// every few milliseconds of real time for the test to have moved the clock.
class ManualTimer final : public Timer {
 public:
  ManualTimer(const ManualClock& clock, std::optional<Time> deadline) : clock_(clock), deadline_(deadline) {}
  int fd() const override { return -1; }
  // The short time-out applies without a deadline too, so such a wait also keeps looking again.
  int poll_timeout() const override { return expired() ? 0 : 5; }
  bool expired() const override { return deadline_ && clock_.now() >= *deadline_; }
  void clear() override {}

 private:
  const ManualClock& clock_;
  std::optional<Time> deadline_;
};

std::uint64_t clock_count_or_zero(std::int64_t count) { return count < 0 ? 0 : static_cast<std::uint64_t>(count); }

}  // namespace

int poll_timeout(std::optional<Time> deadline, Time now) {
  if (!deadline) return -1;
  const auto left = *deadline - now;
  if (left <= Duration::zero()) return 0;
  // Rounding down would turn the last fraction of a millisecond into 0 and make the caller spin.
  // 1.2 ms left gives 2. The cap below also keeps the cast to int in range.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 86'400'000 ? 86'400'000 : static_cast<int>(ms);
}

std::shared_ptr<Clock> system() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

const Clock& real() { return *system(); }

std::uint64_t whole_ms_since(const Clock& clock, Time start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

std::uint64_t unix_seconds(const Clock& clock) {
  return clock_count_or_zero(std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count());
}

std::uint64_t unix_millis(const Clock& clock) {
  return clock_count_or_zero(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count());
}

// `forward_` holds a copy of `source_`, which shares its stop state, so `source_` must be declared
// before it. If `outer` is already stopped, the callback runs right here and the token starts out
// stopped.
DeadlineStop::DeadlineStop(const Clock& clock, std::optional<Time> deadline, std::stop_token outer)
    : clock_(clock), deadline_(deadline), forward_(std::move(outer), Forward{source_}) {
  if (!deadline_ || &clock_ == &real()) return;
  watcher_ = std::jthread([this](std::stop_token cancelled) {
    // The watcher's own token is fired by the destructor; a sleep cut short that way returns false
    // and leaves `source_` alone. `watcher_` is the last member, so it is joined before the
    // members it reads are destroyed.
    if (clock_.sleep_until(*deadline_, cancelled)) source_.request_stop();
  });
}

DeadlineStop::~DeadlineStop() = default;

Heartbeat::Heartbeat(const Clock& clock, Duration period, Beat beat)
    : thread_([&clock, period, beat = std::move(beat)](std::stop_token stop) {
        const Time start = clock.now();
        // Due times are counted from `start`, not from the end of the last beat, so time spent in
        // `beat` adds no drift: a period of 10 s is due at 10, 20 and 30 s.
        for (Time next = start + period; clock.sleep_until(next, stop); next += period) beat(clock.now() - start);
      }) {}

std::string elapsed_text(Duration span) {
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(span).count());
  // For 3725 seconds: h is 1, m is 62 % 60 = 2 and s is 5. A negative span was raised to zero
  // above and reads "0s".
  const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}h {:02}m {:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m {:02}s", m, s);
  return fmt::format("{}s", s);
}

ManualClock::ManualClock(System::time_point wall_start) : wall_start_(wall_start) {}

Time ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return Time(elapsed_);
}

System::time_point ManualClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<System::duration>(elapsed_);
}

bool ManualClock::sleep_until(Time deadline, std::stop_token stop) const {
  std::lock_guard lock(mutex_);
  if (stop.stop_requested()) return false;
  // Reads `elapsed_` directly, since `now()` would lock the same mutex again. A deadline already
  // past is recorded as a zero or negative span but never moves the time back.
  const Duration span = deadline - Time(elapsed_);
  sleeps_.push_back(span);
  if (span > Duration::zero()) elapsed_ += span;
  return true;
}

std::unique_ptr<Timer> ManualClock::timer(std::optional<Time> deadline) const {
  return std::make_unique<ManualTimer>(*this, deadline);
}

// Moves the time without adding to the recorded sleeps.
void ManualClock::advance(Duration span) {
  std::lock_guard lock(mutex_);
  elapsed_ += span;
}

std::vector<Duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace platform::clock
