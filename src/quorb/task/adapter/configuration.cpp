// The adapter configuration records: routes, access levels and the configuration
// with its rules, capabilities and JSON forms.
#include "quorb/task/adapter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "acp_client/grok.h"
#include "acp_client/opencode.h"
#include "platform/digest.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/url.h"
#include "quorb/task/fields.h"
#include "quorb/task/local.h"
#include "quorb/task/zembrel.h"
#include "quorb_delegate/steering.h"

namespace quorb::task::adapter {

namespace record = platform::record;

namespace {

// The texts stand in the order of Access, because to_string indexes by the enumerator's value and
// access_from_json casts the matching index back. Index 1 is "toolchains" and Access::toolchains
// alike, so a new level must go in at the same place in both lists.
constexpr std::array<std::string_view, 3> access_texts = {"boundary", "toolchains", "full"};
constexpr std::array<std::string_view, 4> effort_levels = {"low", "medium", "high", "xhigh"};

Json optional_text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The comparison is exact: "high" passes, while "High" and an empty text do not.
bool effort_level(std::string_view effort) {
  return std::find(effort_levels.begin(), effort_levels.end(), effort) != effort_levels.end();
}

bool effort_fits(const std::optional<std::string>& effort) { return !effort || effort_level(*effort); }

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), text) != options.end();
}

// A route's provider and endpoint form one of the allowed pairs.
bool route_pair_allowed(const Route& route, bool has_container) {
  const std::string& endpoint = route.generation_endpoint;
  if (route.provider == "codex") {
    // Refuses only a local engine combined with a container: "local:quorb-v1" with a container
    // gives false, and without one gives true. An endpoint outside the two names passes here
    // either way; its form is left to endpoint_holds, for the routes that endpoint_checked picks.
    return !is_one_of(endpoint, {"local:quorb-v1", "local:codex-session"}) || !has_container;
  }
  if (route.provider == "claude") {
    return !is_one_of(endpoint, {"local:claude-agent-sdk", "local:claude-code-session", "local:quorb-v1"}) ||
           !has_container;
  }
  // vertex, devin, grok and opencode each have a single endpoint and are refused with a container.
  // The last three also refuse any effort, even one of the four levels.
  if (route.provider == "vertex") return endpoint == "local:quorb-v1" && !has_container;
  if (route.provider == "devin") return !route.effort && endpoint == "local:devin-acp" && !has_container;
  if (route.provider == "grok") {
    // The two model tests run in opposite directions: a grok route passes when parse_model yields
    // no value, an opencode route when Model::parse yields one.
    return !route.effort && endpoint == "local:grok-acp" && !has_container &&
           !acp_client::grok::parse_model(route.model).has_value();
  }
  if (route.provider == "opencode") {
    return !route.effort && endpoint == "local:opencode-acp" && !has_container &&
           acp_client::opencode::Model::parse(route.model).has_value();
  }
  // A provider not named above has no allowed pair. That includes "synthetic", so a synthetic
  // fallback behind another primary fails; routes_hold skips this function when the primary itself
  // is synthetic.
  return false;
}

// Dereferences c.session without a test, so the caller must already know that it is set. The
// engine and fallback rules apply only when the session carries a request; valid_for and the
// strict resume rule apply either way.
Result<void> session_rules_hold(const Configuration& c) {
  const auto& start = *c.session;
  const auto cannot_run = [] {
    return std::unexpected(Error::invalid_command("this session configuration cannot run here"));
  };
  if (start.request) {
    // The engine is derived afresh from the configuration and compared with the one the request
    // names, so a request made for another engine gets its own message.
    const auto backend = local::describe_backend(c.provider, c.model, c.effort, c.generation_endpoint);
    if (backend.adapter != start.request->adapter) {
      return std::unexpected(Error::invalid_command("the selected coding engine changed"));
    }
    // own_rules_hold tests the effort too, but validate calls it after this function. Testing here
    // makes a bad effort on this endpoint show up as a session error.
    if (c.generation_endpoint == "local:claude-agent-sdk" && !effort_fits(c.effort)) return cannot_run();
  }
  const std::optional<std::string_view> effort = c.effort ? std::optional<std::string_view>(*c.effort) : std::nullopt;
  if (!start.valid_for(c.provider, c.model, effort)) return cannot_run();
  if (start.request && !c.fallbacks.empty()) return cannot_run();
  if (start.strict_resume() && c.generation_endpoint != "local:claude-agent-sdk") return cannot_run();
  return {};
}

// One bool covers these rules, so validate has a single general sentence for them. acceptance,
// route and dollar_limit_micros each admit one value here (false, "never" and absent), in step
// with what capabilities lists as unsupported; relaxing one means changing both places.
bool own_rules_hold(const Configuration& c) {
  // vertex counts as known only together with its local endpoint, so a vertex primary with another
  // endpoint already fails here.
  const bool provider_known = is_one_of(c.provider, {"codex", "claude", "devin", "grok", "opencode", "synthetic"}) ||
                              (c.provider == "vertex" && c.generation_endpoint == "local:quorb-v1");
  return c.schema == configuration_schema && provider_known && identifier(c.model, true) &&
         identifier(c.decision_model, true) && effort_fits(c.effort) && !c.acceptance && c.route == "never" &&
         is_one_of(c.knowledge, {"frozen-context", "off"}) && !c.dollar_limit_micros &&
         (!c.zembrel_seat || zembrel::valid_name(*c.zembrel_seat)) &&
         (!c.expected_controller_digest ||
          platform::digest::Sha256::parse(*c.expected_controller_digest, platform::digest::Case::either,
                                          platform::digest::Prefix::required));
}

// The primary's provider sets the mode: under a synthetic primary each route must be synthetic,
// otherwise each must form an allowed pair. The container belongs to the whole configuration, so a
// fallback that cannot run with one fails even if the primary can.
bool routes_hold(const Configuration& c, const std::vector<Route>& routes) {
  const bool synthetic = c.provider == "synthetic";
  const bool has_container = c.container.has_value();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Route& route = routes[i];
    const bool pair_allowed = synthetic ? route.provider == "synthetic" : route_pair_allowed(route, has_container);
    if (!pair_allowed || !identifier(route.model, true) || !effort_fits(route.effort)) return false;
    // Only earlier routes are compared, so the first sees an empty range and no route clashes with
    // itself. Effort and endpoint do not count: the same provider and model at "low" and again at
    // "high" is a repeat.
    const bool repeated = std::any_of(
        routes.begin(), routes.begin() + static_cast<std::ptrdiff_t>(i),
        [&route](const Route& earlier) { return earlier.provider == route.provider && earlier.model == route.model; });
    if (repeated) return false;
  }
  return true;
}

// The primary's provider picks the rule even when the endpoint belongs to a fallback. That holds
// only because routes_hold has already kept synthetic and other providers from mixing, so it must
// run first.
Result<void> endpoint_holds(const Configuration& c, std::string_view endpoint) {
  if (c.provider == "synthetic") {
    if (endpoint != "in-process") {
      return std::unexpected(Error::invalid_command("synthetic fixtures require in-process models"));
    }
    return {};
  }
  auto url = platform::url::parse(endpoint);
  if (!url) return std::unexpected(Error::invalid_command("invalid model endpoint"));
  // A query or fragment is refused like a user name or password, since it can carry a key too. A
  // host that is present but empty counts as missing.
  if (url->scheme != "https" || !url->host || url->host->kind == platform::url::Host::Kind::Empty ||
      !url->username.empty() || !url->password.empty() || url->query || url->fragment) {
    return std::unexpected(Error::invalid_command("model endpoints require HTTPS without credentials"));
  }
  return {};
}

// Picks the routes whose generation endpoint goes to endpoint_holds. The providers skipped by name
// had their one endpoint fixed by route_pair_allowed, and the four local names could not pass as
// HTTPS.
bool endpoint_checked(const Route& route) {
  return !is_one_of(route.provider, {"grok", "opencode", "devin"}) &&
         !is_one_of(route.generation_endpoint,
                    {"local:quorb-v1", "local:codex-session", "local:claude-agent-sdk", "local:claude-code-session"});
}

// A provider not listed falls through to the last text, as codex does; a new one reports a token
// list price until it gets a line here.
std::string_view cost_reporting(std::string_view provider) {
  if (provider == "grok" || provider == "devin") return "provider-reported-tokens";
  if (provider == "claude" || provider == "opencode") return "provider-reported-list-price";
  return "token-list-price";
}

}  // namespace

Json to_json(const Route& route) {
  Json out = Json::object();
  out["provider"] = route.provider;
  out["model"] = route.model;
  out["effort"] = optional_text_json(route.effort);
  out["generation_endpoint"] = route.generation_endpoint;
  return out;
}

Read<Route> route_from_json(const Json& value) {
  Route out;
  auto r = record::read(
      value, {.name = "Route", .positional = false, .deny_unknown = true},
      {record::required("provider", out.provider), record::required("model", out.model),
       record::optional("effort", out.effort), record::required("generation_endpoint", out.generation_endpoint)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::string_view to_string(Access access) { return access_texts[static_cast<std::size_t>(access)]; }

Read<Access> access_from_json(const Json& value) {
  if (!value.is_string()) return std::unexpected(record::invalid_type(value, "an access level"));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < access_texts.size(); ++i) {
    if (access_texts[i] == text) return static_cast<Access>(i);
  }
  return std::unexpected(record::unknown_variant(text, access_texts));
}

// The order decides which sentence a caller sees when several rules fail: a session problem hides
// a wrong schema. Later steps also lean on earlier ones, as the fallback count is bounded before
// the routes are compared pair by pair.
Result<void> Configuration::validate() const {
  const auto unsupported = [] {
    return std::unexpected(Error::invalid_command("unsupported repository adapter configuration"));
  };
  if (session) {
    if (auto r = session_rules_hold(*this); !r) return r;
  }
  if (!own_rules_hold(*this)) return unsupported();
  if (container) {
    if (auto r = container->validate(); !r) return r;
    // Access is about host commands, while container commands see only what create_arguments
    // mounts. With a container only the default level, boundary, is therefore accepted.
    if (access == Access::toolchains) {
      return std::unexpected(Error::invalid_command("this computer's toolchains do not apply to container commands"));
    }
    if (access == Access::full) {
      return std::unexpected(Error::invalid_command("full access does not apply to container commands"));
    }
  }
  if (fallbacks.size() > 4) return std::unexpected(Error::invalid_command("too many fallback routes"));
  const std::vector<Route> all = routes();
  if (!routes_hold(*this, all))
    return std::unexpected(Error::invalid_command("unsupported or repeated fallback route"));
  // Checked whatever the routes are: a run whose engines are all local still needs an HTTPS
  // decision endpoint, or "in-process" when the provider is synthetic.
  if (auto r = endpoint_holds(*this, decision_endpoint); !r) return r;
  for (const Route& route : all) {
    if (!endpoint_checked(route)) continue;
    if (auto r = endpoint_holds(*this, route.generation_endpoint); !r) return r;
  }
  return {};
}

Route Configuration::primary() const { return Route{provider, model, effort, generation_endpoint}; }

std::vector<Route> Configuration::routes() const {
  std::vector<Route> out;
  out.reserve(fallbacks.size() + 1);
  out.push_back(primary());
  out.insert(out.end(), fallbacks.begin(), fallbacks.end());
  return out;
}

bool Configuration::admits_model(std::string_view name) const {
  if (name == model) return true;
  if (std::any_of(fallbacks.begin(), fallbacks.end(), [name](const Route& route) { return route.model == name; })) {
    return true;
  }
  // The session's task model counts only when the session carries a request; without one it is
  // ignored even if set.
  return session && session->request && session->task_model && *session->task_model == name;
}

// Cost reporting and steering follow the primary provider alone; fallbacks affect only
// provider_failover. "knowledge" stays "unsupported" even with a frozen context, which has its own
// boolean entry.
Json Configuration::capabilities() const {
  Json out = Json::object();
  out["commands"] = "native-supervised";
  out["read"] = "native-confined";
  out["cancellation"] = "emulated-host-stop";
  out["atif"] = "native";
  out["process_cleanup"] = "observed";
  out["crash_resume"] = "unsupported";
  out["model_written_acceptance"] = "unsupported";
  out["routing"] = "unsupported";
  out["knowledge"] = "unsupported";
  out["hard_dollar_limit"] = "unsupported";
  out["billing"] = "unknown";
  out["effort_confirmation"] = "not_reported";
  out["cost_reporting"] = cost_reporting(provider);
  out["provider_artifact_attestation"] = "unsupported";
  out["container_adapter"] = container ? "docker-per-command-workspace-persistence" : "not_requested";
  out["provider_failover"] = fallbacks.empty() ? "not_requested" : "on-capacity-refusal";
  out["frozen_knowledge_context"] = knowledge == "frozen-context";
  out["access"] = to_string(access);
  out["steering"] = quorb_delegate::steering::for_agent(provider).to_json();
  return out;
}

Json Configuration::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["provider"] = provider;
  out["model"] = model;
  out["effort"] = optional_text_json(effort);
  out["generation_endpoint"] = generation_endpoint;
  out["decision_endpoint"] = decision_endpoint;
  out["decision_model"] = decision_model;
  if (max_steps) out["max_steps"] = *max_steps;
  out["acceptance"] = acceptance;
  out["route"] = route;
  out["knowledge"] = knowledge;
  out["dollar_limit_micros"] = dollar_limit_micros ? Json(*dollar_limit_micros) : Json(nullptr);
  out["expected_controller_digest"] = optional_text_json(expected_controller_digest);
  if (container) out["container"] = container->to_json();
  if (!fallbacks.empty()) {
    Json list = Json::array();
    // The qualified name is needed because the member to_json hides the free function of the same
    // name inside this class.
    for (const auto& fallback : fallbacks) list.push_back(adapter::to_json(fallback));
    out["fallbacks"] = std::move(list);
  }
  if (access != Access::boundary) out["access"] = to_string(access);
  if (zembrel_seat) out["zembrel_seat"] = *zembrel_seat;
  if (session) out["session"] = session->to_json();
  return out;
}

std::string Configuration::compact() const { return platform::json::compact(to_json()); }
std::string Configuration::pretty() const { return platform::json::pretty(to_json()); }

// Reads the shape only and does not call validate, so a wrong schema text or a fifth fallback is
// still accepted here. A failed read discards the partly filled value.
Read<Configuration> Configuration::from_json(const Json& value) {
  Configuration out;
  auto session_reader = [](const Json& v) -> Read<route_contract::session::control::Start> {
    return route_contract::session::control::Start::from_json(v);
  };
  auto r = record::read(
      value, {.name = "Configuration", .positional = false, .deny_unknown = true},
      {record::required("schema", out.schema), record::required("provider", out.provider),
       record::required("model", out.model), record::optional("effort", out.effort),
       record::required("generation_endpoint", out.generation_endpoint),
       record::required("decision_endpoint", out.decision_endpoint),
       record::required("decision_model", out.decision_model), record::optional("max_steps", out.max_steps),
       record::required("acceptance", out.acceptance), record::required("route", out.route),
       record::required("knowledge", out.knowledge), record::optional("dollar_limit_micros", out.dollar_limit_micros),
       record::optional("expected_controller_digest", out.expected_controller_digest),
       record::optional("container", out.container, container::Profile::from_json),
       record::defaulted("fallbacks", out.fallbacks,
                         [](const Json& v) { return record::list<Route>(v, route_from_json); }),
       record::defaulted("access", out.access, access_from_json), record::optional("zembrel_seat", out.zembrel_seat),
       record::optional("session", out.session, session_reader)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace quorb::task::adapter
