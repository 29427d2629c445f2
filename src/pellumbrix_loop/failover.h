#pragma once
// The failover generator: each step's generation over an ordered list of admitted
// routes, each a route description paired with its own generator (its lane). It
// stays on one route until that route's provider refuses for a usage or rate
// limit; then it books the refusal in the capacity book, notes the switch in the
// run's journal and retries the step on the first other route whose provider has
// capacity. When none is left it notes that, returns the step's record (the cost
// of every attempt summed) and from then on reports itself exhausted, with the
// earliest expected reset. Every decision reads the capacity book afresh, so
// refusals booked by other runs take effect at this run's next decision.
//
// The same module holds the pieces other generators reuse: `ClaudeLane` (the
// Claude generator as a lane), `Refusing` (a model transport that catches Codex
// usage-limit refusals), `refused_generation`, `merge` and `unix_now`.
//
// A failover belongs to one run and is driven from one thread at a time (its
// generation, the owner's queries and the step loop's exhaustion query never
// overlap); it takes no lock. The capacity book is the only state shared with
// other processes.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex_transport/transport.h"
#include "pellumbrix_loop/capacity.h"
#include "pellumbrix_loop/claude.h"
#include "pellumbrix_loop/models.h"

namespace atif::document {
struct Step;
}  // namespace atif::document

namespace pellumbrix_loop::failover {

using Json = nlohmann::ordered_json;

// Whole seconds since the Unix epoch by the system clock; 0 before 1970.
std::uint64_t unix_now();

// The record of a step that produced nothing: the message as the action's error,
// no tokens, no time; a cost of 0.0 unless `interrupted`, when a request may have
// reached the provider and the cost is unknown.
models::Generated refused_generation(std::string_view model, bool interrupted, std::string_view message);

// Folds an earlier attempt of a step into the record of the later attempt.
models::Generated merge(std::optional<models::Generated> earlier, models::Generated later);

// A route as the failover holds it (the repository adapter's routes are
// `quorb::task::adapter::AdmittedRoute`).
class Admitted {
 public:
  virtual ~Admitted() = default;
  // The capacity provider the route runs on; none: never tested against capacity.
  virtual std::optional<capacity::Provider> provider() const = 0;
  virtual std::string model() const = 0;
  // The route's JSON form, which the journal notes carry.
  virtual Json to_json() const = 0;
};

// A route's generator that reports the refusal met during its last generation.
class Lane : public models::Generate {
 public:
  // Takes the refusal of the last generation, leaving none.
  virtual std::optional<capacity::Refusal> refusal() = 0;
};

// Where route notes go. A failure to write is the journal's own business.
class Journal {
 public:
  virtual ~Journal() = default;
  virtual void append(const atif::document::Step& step) = 0;
};

// The Claude generator as a lane: after every invocation its slot holds the
// invocation's refusal (or none).
class ClaudeLane final : public Lane {
 public:
  explicit ClaudeLane(std::shared_ptr<claude::ClaudeGenerator> generator,
                      std::function<std::uint64_t()> clock = unix_now);

  models::Generated generate(std::string_view system, std::string_view prompt) override;
  void warm(std::string_view system) override;
  std::optional<capacity::Refusal> refusal() override;

  claude::ClaudeGenerator& generator() { return *generator_; }

 private:
  std::shared_ptr<claude::ClaudeGenerator> generator_;
  std::function<std::uint64_t()> clock_;
  std::optional<capacity::Refusal> slot_;
};

// A model transport that passes every request to the inner one and keeps the
// Codex usage-limit refusal of an HTTP-status failure in its slot.
class Refusing final : public codex_transport::transport::Transport {
 public:
  explicit Refusing(std::shared_ptr<codex_transport::transport::Transport> inner,
                    std::function<std::uint64_t()> clock = unix_now);

  codex_transport::transport::Result<codex_transport::transport::Reply> respond(
      const codex_transport::transport::Request& request, std::stop_token stop = {}) const override;
  codex_transport::transport::Result<codex_transport::transport::Reply> respond_streaming(
      const codex_transport::transport::Request& request, const codex_transport::transport::OnDelta& on_delta,
      std::stop_token stop = {}) const override;

  // Takes the slot's refusal, leaving none.
  std::optional<capacity::Refusal> take_refusal();

 private:
  void watch(const codex_transport::transport::Result<codex_transport::transport::Reply>& result) const;

  std::shared_ptr<codex_transport::transport::Transport> inner_;
  std::function<std::uint64_t()> clock_;
  mutable std::mutex slot_mutex_;
  mutable std::optional<capacity::Refusal> slot_;
};

class Failover final : public models::Generate {
 public:
  struct Route {
    std::shared_ptr<Admitted> route;
    std::shared_ptr<Lane> lane;
  };

  // Assembles the failover and puts it on the first eligible route, or marks it
  // exhausted with the earliest reset when there is none.
  Failover(std::filesystem::path folder, std::vector<Route> routes, std::shared_ptr<Journal> journal,
           std::function<std::uint64_t()> clock = unix_now);

  // The "route_capacity" note of the admitted routes at the start of the run.
  void record_start();
  // The first eligible route in list order, never `skip`.
  std::optional<std::size_t> next(std::optional<std::size_t> skip) const;
  // The earliest time some route is expected to have capacity again.
  std::optional<std::uint64_t> earliest_reset() const;

  models::Generated generate(std::string_view system, std::string_view prompt) override;
  void warm(std::string_view system) override;
  std::optional<models::Exhausted> exhausted() const override { return exhausted_; }

  std::optional<std::size_t> current() const { return current_; }
  const std::vector<capacity::Refusal>& refusals() const { return refusals_; }

 private:
  std::filesystem::path folder_;
  std::vector<Route> routes_;
  std::shared_ptr<Journal> journal_;
  std::function<std::uint64_t()> clock_;
  std::optional<std::size_t> current_;
  std::vector<capacity::Refusal> refusals_;
  std::optional<models::Exhausted> exhausted_;
};

}  // namespace pellumbrix_loop::failover
