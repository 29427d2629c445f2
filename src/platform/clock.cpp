#include "platform/clock.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace platform::clock {

namespace {

class RealClock final : public Clock {
 public:
  Steady::time_point now() const override { return Steady::now(); }
  System::time_point wall() const override { return System::now(); }
  bool sleep_for(Steady::duration duration, std::stop_token stop) const override {
    if (duration <= Steady::duration::zero()) return !stop.stop_requested();
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing notifies `wake`: the wait ends at the time-out or when `stop` fires.
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
};

std::uint64_t clock_count_or_zero(std::int64_t count) {
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

const Clock& real() {
  static const RealClock clock;
  return clock;
}

std::uint64_t unix_seconds(const Clock& clock) {
  return clock_count_or_zero(
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count());
}

std::uint64_t unix_millis(const Clock& clock) {
  return clock_count_or_zero(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count());
}

ManualClock::ManualClock(System::time_point wall_start) : wall_start_(wall_start) {}

Steady::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return Steady::time_point(elapsed_);
}

System::time_point ManualClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<System::duration>(elapsed_);
}

bool ManualClock::sleep_for(Steady::duration duration, std::stop_token stop) const {
  std::lock_guard lock(mutex_);
  if (stop.stop_requested()) return false;
  sleeps_.push_back(duration);
  if (duration > Steady::duration::zero()) elapsed_ += duration;
  return true;
}

void ManualClock::advance(Steady::duration duration) {
  std::lock_guard lock(mutex_);
  elapsed_ += duration;
}

std::vector<Steady::duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace platform::clock
