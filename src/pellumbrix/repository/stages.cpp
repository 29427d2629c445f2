/*
 * Turns the granted routes of a run into an ordered list of stages. `stages` asks `route_stage`
 * for one stage per route: `kind_of` sends a route either to the agent branch, which needs a turn
 * function, a program and an unchanged program file, or to `client`, which builds the model client
 * of a native route. Native routes that end up next to each other share one stage. A failure
 * travels as a `StageError`: on the first route it refuses the whole list, on a later one it
 * becomes an unavailable record.
 */
#include "pellumbrix/repository/stages.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <system_error>
#include <utility>

#include "acp_client/devin.h"
#include "acp_client/grok.h"
#include "acp_client/opencode.h"
#include "acp_client/process.h"
#include "pellumbrix/repository/claude_session.h"
#include "pellumbrix/repository/codex_session.h"
#include "pellumbrix/repository/failure.h"
#include "quorb/task/quorb_v1.h"

namespace pellumbrix::repository {

namespace {

using pellumbrix_loop::capacity::Provider;

// Answers two cases in `client`: a codex route with another endpoint, and a provider that is
// neither codex nor claude.
constexpr std::string_view kExactCodexEndpoint =
    "Repository execution requires the exact Codex endpoint; other providers are unsupported.";

StageError stage_error(StartCause cause, std::string message) { return StageError{cause, std::move(message)}; }

// The start cause of a route's provider when its stage cannot start.
StartCause provider_cause(const Route& route) {
  // A provider name that `Provider` does not know is a fault of the configuration, not of an
  // engine. Vertex has no cause of its own here and reports as codex.
  const auto provider = Provider::from_config(route.provider);
  if (!provider) return cause::configuration;
  switch (provider->value()) {
    case Provider::claude: return cause::claude;
    case Provider::devin: return cause::devin;
    case Provider::opencode: return cause::open_code;
    case Provider::grok: return cause::grok;
    case Provider::codex:
    case Provider::vertex: return cause::codex;
  }
  return cause::codex;
}

// The stage kind a route asks for, or none for a native route.
std::optional<Kind> kind_of(const Route& route) {
  // An unknown provider counts as native here, which is no approval: `client` then refuses it with
  // the configuration cause.
  const auto provider = Provider::from_config(route.provider);
  if (!provider) return std::nullopt;
  // For codex, claude and vertex the endpoint string decides. A codex route to
  // "local:codex-session" is a lean session, while one to an API address matches no case and goes
  // on to `client`.
  const std::string_view endpoint = route.generation_endpoint;
  switch (provider->value()) {
    case Provider::codex:
      if (endpoint == "local:quorb-v1") return Kind::quorb_v1;
      if (endpoint == "local:codex-session") return Kind::codex_session;
      return std::nullopt;
    case Provider::claude:
      if (endpoint == "local:quorb-v1") return Kind::quorb_v1;
      if (endpoint == "local:claude-agent-sdk") return Kind::claude_sdk;
      if (endpoint == "local:claude-code-session") return Kind::claude_session;
      return std::nullopt;
    case Provider::vertex:
      if (endpoint == "local:quorb-v1") return Kind::quorb_v1;
      return std::nullopt;
    // These three have no native form, so their endpoint is not looked at.
    case Provider::devin: return Kind::devin;
    case Provider::opencode: return Kind::opencode;
    case Provider::grok: return Kind::grok;
  }
  return std::nullopt;
}

// The cause of an agent stage that cannot start: Quorb V1 by its route's provider
// (claude, else codex), every other kind by its own.
StartCause agent_cause(Kind kind, const Route& route) {
  switch (kind) {
    // A vertex route through Quorb V1 therefore reports the codex cause.
    case Kind::quorb_v1: return route.provider == "claude" ? cause::claude : cause::codex;
    case Kind::devin: return cause::devin;
    case Kind::opencode: return cause::open_code;
    case Kind::grok: return cause::grok;
    case Kind::claude_session:
    case Kind::claude_sdk: return cause::claude;
    case Kind::codex_session: return cause::codex;
  }
  return cause::configuration;
}

Result<std::filesystem::path> found_or(std::optional<std::filesystem::path> found, std::string_view missing) {
  if (found) return *found;
  return std::unexpected(Error::unavailable(std::string(missing)));
}

}  // namespace

// Both Claude kinds share one label, so the label cannot tell stages apart; `record_key` gives
// each kind its own string.
std::string_view engine_label(Kind kind) {
  switch (kind) {
    case Kind::quorb_v1: return "Quorb";
    case Kind::devin: return "Devin";
    case Kind::opencode: return "OpenCode";
    case Kind::grok: return "Grok Build";
    case Kind::claude_session:
    case Kind::claude_sdk: return "Claude Code";
    case Kind::codex_session: return "Codex";
  }
  return "Quorb";
}

std::string_view record_key(Kind kind) {
  switch (kind) {
    case Kind::quorb_v1: return "quorb_v1";
    case Kind::devin: return "devin";
    case Kind::opencode: return "opencode";
    case Kind::grok: return "grok";
    case Kind::claude_session: return "claude_session";
    case Kind::codex_session: return "codex_session";
    case Kind::claude_sdk: return "claude_sdk";
  }
  return "quorb_v1";
}

std::optional<Provider> capacity_provider(const AgentStage& stage) {
  switch (stage.kind) {
    // The only kind that can run on several providers, so a refusal recorded for claude blocks a
    // Quorb V1 stage on claude but not one on codex.
    case Kind::quorb_v1: return Provider::from_config(stage.route.provider);
    case Kind::devin: return Provider(Provider::devin);
    case Kind::opencode: return Provider(Provider::opencode);
    case Kind::grok: return Provider(Provider::grok);
    case Kind::claude_session:
    case Kind::claude_sdk: return Provider(Provider::claude);
    case Kind::codex_session: return Provider(Provider::codex);
  }
  return std::nullopt;
}

// The route is part of the `ProgramLookup` signature but plays no part here: the kind alone picks
// the program.
Result<std::filesystem::path> default_lookup(Kind kind, const Route&) {
  const auto lookup = acp_client::process::environment();
  switch (kind) {
    case Kind::quorb_v1: {
      // The error is rebuilt as unavailable with only its message kept, the same form `found_or`
      // gives a missing ACP program.
      auto program = quorb::task::quorb_v1::cli_binary();
      if (!program) return std::unexpected(Error::unavailable(program.error().message()));
      return std::move(*program);
    }
    case Kind::codex_session: return codex_session::binary(quorb_delegate::delegate::process_lookup());
    case Kind::claude_session:
    case Kind::claude_sdk: return claude_session::binary(quorb_delegate::delegate::process_lookup());
    case Kind::devin:
      return found_or(acp_client::devin::binary(lookup), "no devin binary in DEVIN_BIN, PATH, or ~/.local/bin");
    case Kind::opencode:
      return found_or(acp_client::opencode::binary(lookup),
                      "no opencode binary in OPENCODE_BIN, PATH, ~/.opencode/bin, or ~/.local/bin");
    case Kind::grok:
      return found_or(acp_client::grok::binary(lookup),
                      "no grok binary in GROK_BIN, PATH, ~/.local/bin, or ~/.grok/bin");
  }
  return std::unexpected(Error::unavailable("unknown stage"));
}

Json unavailable_entry(const Route& route, std::string_view message) {
  Json out = Json::object();
  out["route"] = quorb::task::adapter::to_json(route);
  out["unavailable"] = std::string(message);
  return out;
}

std::expected<Client, StageError> client(const Route& route, Access access, std::string_view session_label,
                                         const Endpoints& endpoints) {
  // Checked before the provider, so a model such as "vendor/model" gets this message on any native
  // route, whatever its endpoint.
  if (route.model.find('/') != std::string::npos) {
    return std::unexpected(
        stage_error(cause::configuration, "Repository execution requires an exact model name, not a routed slug."));
  }
  if (route.provider == "codex") {
    // The comparison is exact text: a trailing slash or another letter case is already a different
    // endpoint. A wrong endpoint is a configuration fault, while a missing login or a failed
    // transport below is a codex fault.
    if (route.generation_endpoint != endpoints.codex.base_url()) {
      return std::unexpected(stage_error(cause::configuration, std::string(kExactCodexEndpoint)));
    }
    auto login = codex_transport::codex::Login::default_path();
    if (!login) return std::unexpected(stage_error(cause::codex, "no Codex login path"));
    auto transport = codex_transport::codex::CodexTransport::make(*login, session_label, endpoints.codex);
    if (!transport) return std::unexpected(stage_error(cause::codex, transport.error().message()));
    return Client(std::make_shared<codex_transport::codex::CodexTransport>(std::move(*transport)));
  }
  if (route.provider == "claude") {
    if (route.generation_endpoint != endpoints.anthropic) {
      return std::unexpected(stage_error(
          cause::configuration,
          fmt::format("Repository execution through claude requires the generation endpoint {}", endpoints.anthropic)));
    }
    // The generator is made for this route's model and effort, and its permission bypass is
    // switched on only for full access. Holding it by shared pointer lets copies of a stage use
    // the same client.
    auto generator = pellumbrix_loop::claude::ClaudeGenerator::from_env(route.model, route.effort);
    if (!generator) return std::unexpected(stage_error(cause::claude, generator.error().message()));
    (*generator)->set_bypass_permissions(access == Access::full);
    return Client(std::shared_ptr<pellumbrix_loop::claude::ClaudeGenerator>(std::move(*generator)));
  }
  return std::unexpected(stage_error(cause::configuration, std::string(kExactCodexEndpoint)));
}

namespace {

// Why a stage kind this build lacks cannot run. The lean sessions name themselves
// and where their program runs instead, since the same program runs on other routes.
std::string unbuilt_stage(Kind kind) {
  switch (kind) {
    case Kind::claude_session:
      return "Claude Code lean sessions (\"local:claude-code-session\") are not available in this build; Claude Code "
             "runs through \"local:claude-agent-sdk\" or the Anthropic API endpoint";
    case Kind::codex_session:
      return "Codex lean sessions (\"local:codex-session\") are not available in this build; Codex runs through "
             "the Codex endpoint";
    case Kind::claude_sdk:
      return "the Claude agent SDK stage (\"local:claude-agent-sdk\") is not available in this build";
    case Kind::quorb_v1:
    case Kind::devin:
    case Kind::opencode:
    case Kind::grok: break;
  }
  // Reached by the kinds that have no wording of their own, for example "Devin is not available in
  // this build".
  return fmt::format("{} is not available in this build", engine_label(kind));
}

// One route's stage, or why it cannot run.
std::expected<Stage, StageError> route_stage(const Route& route, Access access, std::string_view session_label,
                                             const Engines& engines) {
  if (const auto kind = kind_of(route)) {
    // Comes before the program lookup, so a kind without a turn function is reported as not built
    // even when its program is also missing.
    if (!engines.turns.contains(*kind))
      return std::unexpected(stage_error(agent_cause(*kind, route), unbuilt_stage(*kind)));
    auto program = engines.lookup ? engines.lookup(*kind, route) : default_lookup(*kind, route);
    if (!program) return std::unexpected(stage_error(agent_cause(*kind, route), program.error().message()));
    // The pin is taken from the path that was just found and travels with the stage, so a later
    // turn can compare the file with it. No pin is no error: the stage is kept without one. A pin
    // that no longer matches already refuses the stage here.
    auto pinned = platform::found_program::pin(*program);
    if (pinned && !pinned->unchanged()) {
      return std::unexpected(stage_error(agent_cause(*kind, route), pinned->changed_text()));
    }
    return Stage(AgentStage{route, std::move(*program), *kind, std::move(pinned)});
  }
  // The client is made before the step loop is looked for, so a wrong endpoint or a missing login
  // is reported ahead of a missing loop.
  auto made = client(route, access, session_label, engines.endpoints);
  if (!made) return std::unexpected(std::move(made.error()));
  if (!engines.native) {
    return std::unexpected(stage_error(provider_cause(route), "Quorb's own step loop is not available in this build"));
  }
  // Exactly one pair per route; `stages` relies on this when it moves `pairs.front()` into the
  // stage before.
  return Stage(NativeStage{{NativePair{route, std::move(*made)}}});
}

}  // namespace

std::expected<StageList, StageError> stages(const std::vector<Route>& routes, Access access,
                                            std::string_view session_label, const Engines& engines) {
  StageList out;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    auto stage = route_stage(routes[i], access, session_label, engines);
    if (!stage) {
      // Index 0 is the primary route, and its failure discards the list. Later routes are only
      // fallbacks, so the loop goes on without them.
      if (i == 0) return std::unexpected(std::move(stage.error()));
      out.unavailable.push_back(unavailable_entry(routes[i], stage.error().message));
      continue;
    }
    auto* native = std::get_if<NativeStage>(&*stage);
    // Looked up afresh on each pass, because a `push_back` may move the stages and leave an older
    // pointer dangling.
    auto* last = out.stages.empty() ? nullptr : std::get_if<NativeStage>(&out.stages.back());
    // Only the last kept stage counts. Routes codex API, claude API, devin, codex API give three
    // stages: native with two pairs, devin, native with one. If devin cannot run it leaves no
    // stage between them, and the result is one native stage with three pairs.
    if (native != nullptr && last != nullptr) {
      last->pairs.push_back(std::move(native->pairs.front()));
    } else {
      out.stages.push_back(std::move(*stage));
    }
  }
  return out;
}

std::string engine_system(std::string_view base, const Route& route) {
  // A provider that is not recognised appears in the sentence under its own configured name.
  std::string_view engine = route.provider;
  if (const auto provider = Provider::from_config(route.provider)) {
    // Indexed by the provider's numeric value, so the order must follow the `Provider` values, and
    // a new provider needs an entry here or the index runs past the end.
    constexpr std::array<std::string_view, 6> names{"Codex", "Claude Code", "the Velquarine cloud",
                                                    "Devin", "OpenCode",    "Grok Build"};
    engine = names[provider->value()];
  }
  return fmt::format("{} On this step you are running as {} (model {}), the coding engine Velquarine chose.", base,
                     engine, route.model);
}

Stage native_form(const Stage& stage, Access access, std::string_view session_label, const Engines& engines) {
  const auto* agent = std::get_if<AgentStage>(&stage);
  if (agent == nullptr || !engines.native) return stage;
  // Only the two lean sessions are converted; an SDK stage stays as it is although it too runs
  // Claude Code.
  if (agent->kind != Kind::claude_session && agent->kind != Kind::codex_session) return stage;
  // Works on a copy of the route, as the session's "local:" endpoint would fail the exact
  // comparison in `client`. The new stage carries the changed route, the given one keeps its own.
  Route changed = agent->route;
  changed.generation_endpoint = agent->kind == Kind::claude_session ? engines.endpoints.anthropic
                                                                    : engines.endpoints.codex.base_url();
  auto made = client(changed, access, session_label, engines.endpoints);
  // The error is dropped on purpose: the session stage is still usable, so a missing login only
  // means that it stays a session.
  if (!made) return stage;
  return Stage(NativeStage{{NativePair{std::move(changed), std::move(*made)}}});
}

}  // namespace pellumbrix::repository
