/*
 * Replaces the real exchange in tests with a list of functions, and keeps a copy of each call for
 * later checks.
 */
#pragma once
// An exchange for tests: each call runs the next scripted step (the last one
// repeats) and is recorded. Steps may advance a manual clock to play slow routes.
#include <expected>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "orwick/exchange.h"

namespace orwick_test {

namespace ex = orwick::exchange;
using Step = std::function<std::expected<ex::Reply, ex::Failure>(const ex::Call&)>;

// The exchange methods are const, so the record and the position are mutable and guarded by the
// mutex. The script needs at least one step.
class ScriptedExchange final : public ex::Exchange {
 public:
  explicit ScriptedExchange(std::vector<Step> steps, std::string service = "doors: test", bool relays = false)
      : steps_(std::move(steps)), service_(std::move(service)), relays_(relays) {}

  std::string debug() const override { return "ScriptedExchange"; }
  std::expected<ex::Reply, ex::Failure> exchange(ex::Call call, std::stop_token) const override {
    Step step;
    {
      // The lock covers only recording and choosing. The step is copied and run after release, so
      // a slow step blocks no other call. With two steps, calls use indexes 0, 1, 1.
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      step = steps_.at(std::min(next_++, steps_.size() - 1));
    }
    return step(call);
  }
  std::string service() const override { return service_; }
  bool relays() const override { return relays_; }

  std::vector<ex::Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::vector<Step> steps_;
  std::string service_;
  bool relays_;
  mutable std::mutex mutex_;
  mutable std::vector<ex::Call> calls_;
  mutable std::size_t next_ = 0;
};

// Captures by value, so the step can outlive its arguments and run repeatedly.
inline Step reply_step(std::uint16_t status, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  return [=](const ex::Call&) -> std::expected<ex::Reply, ex::Failure> { return ex::Reply{status, headers, body, {}}; };
}

inline Step failure_step(ex::Failure failure) {
  return [=](const ex::Call&) -> std::expected<ex::Reply, ex::Failure> { return std::unexpected(failure); };
}

}  // namespace orwick_test
