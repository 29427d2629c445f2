#pragma once
// The shadowed exchange: a primary exchange that answers every call, and now and
// then a mirrored copy of a successful decision call sent to the maker's decision
// API (a `VelquarineExchange` with its shadow mark), whose answers are compared
// with the primary's in one debug log event (target "orwick_hosted", message
// "Decision shadow comparison completed").
//
// The caller always gets the primary's outcome unchanged. Of the calls whose
// primary answered 200 on "/v1/kelthorne", the 1st, 21st, 41st and so on are
// considered for mirroring, when the reply reads as JSON and names no door in its
// "service" member.
//
// Threads: a mirrored call runs on a thread owned by the `Shadowed`, off the
// caller's path, with no idempotency key and a 30-second time-out. Nothing waits
// for it, except `drain`; dropping the `Shadowed` stops the mirrored calls still
// running and joins their threads, so none outlives it. The call counter is one
// atomic; the list of running mirrors has a lock of its own. Any number of calls
// may run through one `Shadowed` at once, from any thread.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "orwick/exchange.h"
#include "orwick_hosted/velquarine.h"
#include "platform/clock.h"

namespace orwick_hosted {

// How far two sets of answers agree.
struct Agreement {
  std::uint64_t agreed = 0;  // answers that agree
  std::uint64_t asked = 0;   // answers compared
  double max_dp = 0;         // the largest difference in probability seen

  bool operator==(const Agreement&) const = default;
};

// Compares the primary's and the shadow's "answers" objects: yes/no answers by
// which side of 0.5 their probabilities fall, other answers by the top option of
// their "probabilities"; answers the shadow lacks are not counted.
Agreement agreement(const nlohmann::ordered_json& primary, const nlohmann::ordered_json& shadow);

// Emits the comparison event for two reply bodies and their times in milliseconds.
void log_shadow_agreement(const nlohmann::ordered_json& primary_body, const nlohmann::ordered_json& shadow_body,
                          std::uint64_t primary_ms, std::uint64_t shadow_ms);

class Shadowed final : public orwick::exchange::Exchange {
 public:
  Shadowed(std::shared_ptr<const orwick::exchange::Exchange> primary, std::shared_ptr<const VelquarineExchange> shadow);
  // Stops the mirrored calls still running and joins them.
  ~Shadowed() override;
  Shadowed(const Shadowed&) = delete;
  Shadowed& operator=(const Shadowed&) = delete;

  // The clock of the elapsed times; it must outlive the exchange.
  void set_clock(const platform::clock::Clock& clock) { clock_ = &clock; }
  // Waits until every mirrored call started so far has ended.
  void drain() const;
  // How many calls passed the first three conditions.
  std::uint64_t eligible_calls() const { return eligible_calls_.load(); }

  // `Shadowed { .. }`
  std::string debug() const override;
  std::expected<Reply, Failure> exchange(Call call, std::stop_token stop) const override;
  std::string service() const override { return primary_->service(); }
  bool relays() const override { return primary_->relays(); }

 private:
  struct Mirror {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void mirror(Call call, std::string primary_body, std::uint64_t primary_ms) const;

  std::shared_ptr<const orwick::exchange::Exchange> primary_;
  std::shared_ptr<const VelquarineExchange> shadow_;
  mutable std::atomic<std::uint64_t> eligible_calls_{0};
  const platform::clock::Clock* clock_;
  mutable std::mutex mirrors_mutex_;
  mutable std::vector<Mirror> mirrors_;
  mutable bool running_ = true;
};

}  // namespace orwick_hosted
