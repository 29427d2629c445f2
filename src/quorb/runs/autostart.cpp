/*
 * Turns route text into routes, holds routes and policies to their rules, picks which route
 * starts, and hands a checked grant to a launcher. A route passes through three stages:
 * parse_route builds it, Policy::choose orders it among the others, and Policy::configuration
 * resolves its effort and endpoint. Policy::launch_session then wraps that configuration in a
 * grant file and starts the engine on it. The engine's model has to equal the first listed route's
 * model, so code that reorders or filters routes sets both. Access decides whether a route may run
 * on a local session or goes to its provider's address.
 */
#include "quorb/runs/autostart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "acp_client/grok.h"
#include "acp_client/opencode.h"
#include "codex_transport/codex.h"
#include "pellumbrix_loop/failover.h"
#include "pellumbrix_loop/usage.h"
#include "quorb/task/owner/grant.h"

namespace quorb::task::autostart {

namespace {

// The one table of allowed engine and provider pairs, shared by parse_route and Policy::validate.
// Devin, opencode and grok fit no engine, and vertex fits quorb alone. A new engine needs a case
// here, or it is refused for every provider.
bool engine_fits_provider(RouteEngine engine, Provider provider) {
  switch (engine) {
    case RouteEngine::session:
    case RouteEngine::loop: return provider == Provider::codex || provider == Provider::claude;
    case RouteEngine::sdk: return provider == Provider::claude;
    case RouteEngine::quorb:
      return provider == Provider::codex || provider == Provider::claude || provider == Provider::vertex;
  }
  return false;
}

// Words the refusal for a pair that engine_fits_provider has already turned down; it does not test
// the pair itself.
std::string route_engine_pairing_refusal(std::string_view text, RouteEngine engine, Provider provider) {
  if (engine == RouteEngine::sdk && provider == Provider::codex)
    return fmt::format("usage: `{}`: only claude routes run on the Agent SDK", text);
  return fmt::format("usage: `{}`: only claude and codex routes name an engine; {} runs its own agent", text,
                     provider.name());
}

// The route's own effort wins over the policy's: with a policy effort of "low", a codex route
// without one runs at "low" and one set to "high" stays at "high". The agents reached over ACP get
// none, even when the route or the policy carries one.
std::optional<std::string> route_effort(const Route& route, const Policy& policy) {
  switch (route.provider.value()) {
    case Provider::codex:
    case Provider::claude:
    case Provider::vertex: return route.effort ? route.effort : policy.engine.effort;
    default: return std::nullopt;
  }
}

// Resolves where a route generates, as a "local:" name or a network address. The order is the
// route's own engine, then the policy's setting for that provider, then the provider's default.
// The first two count only under full access; with less, a claude route gets the Anthropic address
// even when the policy's claude setting is session.
std::string route_endpoint(const Route& route, const Policy& policy, const Endpoints& endpoints) {
  const bool full = policy.engine.access == Access::full;
  const bool codex = route.provider == Provider::codex;
  const bool claude = route.provider == Provider::claude;
  if (full && route.engine) {
    switch (*route.engine) {
      case RouteEngine::sdk: return "local:claude-agent-sdk";
      case RouteEngine::quorb: return "local:quorb-v1";
      case RouteEngine::session:
        if (codex) return "local:codex-session";
        if (claude) return "local:claude-code-session";
        break;
      // The step loop has no local name, so it leaves the switch and takes the provider's address
      // below. Because the route names an engine, the policy's session setting is skipped as well.
      case RouteEngine::loop: break;
    }
  }
  if (full && !route.engine) {
    if (codex && policy.engine.codex == CodexRuns::session) return "local:codex-session";
    if (claude && policy.engine.claude == ClaudeRuns::session) return "local:claude-code-session";
  }
  switch (route.provider.value()) {
    case Provider::codex: return endpoints.codex;
    case Provider::claude: return endpoints.anthropic;
    case Provider::vertex: return endpoints.vertex_relay;
    case Provider::devin: return "local:devin-acp";
    case Provider::opencode: return "local:opencode-acp";
    case Provider::grok: return "local:grok-acp";
  }
  return {};
}

}  // namespace

Endpoints Endpoints::defaults() {
  Endpoints out;
  out.decision = std::string(maker_decision_service);
  out.codex = std::string(codex_transport::codex::default_base_url);
  out.anthropic = std::string(anthropic_api_base);
  // The variable's text is copied into a string at once, because the pointer from getenv can be
  // invalidated by a later change to the environment. Policy::configuration uses this function as
  // its default argument, so each such call reads the variable again.
  const char* relay = std::getenv("VELQUARINE_ORWICK_RELAY");
  out.vertex_relay = relay != nullptr && *relay != '\0' ? std::string(relay) : std::string(maker_relay);
  return out;
}

std::string_view to_string(RouteEngine engine) {
  switch (engine) {
    case RouteEngine::session: return "session";
    case RouteEngine::loop: return "loop";
    case RouteEngine::sdk: return "sdk";
    case RouteEngine::quorb: return "quorb";
  }
  return "";
}

std::string_view debug_name(RouteEngine engine) {
  switch (engine) {
    case RouteEngine::session: return "Session";
    case RouteEngine::loop: return "Loop";
    case RouteEngine::sdk: return "Sdk";
    case RouteEngine::quorb: return "Quorb";
  }
  return "";
}

// Compares against to_string so that reading and writing share one spelling. An engine missing
// from this list would print but could not be read back. An empty name matches nothing.
std::optional<RouteEngine> route_engine_from(std::string_view name) {
  for (RouteEngine engine : {RouteEngine::session, RouteEngine::loop, RouteEngine::sdk, RouteEngine::quorb})
    if (to_string(engine) == name) return engine;
  return std::nullopt;
}

std::string_view to_string(ClaudeRuns runs) { return runs == ClaudeRuns::session ? "session" : "loop"; }
std::string_view to_string(CodexRuns runs) { return runs == CodexRuns::session ? "session" : "loop"; }

// The text has the shape parse_route reads, so a displayed route can be typed back in; just its
// effort is lost.
std::string Route::display() const {
  if (engine) return fmt::format("{}/{}:{}", provider.name(), to_string(*engine), model);
  return fmt::format("{}:{}", provider.name(), model);
}

// Refuses engines that the route itself names. A route with no engine passes under any access,
// because route_endpoint sends it to its provider's address when access is not full.
std::optional<std::string> Route::refusal(Access access) const {
  if (access == Access::full) return std::nullopt;
  if (engine == RouteEngine::session || engine == RouteEngine::sdk) {
    // The last case can say Codex because engine_fits_provider admits session for claude and codex
    // alone.
    std::string_view what = engine == RouteEngine::sdk     ? "a Claude Agent SDK session"
                            : provider == Provider::claude ? "a Claude Code session"
                                                           : "a Codex CLI session";
    // The advice is a copy of the route with its engine swapped, so it keeps the model: a refused
    // "claude/sdk:m" is told to use "claude/loop:m".
    Route instead = *this;
    instead.engine = RouteEngine::loop;
    return fmt::format(
        "route {} runs {}, which only full access admits, and the auto-start policy's access is {}; use {}, or "
        "turn auto-start on with --full-access",
        display(), what, adapter::to_string(access), instead.display());
  }
  // No other route is suggested here, since vertex fits no engine but quorb.
  if (provider == Provider::vertex && engine == RouteEngine::quorb)
    return fmt::format(
        "route {} runs Quorb V1 on the Velquarine Gateway, which only full access admits, and the auto-start "
        "policy's access is {}; turn auto-start on with --full-access",
        display(), adapter::to_string(access));
  return std::nullopt;
}

std::expected<Route, std::string> parse_route(std::string_view text) {
  // The first colon splits the text, so the model may hold more of them: "opencode:a/b:c" gives
  // the provider opencode and the model "a/b:c".
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(fmt::format("usage: --route takes PROVIDER[/ENGINE]:MODEL, not `{}`", text));
  std::string_view head = text.substr(0, colon);
  std::string_view model = text.substr(colon + 1);
  std::optional<RouteEngine> engine;
  std::string_view provider_name = head;
  // The slash is looked for in the head alone, which leaves slashes in the model untouched.
  // Everything after the first slash is the engine name, so "codex/:m" and "codex/loop/x:m" are
  // both refused.
  if (const std::size_t slash = head.find('/'); slash != std::string_view::npos) {
    provider_name = head.substr(0, slash);
    engine = route_engine_from(head.substr(slash + 1));
    if (!engine)
      return std::unexpected(fmt::format("usage: the engine in `{}` is not session or loop or sdk or quorb", text));
  }
  std::optional<Provider> provider = Provider::from_config(provider_name);
  if (!provider)
    return std::unexpected(
        fmt::format("usage: the provider in `{}` is not codex, claude, devin, opencode, or grok", text));
  // The comparison is with an optional, so vertex with no engine is refused along with vertex on a
  // wrong one; "vertex/quorb:m" passes.
  if (*provider == Provider::vertex && engine != RouteEngine::quorb)
    return std::unexpected(fmt::format(
        "usage: `{}`: repository runs don't generate through vertex; use codex, claude, devin, opencode, or grok",
        text));
  if (model.empty()) return std::unexpected(fmt::format("usage: `{}` names no model", text));
  if (*provider == Provider::grok) {
    if (auto bad = acp_client::grok::parse_model(model))
      return std::unexpected(fmt::format("usage: `{}`: {}", text, *bad));
  }
  if (*provider == Provider::opencode) {
    auto parsed = acp_client::opencode::Model::parse(model);
    if (!parsed)
      return std::unexpected(
          fmt::format("usage: `{}`: an opencode route names OpenCode's PROVIDER/MODEL: {}", text, parsed.error()));
  }
  if (engine && !engine_fits_provider(*engine, *provider))
    return std::unexpected(route_engine_pairing_refusal(text, *engine, *provider));
  // Effort stays unset because the text form has no place for it; route_effort then falls back to
  // the policy's.
  return Route{*provider, std::string(model), std::nullopt, engine};
}

Json to_json(const Route& route) {
  Json out = Json::object();
  out["provider"] = std::string(route.provider.name());
  out["model"] = route.model;
  if (route.effort) out["effort"] = *route.effort;
  if (route.engine) out["engine"] = std::string(to_string(*route.engine));
  return out;
}

// Never returns an empty list, which choose and validate rely on when they take the first route.
std::vector<Route> Policy::routes() const {
  if (!engine.routes.empty()) return engine.routes;
  return {Route{Provider::codex, engine.model, std::nullopt, std::nullopt}};
}

// Reports the first rule that fails, so the order decides which message the person sees. Engine
// fit is tested before access, so that a refusal's wording and its suggested route describe a pair
// that can exist.
std::expected<void, runs::Error> Policy::validate() const {
  using runs::Error;
  if (schema != policy_schema)
    return std::unexpected(Error::invalid("the auto-start policy has an unsupported schema"));
  if (workspaces.empty() || std::ranges::any_of(workspaces, [](const std::string& w) { return w.empty(); }))
    return std::unexpected(Error::invalid("the policy needs at least one workspace label"));
  if (max_running < 1 || max_running > max_running_limit)
    return std::unexpected(Error::invalid(fmt::format("max_running is 1 to {}", max_running_limit)));
  if (engine.routes.size() > max_routes)
    return std::unexpected(Error::invalid(fmt::format("a policy admits at most {} routes", max_routes)));
  // With no routes listed, the engine's model is the model of the single default route, so there
  // is nothing to compare.
  if (!engine.routes.empty() && engine.routes.front().model != engine.model)
    return std::unexpected(Error::invalid("the first route's model must be the engine's model"));
  if (engine.usage_probe && (engine.usage_probe->threshold_percent < 1 || engine.usage_probe->threshold_percent > 100))
    return std::unexpected(Error::invalid("the usage threshold is 1 to 100 percent"));
  if (engine.adapter != engine_adapter)
    return std::unexpected(Error::invalid(fmt::format("the only engine adapter is {}", engine_adapter)));
  for (const Route& route : engine.routes)
    if (route.engine && !engine_fits_provider(*route.engine, route.provider))
      return std::unexpected(Error::invalid(
          fmt::format("route {} names an engine, which only claude and codex routes do", route.display())));
  for (const Route& route : engine.routes)
    if (auto refused = route.refusal(engine.access)) return std::unexpected(Error::invalid(std::move(*refused)));
  if (!engine.controller.is_absolute()) return std::unexpected(Error::invalid("the controller path must be absolute"));
  // Applies the adapter configuration's own rules to the routes in listed order. The endpoints are
  // the defaults, so the relay variable in the environment takes part in this check.
  if (auto valid = configuration(routes()).validate(); !valid)
    return std::unexpected(Error::invalid(valid.error().message()));
  if (engine.memory_bytes < min_memory_bytes || engine.memory_bytes > max_memory_bytes)
    return std::unexpected(Error::invalid("memory_bytes is 64 MiB to 8 GiB"));
  return {};
}

// Filters the listed routes and moves the engine's model along with the new first route. It looks
// at the list itself and not at routes(), so a policy that lists none gives nothing, for codex
// too.
std::optional<Policy> Policy::only(Provider provider) const {
  std::vector<Route> kept;
  for (const Route& route : engine.routes)
    if (route.provider == provider) kept.push_back(route);
  if (kept.empty()) return std::nullopt;
  Policy out = *this;
  out.engine.model = kept.front().model;
  out.engine.routes = std::move(kept);
  return out;
}

// Moves one provider's routes to the front and keeps the order within both groups: codex:a,
// claude:b, codex:c preferring claude becomes claude:b, codex:a, codex:c. Gives nothing when the
// provider has no listed route.
std::optional<Policy> Policy::preferring(Provider provider) const {
  std::vector<Route> mine;
  std::vector<Route> others;
  for (const Route& route : engine.routes) (route.provider == provider ? mine : others).push_back(route);
  if (mine.empty()) return std::nullopt;
  Policy out = *this;
  out.engine.model = mine.front().model;
  mine.insert(mine.end(), others.begin(), others.end());
  out.engine.routes = std::move(mine);
  return out;
}

// Narrows in three steps: drop unconnected providers, find those with capacity now, then pass over
// those near their usage limit. The first two can end the choice with Unconnected or Wait; the
// third only changes which route goes first.
Choice Policy::choose(const pellumbrix_loop::capacity::Book& capacity, const pellumbrix_loop::usage::Book& usage,
                      const ConnectionTest& connected, std::uint64_t now) const {
  std::vector<Route> remaining = routes();
  // A single route skips the connection test, as there is nothing to choose between, so
  // Unconnected cannot be the answer for it.
  if (remaining.size() > 1) {
    std::vector<std::pair<Provider, std::optional<std::string>>> tested;  // none: connected
    std::vector<std::string> notes;
    std::vector<Route> kept;
    for (const Route& route : remaining) {
      // Each provider is tested once and the answer reused for its other routes, so a policy with
      // three codex routes calls the test one time for codex.
      auto known = std::ranges::find_if(tested, [&](const auto& entry) { return entry.first == route.provider; });
      if (known == tested.end()) {
        auto connection = connected(route.provider);
        std::optional<std::string> reason;
        if (const auto* missing = std::get_if<pellumbrix_loop::capacity::Missing>(&connection))
          reason = missing->remedy;
        tested.emplace_back(route.provider, reason);
        // Taken again after the insert, because the vector may have moved its entries and the old
        // iterator would be stale.
        known = tested.end() - 1;
      }
      if (known->second) {
        notes.push_back(fmt::format("{}: {}", route.provider.name(), *known->second));
      } else {
        kept.push_back(route);
      }
    }
    if (kept.empty()) {
      std::vector<std::string> merged;
      // Only neighbouring repeats are merged: two codex notes in a row become one, while codex,
      // claude, codex stays three.
      for (std::string& note : notes)
        if (merged.empty() || merged.back() != note) merged.push_back(std::move(note));
      return Unconnected{fmt::format("no admitted provider is connected ({})", fmt::join(merged, "; "))};
    }
    remaining = std::move(kept);
  }
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < remaining.size(); ++i)
    if (capacity.has_capacity(remaining[i].provider, now)) candidates.push_back(i);
  if (candidates.empty()) {
    // Each provider is listed once, since capacity is kept per provider and not per route.
    std::vector<Provider> providers;
    for (const Route& route : remaining)
      if (std::ranges::find(providers, route.provider) == providers.end()) providers.push_back(route.provider);
    return Wait{capacity.earliest_reset(providers, now)};
  }
  // The first route with capacity is the default and stays chosen when each candidate is near its
  // limit: the probe can prefer another route but never stops a start.
  std::size_t chosen = candidates.front();
  if (engine.usage_probe) {
    for (std::size_t i : candidates) {
      if (!usage.near_limit(remaining[i].provider, engine.usage_probe->threshold_percent, now)) {
        chosen = i;
        break;
      }
    }
  }
  // Rotating brings the chosen route to the front without disturbing the others: a, b, c with
  // index 2 chosen becomes c, a, b. Routes that have no capacity now stay in the list as
  // fallbacks.
  std::rotate(remaining.begin(), remaining.begin() + static_cast<std::ptrdiff_t>(chosen),
              remaining.begin() + static_cast<std::ptrdiff_t>(chosen) + 1);
  return Routes{std::move(remaining)};
}

adapter::Configuration Policy::configuration(const std::vector<Route>& chosen, const Endpoints& endpoints) const {
  adapter::Configuration out;
  out.schema = std::string(adapter::configuration_schema);
  // An empty choice gives a configuration with its schema and no provider, so callers that mean to
  // run one have to refuse an empty list first, as launch_session does.
  if (chosen.empty()) return out;
  const Route& first = chosen.front();
  out.provider = std::string(first.provider.name());
  out.model = first.model;
  out.effort = route_effort(first, *this);
  out.generation_endpoint = route_endpoint(first, *this, endpoints);
  out.decision_endpoint = engine.decision_endpoint;
  out.decision_model = engine.decision_model;
  out.acceptance = false;
  out.route = "never";
  out.knowledge = "off";
  // No dollar limit: the configuration's own rules admit none on a repository run.
  out.dollar_limit_micros = std::nullopt;
  // Each fallback gets its own effort and endpoint, so a change of provider in mid-run does not
  // carry over the first route's settings.
  for (std::size_t i = 1; i < chosen.size(); ++i)
    out.fallbacks.push_back(adapter::Route{std::string(chosen[i].provider.name()), chosen[i].model,
                                           route_effort(chosen[i], *this),
                                           route_endpoint(chosen[i], *this, endpoints)});
  out.access = engine.access;
  return out;
}

// An unset effort is written as null, while unset limits and an empty route list are left out.
// Access, claude and codex appear only when they differ from the defaults in Engine, so changing
// one of those defaults changes what an absent key means in policies already written.
Json Policy::to_json() const {
  Json e = Json::object();
  e["adapter"] = engine.adapter;
  e["controller"] = engine.controller.string();
  e["model"] = engine.model;
  e["effort"] = engine.effort ? Json(*engine.effort) : Json(nullptr);
  if (engine.max_steps) e["max_steps"] = *engine.max_steps;
  if (engine.wall_seconds) e["wall_seconds"] = *engine.wall_seconds;
  e["memory_bytes"] = engine.memory_bytes;
  e["write_workspace"] = engine.write_workspace;
  e["decision_endpoint"] = engine.decision_endpoint;
  e["decision_model"] = engine.decision_model;
  if (!engine.routes.empty()) {
    Json list = Json::array();
    // The namespace is needed because the member to_json hides the free function inside this
    // class.
    for (const Route& route : engine.routes) list.push_back(autostart::to_json(route));
    e["routes"] = std::move(list);
  }
  if (engine.usage_probe) e["usage_probe"] = Json{{"threshold_percent", engine.usage_probe->threshold_percent}};
  if (engine.access != Access::boundary) e["access"] = std::string(adapter::to_string(engine.access));
  if (engine.claude == ClaudeRuns::loop) e["claude"] = "loop";
  if (engine.codex == CodexRuns::session) e["codex"] = "session";
  Json out = Json::object();
  out["schema"] = schema;
  out["enabled"] = enabled;
  out["workspaces"] = workspaces;
  out["max_running"] = max_running;
  out["engine"] = std::move(e);
  out["changed_at"] = changed_at;
  return out;
}

// Task and revision together name the file, so a second launch at the same revision goes to the
// same path.
std::string grant_file_name(std::string_view task_id, std::uint64_t revision) {
  return fmt::format("{}-{}.grant.json", task_id, revision);
}

// Builds the grant in memory, checks it, writes it and only then launches. A failure in building
// or checking leaves no grant file behind, though the local checks may already have written
// theirs.
std::expected<Detached, runs::Error> Policy::launch_session(
    const std::filesystem::path& grants, const std::filesystem::path& store, const std::vector<Route>& chosen,
    std::string_view task_id, std::string_view intent_digest, std::uint64_t revision,
    const std::optional<route_contract::session::control::Start>& start, const Launch& launcher,
    const LocalRequirements& local_requirements) const {
  using runs::Error;
  if (chosen.empty()) return std::unexpected(Error::unavailable("no route to start on"));
  // Tested again here because the chosen routes come from the caller and need not be the ones
  // validate saw.
  for (const Route& route : chosen)
    if (auto refused = route.refusal(engine.access)) return std::unexpected(Error::invalid(std::move(*refused)));
  adapter::Configuration configured = configuration(chosen);
  configured.session = start;

  std::error_code ec;
  // The path is resolved through symbolic links so that the grant names the real program. The
  // second call resets the error code, so the test after it sees the outcome of the last shell
  // tried.
  std::filesystem::path shell = std::filesystem::canonical("/bin/bash", ec);
  if (ec) shell = std::filesystem::canonical("/bin/sh", ec);
  if (ec) return std::unexpected(Error::unavailable("no system shell at /bin/bash or /bin/sh"));

  std::optional<checks::Requirements> requirements;
  // The checks go with a writable workspace; a run that cannot write gets a grant without
  // requirements.
  if (engine.write_workspace) {
    if (!local_requirements)
      return std::unexpected(Error::unavailable("the local checks are not available in this build"));
    auto built = local_requirements(grants, task_id, revision);
    if (!built) return std::unexpected(Error::of_failure(built.error()));
    requirements = std::move(*built);
  }

  owner::Grant grant;
  grant.schema = std::string(owner::grant_schema);
  grant.task_id = std::string(task_id);
  grant.intent_digest = std::string(intent_digest);
  grant.expected_revision = revision;
  auto program = PathText::from(shell);
  if (!program) return std::unexpected(Error::invalid(program.error().message()));
  grant.program = std::move(*program);
  grant.write_workspace = engine.write_workspace;
  grant.stream_bytes = 65'536;
  grant.memory_bytes = engine.memory_bytes;
  grant.requirements = std::move(requirements);
  grant.adapter_configuration = std::move(configured);

  std::string bytes;
  // Serializing can throw, for example on text that is not valid UTF-8, and callers expect a
  // returned error instead.
  try {
    bytes = grant.pretty();
  } catch (const std::exception& failure) {
    return std::unexpected(Error::invalid(std::string(failure.what())));
  }
  // Reads back the exact bytes about to be written, so a grant that does not parse is refused here
  // with its reason and not after the engine has started.
  if (auto parsed = owner::Grant::parse(bytes); !parsed)
    return std::unexpected(Error::invalid(fmt::format("the grant is invalid: {}", parsed.error().message())));
  const std::filesystem::path path = grants / grant_file_name(task_id, revision);
  // The launcher receives just the path, so the file has to be complete on disk before the launch.
  if (auto written = write_private(path, bytes); !written) return std::unexpected(std::move(written.error()));
  return launcher.launch(*this, path, store);
}

std::uint64_t unix_now() { return pellumbrix_loop::failover::unix_now(); }

}  // namespace quorb::task::autostart
