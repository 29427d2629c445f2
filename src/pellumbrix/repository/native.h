#pragma once
// The native stage's model side: the generator of one admitted route, with every
// model request a recorded effect of the host.
//
// - `native::Transport` wraps the Codex-login transport: each attempt is a
//   "codex_request" effect, its streamed text goes to the reply collector, a
//   usage-limit refusal stays in its slot, and a reply whose served model is not
//   the admitted one is refused.
// - `native::Claude` runs the `claude` program as one "claude_request" effect.
// - `native::Native` is either form as a failover lane.
// - `Recorded` wraps a route's `Native` as the "generation" effect of a step, set
//   against the run's cancellation, with the zero-usage and model checks.
//
// Generations never fail: a failure travels as the generated record's action. A
// generator belongs to the thread that runs the native stage; a 25 ms watcher
// thread only requests the stop of the request in flight.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "codex_transport/codex.h"
#include "codex_transport/transport.h"
#include "pellumbrix/repository/environment.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix_loop/capacity.h"
#include "pellumbrix_loop/claude.h"
#include "pellumbrix_loop/failover.h"
#include "pellumbrix_loop/models.h"
#include "quorb/task/adapter.h"

namespace pellumbrix::repository::native {

using Clock = std::function<std::uint64_t()>;  // Unix seconds

class Transport final : public codex_transport::transport::Transport {
 public:
  Transport(std::shared_ptr<const codex_transport::transport::Transport> inner, std::string admitted, Host& host,
            Replies* replies, Clock clock);

  codex_transport::transport::Result<codex_transport::transport::Reply> respond_streaming(
      const codex_transport::transport::Request& request, const codex_transport::transport::OnDelta& on_delta,
      std::stop_token stop = {}) const override;

  // Takes the refusal of the last attempts, leaving none.
  std::optional<pellumbrix_loop::capacity::Refusal> take_refusal();
  // The stop of the generation in flight, which every attempt also honours.
  void set_stop(std::stop_token stop) { run_stop_ = std::move(stop); }

 private:
  std::shared_ptr<const codex_transport::transport::Transport> inner_;
  std::string admitted_;
  Host& host_;
  Replies* replies_;
  Clock clock_;
  std::stop_token run_stop_;
  mutable std::mutex slot_mutex_;
  mutable std::optional<pellumbrix_loop::capacity::Refusal> slot_;
};

class Claude {
 public:
  Claude(std::shared_ptr<pellumbrix_loop::claude::ClaudeGenerator> generator, Host& host, Replies& replies,
         Clock clock);

  pellumbrix_loop::models::Generated generate(std::string_view system, std::string_view prompt);
  void warm(std::string_view system) { generator_->warm(system); }
  std::optional<pellumbrix_loop::capacity::Refusal> refusal() { return std::exchange(slot_, std::nullopt); }
  // The stop of the generation in flight: it ends claude's process group.
  void set_stop(std::stop_token stop) { run_stop_ = std::move(stop); }

 private:
  std::shared_ptr<pellumbrix_loop::claude::ClaudeGenerator> generator_;
  Host& host_;
  Replies& replies_;
  Clock clock_;
  std::stop_token run_stop_;
  std::optional<pellumbrix_loop::capacity::Refusal> slot_;
};

class Native final : public pellumbrix_loop::failover::Lane {
 public:
  struct Codex {
    std::shared_ptr<Transport> transport;
    pellumbrix_loop::models::CodexGenerator generator;
  };
  explicit Native(Codex codex) : form_(std::move(codex)) {}
  explicit Native(std::shared_ptr<Claude> claude) : form_(std::move(claude)) {}

  pellumbrix_loop::models::Generated generate(std::string_view system, std::string_view prompt) override;
  void warm(std::string_view system) override;
  std::optional<pellumbrix_loop::capacity::Refusal> refusal() override;
  void set_stop(std::stop_token stop);

 private:
  std::variant<Codex, std::shared_ptr<Claude>> form_;
};

}  // namespace pellumbrix::repository::native

namespace pellumbrix::repository {

// The text of a generation the run's cancellation ended.
inline constexpr std::string_view cancelled_generation = "The task was cancelled or reached its host deadline.";

class Recorded final : public pellumbrix_loop::failover::Lane {
 public:
  Recorded(std::shared_ptr<native::Native> inner, quorb::task::adapter::Route route, Host& host)
      : inner_(std::move(inner)), route_(std::move(route)), host_(host) {}

  pellumbrix_loop::models::Generated generate(std::string_view system, std::string_view prompt) override;
  void warm(std::string_view system) override;
  std::optional<pellumbrix_loop::capacity::Refusal> refusal() override { return inner_->refusal(); }

 private:
  // The inner generation set against the run's cancellation, which wins a tie.
  pellumbrix_loop::models::Generated race(std::string_view system, std::string_view prompt);

  std::shared_ptr<native::Native> inner_;
  quorb::task::adapter::Route route_;
  Host& host_;
};

}  // namespace pellumbrix::repository
