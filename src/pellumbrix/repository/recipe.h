#pragma once
// The delegate recipe as the stage runner holds it: prepared once per run and
// lent to each stage. `enabled` says whether the run uses one: it is on unless
// VELQUARINE_DELEGATE_RECIPE says "off" (any letter case, white space around it
// ignored).
//
// `Recipe` is a prepared recipe: the delegate's prepared turn, the frozen checks
// and their latest results. It gives its cost so far, the effort it asks of a
// provider and the text the agent starts from, and runs its frozen checks again.
// A preparer makes one (`Recipe::prepare`); a build without a preparer runs with
// the recipe off. A recipe belongs to the thread that runs the stages.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp_client/session.h"
#include "orwick/client.h"
#include "pellumbrix_loop/state.h"
#include "platform/clock.h"
#include "quorb/task/owner/run.h"
#include "quorb_delegate/recipe.h"

namespace pellumbrix::repository {
class Host;
}  // namespace pellumbrix::repository

namespace pellumbrix::repository::recipe {

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

bool enabled(const Lookup& lookup);

class Recipe {
 public:
  quorb_delegate::recipe::Prepared prepared;
  std::vector<pellumbrix_loop::state::Test> tests;  // the frozen checks, in order
  // The latest results of the frozen checks, in order: first those from before
  // the change, then those of the latest `check`.
  std::vector<pellumbrix_loop::state::CommandResult> results;

  // Prepares the run's recipe: the delegate's turn for the person's request (with
  // an ahead file left for it when the run opens with a lean Claude Code session
  // and has a decision client: `first_stage` false), then each proposed check run
  // once before any change; those that fail now are frozen as "check-{position}",
  // given to `Host::freeze_checks` and noted in the trace with the summary under
  // "delegate_recipe". Every outcome gives a recipe.
  static Recipe prepare(Host& host, const orwick::client::Client* client, bool first_stage,
                        const quorb_delegate::recipe::Preparer& preparer,
                        const platform::clock::Clock& clock = platform::clock::real());

  // The preparation's spend so far: 0 for the engine, the decision service's
  // spend (unknown when the preparation's is).
  quorb::task::owner::Cost cost() const;
  // The effort the recipe asks of `provider` for its request class, else `fallback`.
  std::optional<std::string> effort(std::string_view provider, std::optional<std::string> fallback) const;
  // The agent's text (`continued`: for an agent session that holds the earlier
  // turns already), with the frozen checks listed.
  std::string text(bool continued = false) const;
  // "Delegate recipe delegate-recipe-v1: a {class} task; a {n}-character briefing
  // with {n} knowledge entries; {frozen} of {proposed} checks frozen."
  std::string summary() const;
  // Whether the recipe froze any checks.
  bool has_checks() const { return !tests.empty(); }
  // Runs the frozen checks once under `label` and keeps their results: whether
  // every one passed.
  bool check(Host& host, std::string_view label);
};

// The agent's prompt: the recipe's text; without one, the current request alone
// for an agent that holds the conversation already, else the engine prompt.
std::string agent_prompt(const Recipe* recipe, const Host& host, bool continued);

// Undoes the engine prompt's framing of a continued conversation: {request,
// earlier conversation}.
std::pair<std::string, std::string> split_prompt(std::string_view prompt, std::string_view full);

// One check through the host with a 300-second limit; a refused check fails with
// "The repository host refused the check: " and the task error.
pellumbrix_loop::state::CommandResult run(Host& host, std::string_view command);
// {"command", "exit", "timed_out", "seconds", "output" (its last 2,000 characters)}.
nlohmann::ordered_json record(const pellumbrix_loop::state::CommandResult& result);

// Runs each script in order and says in the trace "The host ran the frozen checks
// {label}: {verdict}."; whether all passed. `results` gets the new results.
bool check(Host& host, const std::vector<pellumbrix_loop::state::Test>& tests, std::string_view label,
           std::vector<pellumbrix_loop::state::CommandResult>& results);

// A 64-bit hash of the workspace as Git sees it: its status (untracked files by
// size and modification time) and its diff. Git runs by absolute path under the
// supervisor with prompts off, no global or system configuration,
// core.fsmonitor=false and a 60-second deadline, its output hashed as it streams.
// None when git cannot run, fails, times out or `stop` is requested (then git's
// process group is stopped).
std::optional<std::uint64_t> fingerprint(const std::filesystem::path& workspace, std::stop_token stop = {});

// Watches the workspace while an agent works: every `interval` a fingerprint; a
// state that held still for one interval and was not checked before is checked
// "while the agent worked". Returns true (with `passed` set) once the checks all
// pass; false when the run must stop, the fingerprint cannot be taken or `stop`
// is requested. Without checks it waits for `stop` alone.
struct Watch {
  std::function<bool()> check;  // runs the recipe's checks: whether all passed
  std::function<std::optional<std::uint64_t>(std::stop_token)> fingerprint;
  const platform::clock::Clock* clock = &platform::clock::real();
  platform::clock::Duration interval = std::chrono::seconds(15);
  bool has_checks = true;
};
bool watch(Host& host, const Watch& how, std::atomic<bool>& passed, std::stop_token stop);

// A prompt of an ACP agent while the recipe's watch runs beside it on a thread of
// its own: the prompt's stop predicate turns true once the run must stop or the
// watch saw the checks pass, and the watch is stopped (its git run included) as
// soon as the prompt ends. Without a recipe, the prompt alone. The prompt's
// outcome and whether the checks passed. The host is then used from the watch
// thread too (its checks and their trace step).
struct Watched {
  std::expected<acp_client::wire::Prompted, acp_client::client::ClientError> outcome;
  bool passed = false;
};
Watched prompt_watched(platform::clock::Duration silence, platform::clock::Duration grace,
                       acp_client::session::Session& session, std::string_view text, Host& host,
                       acp_client::client::Handler& handler, Recipe* recipe, Watch how = {});

}  // namespace pellumbrix::repository::recipe
