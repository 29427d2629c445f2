#pragma once
// The lean command-line session stage: one turn of a repository task in Codex's
// or Claude Code's own command line, run through the delegate's executor. The
// stage records the agent's commands, file changes and messages in the task's
// trace through the host, notes the agent's session for the next turn (which
// resumes it, falling back once to a new session when the resume gives nothing),
// and turns the delegate's report into the turn record, or into a capacity
// refusal when the agent hit a limit before doing any work.
//
// Also here: `bounded`, the one byte cutter of every text cap the agent stages
// keep, `input_parts`, the input-token reading of an agent's usage object, and
// `Record`, the members every agent stage writes into its turn record.
//
// A turn runs on the caller's thread; a watcher thread asks the host every 2 s
// (on the services' clock) whether the task was cancelled, and the executor's
// cancel check asks it too, at most every 250 ms. `hear` runs on the turn's
// thread, inside the executor's run.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "atif/document.h"
#include "pellumbrix/repository/ended.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix/repository/stages.h"
#include "pellumbrix_loop/capacity.h"
#include "platform/clock.h"
#include "quorb_delegate/delegate/executor.h"
#include "quorb_delegate/policy.h"

namespace pellumbrix::repository::recipe {
class Recipe;
}  // namespace pellumbrix::repository::recipe

namespace pellumbrix::repository::lean_session {

// The caps of recorded text, in bytes.
inline constexpr std::size_t output_cap = 16'384;
inline constexpr std::size_t message_cap = 262'144;
inline constexpr std::size_t error_cap = 4'000;

// The text whole when it has at most `max` bytes; else its longest prefix of at
// most `max` bytes that ends on a character boundary, followed by "…".
std::string bounded(std::string_view text, std::size_t max);

// "input_tokens", "cache_read_input_tokens" and "cache_creation_input_tokens" of a
// usage object; each 0 when missing or not a non-negative integer.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> input_parts(const nlohmann::ordered_json* usage);

// The members an agent stage fills in its turn record; `ended` makes the record.
struct Record {
  std::string engine;
  std::string label;
  std::string text;
  std::optional<std::string> session;
  std::optional<std::string> model;
  std::optional<std::string> error;
  std::optional<double> cost_usd;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::map<std::string, double> turn_stats;
  std::uint64_t tool_calls = 0;
  bool resumed = false;
  Ended::Stop stop = Ended::Stop::incomplete;  // normal: the agent ended its turn
  Ended::Asked asked = Ended::Asked::none;
  std::optional<std::string> stop_note;
  std::optional<std::string> refused;  // the first tool call the person denied

  // The record; a turn that stopped without finishing after a denial stopped
  // after a refusal.
  Ended ended() const;
};

// A lean agent's profile.
struct LeanAgent {
  std::string stage_id;
  std::string label;
  std::string key;
  std::string recipe_key;
  std::string default_effort;
  std::function<quorb_delegate::policy::ExecutorPolicy(std::string_view model,
                                                       const std::optional<std::string>& effort)>
      executor;
  std::function<quorb_delegate::delegate::Credential(const std::optional<std::filesystem::path>& home)> credential;
  std::vector<std::string> config_overrides;
  pellumbrix_loop::capacity::Provider provider;
};

// The two profiles.
const LeanAgent& codex();
const LeanAgent& claude();

// What a lean turn uses of the rest of the program.
struct Services {
  // Runs the agents' command lines; none: every run reports it is not available.
  std::shared_ptr<quorb_delegate::delegate::Runner> runner;
  // Turns a limit reported after some work into the refusal the capacity book
  // keeps; empty: `quorb::task::capacity::from_limit`.
  std::function<pellumbrix_loop::capacity::Refusal(pellumbrix_loop::capacity::Provider,
                                                   const quorb_delegate::limit::Limit&, std::uint64_t now)>
      from_limit;
  std::function<std::uint64_t()> unix_now;  // empty: the system's Unix time
  std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();
  // The user's folder; empty: `user_home::home_dir`.
  std::function<std::optional<std::filesystem::path>()> home;
  // Whether to install the hook bridge for the agent.
  bool hooks = true;
};

// Writes the agent's stream into the trace.
class Transcript {
 public:
  Transcript(std::string model, Host& host, const LeanAgent& agent)
      : model_(std::move(model)), host_(host), agent_(agent) {}

  void hear(const quorb_delegate::stream::Event& event);
  // Appends a step; a refused append becomes the run's host fault.
  void append(const atif::document::Step& step);

  std::uint64_t heard() const { return heard_; }
  const std::string& last() const { return last_; }

 private:
  std::string model_;
  Host& host_;
  const LeanAgent& agent_;
  std::uint64_t heard_ = 0;
  std::string last_;
};

// One turn; a refusal when the agent hit a limit before doing any work.
TurnResult turn(const std::filesystem::path& program, const LeanAgent& agent, Host& host, const Route& route,
                const recipe::Recipe* recipe, const Services& services = {});

}  // namespace pellumbrix::repository::lean_session
