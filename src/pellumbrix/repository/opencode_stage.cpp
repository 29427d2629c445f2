// One repository turn on OpenCode over ACP.
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "acp_client/devin.h"
#include "pellumbrix/repository/acp_turn.h"
#include "pellumbrix/repository/claude_session.h"
#include "pellumbrix/repository/hooks.h"
#include "pellumbrix/repository/opencode.h"
#include "pellumbrix/repository/recipe.h"
#include "platform/text.h"
#include "quorb_history/opencode.h"

namespace pellumbrix::repository::opencode {

namespace {

constexpr acp_turn::Names opencode_names{"OpenCode", "opencode"};

}  // namespace

std::optional<std::filesystem::path> binary() {
  return acp_client::opencode::binary(acp_client::process::environment());
}

devin::Pairs opencode_environment(Host& host, const acp_client::opencode::Model& model,
                                  acp_client::opencode::Permission mode) {
  devin::Pairs out;
  for (auto& pair : devin::environment(host)) {
    // Inherited values are dropped before OpenCode's own are added. `engine_database` takes the
    // first match in the list, so an inherited entry left at the front would win over the one
    // appended below.
    if (pair.first == "OPENCODE_DB" || pair.first == "OPENCODE_CONFIG_CONTENT") continue;
    out.push_back(std::move(pair));
  }
  for (auto& pair : acp_client::opencode::environment(model, mode, std::filesystem::path(database_name))) {
    out.push_back(std::move(pair));
  }
  return out;
}

// Resolves the data folder from the list the child process is given, not from this process's
// environment. The path is only composed; whether the file exists is not checked.
std::optional<std::filesystem::path> engine_database(const devin::Pairs& environment) {
  const acp_client::process::Lookup lookup = [&environment](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : environment) {
      if (key == name) return value;
    }
    return std::nullopt;
  };
  auto folder = acp_client::opencode::data_dir(lookup);
  // Without a data folder there is no database path, and `last_error` then reports none.
  if (!folder) return std::nullopt;
  return *folder / database_name;
}

std::optional<nlohmann::ordered_json> last_error(const std::optional<std::filesystem::path>& database,
                                                 std::string_view session_id) {
  if (!database) return std::nullopt;
  return quorb_history::opencode::last_error(*database, session_id);
}

// Runs the turn from model check to recorded result. A bad model name or a failed gate ends it
// before a session is opened, and a refusal is returned only after the prompt's result has been
// recorded.
TurnResult turn(const std::filesystem::path& program, Host& host, const quorb::task::adapter::Route& route,
                const recipe::Recipe* recipe, const devin::Services& services) {
  using acp_client::opencode::Permission;
  using quorb::task::adapter::Access;
  devin::Ended ended = devin::Ended::acp("opencode-acp", "OpenCode");
  auto model = acp_client::opencode::Model::parse(route.model);
  if (!model) {
    ended.error = std::move(model.error());
    return ended;
  }
  const Access access = host.configuration().access;
  const bool full = access == Access::full;
  // Only full access maps to `Full`; boundary and toolchains both run as `Guarded`. The recorder
  // below is chosen by the same flag, so the permissions and the expected confinement agree.
  const Permission mode = full ? Permission::Full : Permission::Guarded;
  devin::Pairs environment_list = opencode_environment(host, *model, mode);
  const auto database = engine_database(environment_list);
  std::vector<std::string> arguments = acp_client::opencode::arguments();
  const auto workspace = acp_turn::workspace(host);
  auto hooks = hooks::acp(workspace, {}, "opencode", "OpenCode");
  if (full) {
    // OpenCode asks over the protocol: the gate only rewrites its configuration.
    auto gate = hooks::gate("opencode", "OpenCode", hooks, arguments, environment_list);
    if (!gate) {
      ended.error = std::move(gate.error());
      return ended;
    }
  }
  const auto resume = acp_turn::resume(host, "opencode_session");

  acp_client::session::Opening opening;
  opening.spec = private_spec(host, {program.string(), arguments, workspace, environment_list},
                              quorb_boundary::privacy::Agent::opencode);
  opening.resume = resume;
  opening.meta = acp_client::devin::engine_meta("velquarine-quorb-engine");

  Json intent = acp_turn::launch_intent(program, arguments, workspace);
  intent["permission"] = acp_client::opencode::permission::config(mode);
  // A null here records that no earlier session was there to resume.
  intent["resume"] = resume ? Json(*resume) : Json();
  intent["model"] = route.model;
  intent["database"] = std::string(database_name);

  auto session = acp_turn::open(host, opencode_names, opening, intent, ended, *services.clock, false);
  // `open` was handed `ended` to fill in, so it is returned as it stands.
  if (!session) return ended;

  // Checked before the prompt is sent, so a session that reports another model never receives the
  // task. The host is marked as failed as well as the turn.
  if (!acp_client::opencode::admits(*model, ended.model)) {
    host.fail("OpenCode reported a model different from the admitted model");
    acp_turn::end_with(session, ended,
                       fmt::format("Requested {}, OpenCode reported {}; refusing the turn.", model->display(),
                                   acp_turn::reported_text(ended)));
    return ended;
  }

  // Must follow `open`: the wording depends on whether the session was really resumed, which a
  // requested resume alone does not tell.
  const std::string text = recipe::agent_prompt(recipe, host, ended.resumed);
  devin::Recorder recorder(host, "OpenCode", "opencode", route.model, access,
                           full ? devin::Confined::open : devin::Confined::refusing, hooks, *services.clock);
  auto ran = acp_turn::prompt(host, opencode_names, session, text, route.model, recorder, recipe, ended);
  if (!ran) return ended;

  // Copied before the outcome is judged, because the refusal test below reads the tool calls and
  // the message from `ended`.
  ended.usd = recorder.cost();
  ended.message = recorder.last_reply();
  ended.refused = recorder.refused();
  ended.tool_calls = recorder.tool_calls();

  // Done before the outcome is looked at, so the transcript is handed on for failed and refused
  // turns too. The lambda holds its own share of the clock.
  devin::keep_delegate(host, quorb_history::Harness::Opencode, *ended.session, database,
                       [clock = services.clock](const std::filesystem::path& db, std::string_view id,
                                                const std::filesystem::path& destination) {
                         return quorb_history::opencode::delegate(db, id, destination, *clock);
                       });

  std::optional<pellumbrix_loop::capacity::Refusal> refusal;
  auto& outcome = ran->watched.outcome;
  if (outcome) {
    acp_turn::take_prompted(ended, *outcome, true);
  } else {
    const auto& error = outcome.error();
    // A failure counts as a capacity refusal only if every test here holds: a refused request, an
    // `APIError`, no tool call, no reply text and a stored error that reads as a refusal. An
    // `APIError` after one tool call, for example, stays an ordinary error of the turn.
    if (error.kind() == acp_client::client::ClientError::Kind::Refused && error.error()) {
      const auto& rpc = *error.error();
      std::optional<nlohmann::ordered_json> data;
      if (rpc.data) data = **rpc.data;
      const auto read = acp_client::opencode::RefusalData::parse(data);
      if (read && read->error_name == "APIError" && ended.tool_calls == 0 && ended.message.empty()) {
        // The protocol error only names the kind of failure; the details the refusal is built from
        // come from the session's newest message in the database.
        if (auto value = last_error(database, *ended.session)) {
          refusal = pellumbrix_loop::capacity::Refusal::opencode(*value, devin::unix_seconds(services));
        }
      }
    }
    // Error and refusal exclude each other: the text is set only when no refusal was recognised.
    if (!refusal) ended.error = error.to_string();
  }
  // Comes before both returns, so the prompt's effect gets its result whether the turn ended or
  // was refused.
  acp_turn::record_prompt(host, opencode_names, *ran, acp_turn::prompt_result(ended, *ran, refusal, false), ended);
  if (refusal) return *refusal;
  return ended;
}

}  // namespace pellumbrix::repository::opencode
