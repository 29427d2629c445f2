#include "platform/clock.h"

#include <condition_variable>
#include <mutex>

namespace platform::clock {
namespace {

class SystemTimer final : public Timer {
 public:
  explicit SystemTimer(std::optional<Time> deadline) : deadline_(deadline) {}
  int fd() const override { return -1; }
  int poll_timeout() const override { return clock::poll_timeout(deadline_, std::chrono::steady_clock::now()); }
  bool expired() const override { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }
  void clear() override {}

 private:
  std::optional<Time> deadline_;
};

class SystemClock final : public Clock {
 public:
  Time now() const override { return std::chrono::steady_clock::now(); }

  bool sleep_until(Time deadline, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Only a stop request or the deadline ends the wait; spurious wake-ups go on waiting.
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested() || std::chrono::steady_clock::now() >= deadline;
  }

  std::unique_ptr<Timer> timer(std::optional<Time> deadline) override {
    return std::make_unique<SystemTimer>(deadline);
  }
};

}  // namespace

int poll_timeout(std::optional<Time> deadline, Time now) {
  if (!deadline) return -1;
  const auto left = *deadline - now;
  if (left <= Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 86'400'000 ? 86'400'000 : static_cast<int>(ms);
}

std::shared_ptr<Clock> system() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace platform::clock
