// One repository turn on Grok Build over ACP.
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "acp_client/devin.h"
#include "acp_client/grok.h"
#include "pellumbrix/repository/acp_turn.h"
#include "pellumbrix/repository/claude_session.h"
#include "pellumbrix/repository/grok.h"
#include "pellumbrix/repository/hooks.h"
#include "pellumbrix/repository/recipe.h"
#include "platform/text.h"
#include "quorb/runs/capacity.h"

namespace pellumbrix::repository::grok {

namespace {

constexpr std::string_view grok_agent_kind = "grok-build";
constexpr acp_turn::Names grok_names{"Grok Build", "grok"};

// The full-access environment: the agent environment, then the login shell's
// XAI_API_KEY (or this process's) when it is set, not empty and UTF-8.
devin::Pairs grok_full_environment(Host& host) {
  devin::Pairs out = devin::environment(host);
  const bool has_login = host.login_environment().has_value();
  const auto key = has_login ? host.login_xai_key() : login_variable("XAI_API_KEY");
  if (key && !key->empty() && platform::text::is_utf8(*key)) out.emplace_back("XAI_API_KEY", *key);
  return out;
}

// The launch's environment and whether Grok Build logs in with an API key: under
// full access the full-access environment decides, else this process's key.
struct GrokLogin {
  devin::Pairs environment;
  bool api_key = false;
};

GrokLogin grok_login(Host& host, bool full) {
  GrokLogin out;
  if (full) {
    out.environment = grok_full_environment(host);
    const devin::Pairs& environment_list = out.environment;
    out.api_key =
        acp_client::grok::api_key_login([&environment_list](std::string_view name) -> std::optional<std::string> {
          for (const auto& [key, value] : environment_list) {
            if (key == name) return value;
          }
          return std::nullopt;
        });
  } else {
    const auto key = login_variable("XAI_API_KEY");
    out.api_key = key && !key->empty();
  }
  return out;
}

// The hooks of a full-access session, armed: the gate with its bridge, the
// session's arguments and environment extended as it needs.
struct GrokGate {
  std::optional<quorb_sdk::hooks::Hooks> hooks;
  std::optional<quorb_sdk::acp::Gate> gate;
};

std::expected<GrokGate, std::string> grok_gate(bool full, const std::filesystem::path& workspace,
                                               std::vector<std::string>& arguments, devin::Pairs& environment_list) {
  GrokGate out;
  if (!full) return out;
  auto hooks = hooks::acp(workspace, {}, grok_agent_kind, "Grok Build");
  auto armed = hooks::gate(grok_agent_kind, "Grok Build", hooks, arguments, environment_list);
  if (!armed) return std::unexpected(std::move(armed.error()));
  out.gate = std::move(*armed);
  out.hooks = std::move(hooks);
  return out;
}

// How the session opens: under full access the private launch, else the launch the
// run's boundary contains, held while the session lives.
struct GrokLaunch {
  std::optional<Contained> contained;
  acp_client::session::Opening opening;
};

std::expected<GrokLaunch, std::string> grok_launch(Host& host, const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments,
                                                   const std::filesystem::path& workspace,
                                                   const devin::Pairs& environment_list, bool full,
                                                   const std::optional<std::string>& resume,
                                                   const devin::Services& services) {
  GrokLaunch out;
  if (full) {
    out.opening.spec = private_spec(host, {program.string(), arguments, workspace, environment_list},
                                    quorb_boundary::privacy::Agent::grok);
  } else {
    auto made = contain(host, program, arguments, services);
    if (!made) return std::unexpected(std::move(made.error()));
    out.contained.emplace(std::move(*made));
    const Contained& contained = *out.contained;
    out.opening.spec = {contained.program.string(), contained.arguments, workspace, contained.environment};
    out.opening.spec.new_session = true;  // the boundary's own start leads a session of its own; so does this one
  }
  out.opening.resume = resume;
  out.opening.meta = acp_client::devin::engine_meta("velquarine-quorb-engine");
  return out;
}

// The session's intent, in its recorded order.
Json grok_intent(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& workspace, bool full, const std::optional<std::string>& resume,
                 const std::string& admitted, const quorb::task::adapter::Route& route,
                 const std::optional<Contained>& contained) {
  Json intent = acp_turn::launch_intent(program, arguments, workspace);
  intent["approve"] = full;
  intent["resume"] = resume ? Json(*resume) : Json();
  intent["model"] = admitted;
  intent["route_model"] = route.model;
  intent["boundary"] = contained ? *contained->evidence : Json();
  return intent;
}

// Ends a session whose reported model is not the admitted one, or is one known to
// report edits it never made; whether it did.
bool grok_refused_reported_model(Host& host, std::optional<acp_turn::Session>& session, devin::Ended& ended,
                                 const std::string& admitted) {
  if (!acp_client::grok::admits(admitted, ended.model)) {
    host.fail("Grok Build reported a model different from the admitted model");
    acp_turn::end_with(session, ended,
                       fmt::format("Requested {}, Grok Build reported {}; refusing the turn. This Grok Build login "
                                   "may not offer {} (`grok models` lists the ones it does).",
                                   admitted, acp_turn::reported_text(ended), admitted));
    return true;
  }
  if (ended.model) {
    if (auto refused = acp_client::grok::refusal(*ended.model)) {
      host.fail("the Grok Build model is known to report edits it never made");
      acp_turn::end_with(session, ended, std::move(*refused));
      return true;
    }
  }
  return false;
}

// The hooks of the prompt: the gated ones, else those that let the agent write
// where the boundary does.
quorb_sdk::hooks::Hooks grok_prompt_hooks(const std::optional<quorb_sdk::hooks::Hooks>& gated_hooks,
                                          const std::optional<Contained>& contained,
                                          const std::filesystem::path& workspace) {
  if (gated_hooks) return *gated_hooks;
  std::vector<std::filesystem::path> writable;
  if (contained) {
    if (contained->boundary.workspace) writable.push_back(*contained->boundary.workspace);
    for (const auto& folder : contained->boundary.writable) writable.push_back(folder);
  }
  return hooks::acp(workspace, writable, grok_agent_kind, "Grok Build");
}

void grok_take_counts(devin::Ended& ended, const devin::Recorder& recorder) {
  ended.usd = recorder.cost();
  ended.message = recorder.last_reply();
  ended.refused = recorder.refused();
  ended.tool_calls = recorder.tool_calls();
  ended.input_tokens = recorder.input_tokens();
  ended.output_tokens = recorder.output_tokens();
}

// What the prompt's outcome leaves: what it reported, or a capacity refusal when a
// limit came before the agent did anything; else its error, with the limit booked.
std::optional<pellumbrix_loop::capacity::Refusal> grok_outcome(Host& host, devin::Ended& ended, acp_turn::Ran& ran,
                                                               const devin::Services& services) {
  std::optional<pellumbrix_loop::capacity::Refusal> refusal;
  auto& outcome = ran.watched.outcome;
  if (outcome) {
    acp_turn::take_prompted(ended, *outcome, true);
  } else {
    const auto now = devin::unix_seconds(services);
    if (const auto* early = acp_turn::early_limit(outcome.error(), ended, false)) {
      refusal = quorb::task::capacity::acp_refusal(pellumbrix_loop::capacity::Provider::grok, *early, now);
    }
    if (!refusal) {
      ended.error = outcome.error().to_string();
      devin::book_limit(host, pellumbrix_loop::capacity::Provider::grok, outcome.error(), now);
    }
  }
  return refusal;
}

}  // namespace

TurnResult turn(const std::filesystem::path& program, Host& host, const quorb::task::adapter::Route& route,
                const recipe::Recipe* recipe, const devin::Services& services) {
  using quorb::task::adapter::Access;
  devin::Ended ended = devin::Ended::acp("grok-acp", "Grok Build");
  const auto failed = [&ended](std::string error) {
    ended.error = std::move(error);
    return ended;
  };
  if (auto refused = acp_client::grok::parse_model(route.model)) return failed(std::move(*refused));
  const Access access = host.configuration().access;
  const bool full = access == Access::full;
  std::optional<std::string> effort;
  if (recipe != nullptr) effort = recipe->effort("grok", route.effort);
  GrokLogin login = grok_login(host, full);
  const std::string admitted = route.model == "default" && login.api_key ? std::string(api_key_default_model)
                                                                         : route.model;
  if (auto refused = acp_client::grok::refusal(admitted)) return failed(std::move(*refused));
  std::vector<std::string> arguments = acp_client::grok::arguments_with_effort(admitted, full, effort);

  const auto workspace = acp_turn::workspace(host);
  auto gated = grok_gate(full, workspace, arguments, login.environment);
  if (!gated) return failed(std::move(gated.error()));
  const auto resume = acp_turn::resume(host, "grok_session");
  auto launch = grok_launch(host, program, arguments, workspace, login.environment, full, resume, services);
  if (!launch) return failed(std::move(launch.error()));
  std::optional<Contained>& contained = launch->contained;
  const Json intent = grok_intent(program, arguments, workspace, full, resume, admitted, route, contained);
  auto session = acp_turn::open(host, grok_names, launch->opening, intent, ended, *services.clock, false);
  if (!session) return ended;
  if (grok_refused_reported_model(host, session, ended, admitted)) return ended;

  const std::string text = recipe::agent_prompt(recipe, host, ended.resumed);
  quorb_sdk::hooks::Hooks hooks = grok_prompt_hooks(gated->hooks, contained, workspace);
  devin::Recorder recorder(host, "Grok Build", "grok", admitted, access,
                           full ? devin::Confined::open : devin::Confined::allow_once, hooks, *services.clock);
  auto ran = acp_turn::prompt(host, grok_names, session, text, admitted, recorder, recipe, ended);
  if (!ran) return ended;
  // The session is closed: the login copy goes now, whatever follows.
  if (contained) contained->release();
  grok_take_counts(ended, recorder);
  const auto refusal = grok_outcome(host, ended, *ran, services);
  acp_turn::record_prompt(host, grok_names, *ran, acp_turn::prompt_result(ended, *ran, refusal, false), ended);
  if (refusal) return *refusal;
  return ended;
}

}  // namespace pellumbrix::repository::grok
