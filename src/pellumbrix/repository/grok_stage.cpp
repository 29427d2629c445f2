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

}  // namespace

TurnResult turn(const std::filesystem::path& program, Host& host, const quorb::task::adapter::Route& route,
                const recipe::Recipe* recipe, const devin::Services& services) {
  using quorb::task::adapter::Access;
  devin::Ended ended = devin::Ended::acp("grok-acp", "Grok Build");
  if (auto refused = acp_client::grok::parse_model(route.model)) {
    ended.error = std::move(*refused);
    return ended;
  }
  const Access access = host.configuration().access;
  const bool full = access == Access::full;
  std::optional<std::string> effort;
  if (recipe != nullptr) effort = recipe->effort("grok", route.effort);

  devin::Pairs environment_list;
  bool api_key = false;
  if (full) {
    environment_list = grok_full_environment(host);
    api_key = acp_client::grok::api_key_login([&environment_list](std::string_view name) -> std::optional<std::string> {
      for (const auto& [key, value] : environment_list) {
        if (key == name) return value;
      }
      return std::nullopt;
    });
  } else {
    const auto key = login_variable("XAI_API_KEY");
    api_key = key && !key->empty();
  }
  const std::string admitted =
      route.model == "default" && api_key ? std::string(api_key_default_model) : route.model;
  if (auto refused = acp_client::grok::refusal(admitted)) {
    ended.error = std::move(*refused);
    return ended;
  }
  std::vector<std::string> arguments = acp_client::grok::arguments_with_effort(admitted, full, effort);

  const auto workspace = acp_turn::workspace(host);
  std::optional<quorb_sdk::hooks::Hooks> gated_hooks;
  std::optional<quorb_sdk::acp::Gate> gate;
  if (full) {
    auto hooks = hooks::acp(workspace, {}, grok_agent_kind, "Grok Build");
    auto armed = hooks::gate(grok_agent_kind, "Grok Build", hooks, arguments, environment_list);
    if (!armed) {
      ended.error = std::move(armed.error());
      return ended;
    }
    gate = std::move(*armed);
    gated_hooks = std::move(hooks);
  }
  const auto resume = acp_turn::resume(host, "grok_session");

  std::optional<Contained> contained;
  acp_client::session::Opening opening;
  if (full) {
    opening.spec = private_spec(host, {program.string(), arguments, workspace, environment_list});
  } else {
    auto made = contain(host, program, arguments, services);
    if (!made) {
      ended.error = std::move(made.error());
      return ended;
    }
    contained.emplace(std::move(*made));
    opening.spec = {contained->program.string(), contained->arguments, workspace, contained->environment};
    opening.spec.new_session = true;  // the boundary's own start leads a session of its own; so does this one
  }
  opening.resume = resume;
  opening.meta = acp_client::devin::engine_meta("velquarine-quorb-engine");

  Json intent = acp_turn::launch_intent(program, arguments, workspace);
  intent["approve"] = full;
  intent["resume"] = resume ? Json(*resume) : Json();
  intent["model"] = admitted;
  intent["route_model"] = route.model;
  intent["boundary"] = contained ? *contained->evidence : Json();

  auto session = acp_turn::open(host, grok_names, opening, intent, ended, *services.clock, false);
  if (!session) return ended;

  if (!acp_client::grok::admits(admitted, ended.model)) {
    host.fail("Grok Build reported a model different from the admitted model");
    acp_turn::end_with(session, ended,
                       fmt::format("Requested {}, Grok Build reported {}; refusing the turn. This Grok Build login "
                                   "may not offer {} (`grok models` lists the ones it does).",
                                   admitted, acp_turn::reported_text(ended), admitted));
    return ended;
  }
  if (ended.model) {
    if (auto refused = acp_client::grok::refusal(*ended.model)) {
      host.fail("the Grok Build model is known to report edits it never made");
      acp_turn::end_with(session, ended, std::move(*refused));
      return ended;
    }
  }

  const std::string text = recipe::agent_prompt(recipe, host, ended.resumed);
  quorb_sdk::hooks::Hooks hooks = [&] {
    if (gated_hooks) return *gated_hooks;
    std::vector<std::filesystem::path> writable;
    if (contained) {
      if (contained->boundary.workspace) writable.push_back(*contained->boundary.workspace);
      for (const auto& folder : contained->boundary.writable) writable.push_back(folder);
    }
    return hooks::acp(workspace, writable, grok_agent_kind, "Grok Build");
  }();
  devin::Recorder recorder(host, "Grok Build", "grok", admitted, access,
                           full ? devin::Confined::open : devin::Confined::allow_once, hooks, *services.clock);
  auto ran = acp_turn::prompt(host, grok_names, session, text, admitted, recorder, recipe, ended);
  if (!ran) return ended;
  // The session is closed: the login copy goes now, whatever follows.
  if (contained) contained->release();

  ended.usd = recorder.cost();
  ended.message = recorder.last_reply();
  ended.refused = recorder.refused();
  ended.tool_calls = recorder.tool_calls();
  ended.input_tokens = recorder.input_tokens();
  ended.output_tokens = recorder.output_tokens();

  std::optional<pellumbrix_loop::capacity::Refusal> refusal;
  auto& outcome = ran->watched.outcome;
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
  acp_turn::record_prompt(host, grok_names, *ran, acp_turn::prompt_result(ended, *ran, refusal, false), ended);
  if (refusal) return *refusal;
  return ended;
}

}  // namespace pellumbrix::repository::grok
