// One repository turn on Devin's command-line agent over ACP.
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "acp_client/devin.h"
#include "acp_client/grok.h"
#include "pellumbrix/repository/acp_turn.h"
#include "pellumbrix/repository/claude_session.h"
#include "pellumbrix/repository/devin.h"
#include "pellumbrix/repository/hooks.h"
#include "pellumbrix/repository/recipe.h"
#include "platform/text.h"
#include "quorb/runs/capacity.h"
#include "quorb_history/devin.h"

namespace pellumbrix::repository::devin {

namespace {

constexpr std::string_view devin_agent_kind = "devin-cli";
constexpr acp_turn::Names devin_names{"Devin", "devin"};

}  // namespace

// Runs one turn straight through: launch settings, session, model check, prompt, bookkeeping.
// `ended` is filled in step by step, so an early return hands back whatever is known by then. Only
// a provider refusal found after the prompt replaces it as the result.
TurnResult turn(const std::filesystem::path& program, Host& host, const quorb::task::adapter::Route& route,
                const recipe::Recipe* recipe, const Services& services) {
  using quorb::task::adapter::Access;
  Ended ended = Ended::acp("devin-acp", "Devin");
  const Access access = host.configuration().access;
  const bool full = access == Access::full;

  std::vector<std::string> arguments = acp_client::devin::arguments(route.model);
  // Inserted before the hook gate, the spec and the intent read the list, so all three see the
  // same flags.
  if (!full) arguments.insert(arguments.begin(), "--sandbox");
  const auto resume = acp_turn::resume(host, "devin_session");
  const auto workspace = acp_turn::workspace(host);
  auto hooks = hooks::acp(workspace, {}, devin_agent_kind, "Devin");
  Pairs environment_list = environment(host);
  auto gate = hooks::gate(devin_agent_kind, "Devin", hooks, arguments, environment_list);
  if (!gate) {
    // Nothing has been launched yet, so the record carries the error and no session.
    ended.error = std::move(gate.error());
    return ended;
  }

  acp_client::session::Opening opening;
  // Has no failure to check here: a sandbox that cannot start yields an empty program.
  opening.spec = private_spec(host, {program.string(), arguments, workspace, environment_list},
                              quorb_boundary::privacy::Agent::devin);
  opening.resume = resume;
  // Access sets three things together: full gives "bypass", no `--sandbox` and open permission
  // answers; anything less gives "accept-edits", `--sandbox` and refusals.
  const std::string mode = full ? "bypass" : "accept-edits";
  opening.mode = mode;
  opening.meta = acp_client::devin::engine_meta("velquarine-quorb-engine");

  // Built from the plain program and arguments, not from `opening.spec`, so the intent names
  // Devin's own command rather than the sandbox's.
  Json intent = acp_turn::launch_intent(program, arguments, workspace);
  intent["mode"] = mode;
  intent["resume"] = resume ? Json(*resume) : Json();
  intent["model"] = route.model;

  auto session = acp_turn::open(host, devin_names, opening, intent, ended, *services.clock, true);
  if (!session) return ended;

  // Must stay ahead of the prompt, so that no work is sent to a model the route did not ask for.
  if (!acp_client::grok::admits(route.model, ended.model)) {
    host.fail("Devin reported a model different from the admitted model");
    acp_turn::end_with(session, ended,
                       fmt::format("Requested {}, Devin reported {}; refusing the turn.", route.model,
                                   acp_turn::reported_text(ended)));
    return ended;
  }

  const std::string text = recipe::agent_prompt(recipe, host, ended.resumed);
  const std::string model = ended.model ? *ended.model : route.model;
  Recorder recorder(host, "Devin", "devin", model, access, full ? Confined::open : Confined::refusing, hooks,
                    *services.clock);
  auto ran = acp_turn::prompt(host, devin_names, session, text, model, recorder, recipe, ended);
  if (!ran) return ended;

  // Copied before the outcome is examined, so a prompt that ended in an error still keeps its
  // reply, refusal and counts.
  ended.message = recorder.last_reply();
  ended.refused = recorder.refused();
  ended.input_tokens = recorder.input_tokens();
  ended.output_tokens = recorder.output_tokens();
  ended.turn_stats = recorder.turn_stats();
  ended.tool_calls = recorder.tool_calls();

  // Needs the session id to be set by now. The database is looked up in the same environment list
  // the agent was launched with.
  keep_delegate(host, quorb_history::Harness::Devin, *ended.session, devin_database(environment_list),
                [clock = services.clock](const std::filesystem::path& database, std::string_view id,
                                         const std::filesystem::path& destination) {
                  return quorb_history::devin::delegate(database, id, destination, *clock);
                });

  std::optional<pellumbrix_loop::capacity::Refusal> refusal;
  auto& outcome = ran->watched.outcome;
  if (outcome) {
    // The last argument is true both when no input tokens were reported and when zero were.
    acp_turn::take_prompted(ended, *outcome, recorder.input_tokens() == 0);
  } else {
    const auto now = unix_seconds(services);
    if (const auto* early = acp_turn::early_limit(outcome.error(), ended, true)) {
      // Without a refusal of the provider the turn ends with no error and no stop reason.
      refusal = quorb::task::capacity::acp_refusal(pellumbrix_loop::capacity::Provider::devin, *early, now);
    } else {
      ended.error = outcome.error().to_string();
      // Needs no test of the error kind, because `book_limit` ignores errors that are not limits.
      book_limit(host, pellumbrix_loop::capacity::Provider::devin, outcome.error(), now);
    }
  }
  // Comes before both returns, so a refused turn is recorded too, although its `ended` is then
  // dropped.
  acp_turn::record_prompt(host, devin_names, *ran, acp_turn::prompt_result(ended, *ran, refusal, true), ended);
  if (refusal) return *refusal;
  return ended;
}

}  // namespace pellumbrix::repository::devin
