// The route forecast of a coding turn, its choice, and the turn's launch.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "pellumbrix_loop/account.h"
#include "pellumbrix_loop/usage.h"
#include "quorb/runs/runner.h"
#include "quorb/task/local.h"

namespace quorb::task::local {

namespace {

namespace events = velquarine_chat::quorb_events;

// Turns the fullest window into a whole percent: 0.876 gives 88 and 1.3 gives 100. A reading with
// no window counts as fully used.
std::uint8_t turn_used_percent(const pellumbrix_loop::usage::Reading& reading) {
  const auto* window = reading.fullest();
  if (window == nullptr) return 100;
  const double percent = std::round(window->used_fraction * 100.0);
  // The clamp precedes the cast because converting a double outside the range of uint8_t is
  // undefined.
  return static_cast<std::uint8_t>(std::clamp(percent, 0.0, 100.0));
}

std::vector<std::string> turn_provider_names(const autostart::Policy& policy) {
  std::vector<std::string> out;
  for (Provider provider : names(policy)) out.emplace_back(provider.name());
  return out;
}

bool turn_connected(const Local& runner, Provider provider) {
  return std::holds_alternative<pellumbrix_loop::capacity::Connected>(runner.probe(provider));
}

}  // namespace

// Gives the words choose_asking puts in parentheses after "Log in", so they must read as an
// instruction inside a sentence.
std::string_view login_hint(Provider provider) {
  switch (provider.value()) {
    case Provider::codex: return "run `codex login`";
    case Provider::claude: return "run `claude` and log in";
    case Provider::vertex: return "log in to it";
    case Provider::devin: return "run `devin auth login`";
    case Provider::opencode: return "install `opencode` and run `opencode auth login`";
    case Provider::grok: return "run `grok` and log in, or set XAI_API_KEY";
  }
  return "";
}

// Predicts which routes a turn would start on and why providers ahead of them were passed over.
// The result carries routes just when a route was chosen; for a missing login or no capacity it
// holds the runner alone, which choose_asking turns into an error.
Forecast Local::forecast(const autostart::Policy& policy, Routing routing, std::optional<Provider> provider) const {
  // One reading of the time serves the choice and the reasons below, so a refusal cannot expire
  // between the two.
  const std::uint64_t now = clock ? clock() : autostart::unix_now();
  pellumbrix_loop::capacity::LoginLookup lookup = identify;
  const auto capacity = pellumbrix_loop::capacity::Book::load_with(store, lookup);
  const auto usage = pellumbrix_loop::usage::Book::load_with(store, lookup);
  const auto not_signed_in = [&] {
    return Forecast{Runner{Runner::NotSignedIn{turn_provider_names(policy)}}, std::nullopt};
  };
  const auto routes = policy.routes();
  // A sole route without a login is answered before choose() runs, so the result names the login
  // and not a capacity wait.
  if (routes.size() == 1 && !turn_connected(*this, routes.front().provider)) return not_signed_in();
  auto choice = policy.choose(capacity, usage, probe, now);
  if (const auto* wait = std::get_if<autostart::Wait>(&choice))
    return Forecast{Runner{Runner::NoCapacity{wait->until}}, std::nullopt};
  if (std::holds_alternative<autostart::Unconnected>(choice)) return not_signed_in();
  auto chosen = std::get<autostart::Routes>(std::move(choice)).routes;

  std::vector<events::Passed> passed;
  // Keeps one entry per provider, and the first reason added stands. Two routes of the same
  // provider therefore give one entry.
  auto add = [&](Provider who, events::PassedOver why) {
    if (std::ranges::any_of(passed, [&](const events::Passed& p) { return p.provider == who.name(); })) return;
    passed.push_back(events::Passed{std::string(who.name()), std::move(why)});
  };
  // Added before the loop so that, for the requested provider, "not allowed" wins over a reason
  // the loop might find.
  if (routing == Routing::unmet && provider) add(*provider, events::PassedOver{events::PassedOver::NotAllowed{}});
  const Provider first = chosen.front().provider;
  for (const auto& route : routes) {
    // Stops at the chosen provider. With routes codex, grok, claude and claude chosen, codex and
    // grok are examined and whatever follows claude is not.
    if (route.provider == first) break;
    // The tests run from the hardest obstacle to the mildest: no login, then a refusal still in
    // force, then usage near the limit. A provider that fits none of them leaves no entry.
    if (!turn_connected(*this, route.provider)) {
      add(route.provider, events::PassedOver{events::PassedOver::NotSignedIn{}});
    } else if (const auto* refusal = capacity.blocking(route.provider, now)) {
      const std::string kind = refusal->kind == pellumbrix_loop::capacity::Kind::rate_limit ? "rate_limit"
                                                                                            : "usage_limit";
      add(route.provider, events::PassedOver{events::PassedOver::Refused{kind, refusal->until}});
    } else if (policy.engine.usage_probe) {
      const auto* reading = usage.reading(route.provider, now);
      // The reading is tested for null first because the percent shown is taken from it.
      if (reading != nullptr && usage.near_limit(route.provider, policy.engine.usage_probe->threshold_percent, now))
        add(route.provider, events::PassedOver{events::PassedOver::NearLimit{turn_used_percent(*reading)}});
    }
  }
  Runner::Runs runs;
  runs.provider = std::string(first.name());
  runs.model = chosen.front().model;
  runs.passed = std::move(passed);
  if (routing != Routing::none && provider) runs.requested = std::string(provider->name());
  return Forecast{Runner{std::move(runs)}, std::move(chosen)};
}

// Runs the forecast and turns the two outcomes without routes into messages: no capacity gives the
// time until which to wait, and a missing login names the agents to sign in to.
std::expected<Chosen, runs::Error> Local::choose_asking(const autostart::Policy& policy, Routing routing,
                                                        std::optional<Provider> provider) const {
  Forecast forecast = this->forecast(policy, routing, provider);
  if (forecast.routes) return Chosen{std::move(*forecast.routes), std::move(forecast.runner)};
  if (const auto* none = std::get_if<Runner::NoCapacity>(&forecast.runner.value))
    return std::unexpected(runs::Error::unavailable(events::unavailable(none->until)));
  const auto providers = names(policy);
  if (providers.size() == 1)
    return std::unexpected(runs::Error::unavailable(fmt::format(
        "{} is not logged in on this computer, and every other coding agent is turned off in your settings. Log in "
        "({}) or turn another agent back on (take it out of `quorb.disabled` in {}).",
        display_name(providers.front()), login_hint(providers.front()), settings::path().string())));
  return std::unexpected(runs::Error::unavailable(events::not_signed_in(turn_provider_names(policy))));
}

// Lists the routes behind the first, leaving out providers passed over for a reason that stops
// them from running. With claude first, codex not signed in and grok near its limit, the list
// holds grok but not codex. A runner that is not Runs hides nothing.
std::vector<std::string> shown_fallbacks(const std::vector<autostart::Route>& routes, const Runner& runner) {
  std::vector<std::string> out;
  const auto* runs = std::get_if<Runner::Runs>(&runner.value);
  // Starts at 1 because route 0 is the one the turn starts on.
  for (std::size_t i = 1; i < routes.size(); ++i) {
    const bool hidden = runs != nullptr && std::ranges::any_of(runs->passed, [&](const events::Passed& p) {
                          return p.provider == routes[i].provider.name() &&
                                 p.why.kind() != events::PassedOver::Kind::NearLimit;
                        });
    if (!hidden) out.push_back(routes[i].display());
  }
  return out;
}

// Describes the turn for its record: what was asked for, what it resolved to and the alternatives.
// The configuration must have at least one route, because the first alternative becomes the
// resolved one.
route_contract::session::Descriptor session_descriptor(
    const Record& record, std::uint64_t turn, const adapter::Configuration& configuration,
    const std::optional<route_contract::session::control::Start>& start) {
  route_contract::session::Descriptor out;
  out.schema = "velquarine.quorb.session.v1";
  out.task = record.task;
  out.turn = turn;
  out.owner = "local";
  out.checkout = record.worktree;
  // A selection made for this start outranks the provider stored with the task. With neither,
  // `requested` stays unset.
  if (start && start->request) {
    out.requested = start->request->selection;
  } else if (record.requested) {
    out.requested = route_contract::session::Selection{*record.requested, "", std::nullopt};
  }
  for (const auto& route : configuration.routes())
    out.alternatives.push_back(describe_backend(route.provider, route.model, route.effort, route.generation_endpoint));
  out.resolved = out.alternatives.front();
  if (start && start->request) out.start = start->request->mode;
  out.controls = route_contract::session::Controls{true, true, true, true, true};
  return out;
}

// Records the turn and then starts it. The routes must be in order of preference, since the first
// gives the provider and model written to the record. `record` is changed in place, while `task`
// is a copy.
std::expected<void, runs::Error> Local::launch(
    const autostart::Policy& policy, const std::vector<autostart::Route>& routes, const Runner& runner, Task task,
    Record& record, const std::optional<route_contract::session::control::Start>& start) const {
  // This guard must stay ahead of the calls to routes.front() below, which are undefined on an
  // empty vector.
  if (routes.empty()) return std::unexpected(runs::Error::unavailable("Quorb could not start: no route to start on"));
  if (start && start->request && start->request->adapter == "claude-sdk") {
    // The login is read again and compared with the one the choice was made under, so a session is
    // not started under another account after the person switched.
    const auto current = pellumbrix_loop::account::current(store, routes.front().provider, identify);
    if (start->account != current)
      return std::unexpected(runs::Error::stale("Your coding login changed. Choose the model again."));
  }
  if (start && start->task_model) task.intent.configuration.model = *start->task_model;
  // The task's current run is not among the earlier ones, so two earlier turns make this turn 3.
  const std::uint64_t turn = task.earlier.size() + 1;
  const adapter::Configuration configured = policy.configuration(routes);

  TurnStart started;
  started.session = session_descriptor(record, turn, configured, start);
  started.turn = turn;
  started.revision = task.revision;
  started.provider = std::string(routes.front().provider.name());
  started.model = routes.front().model;
  started.reason = runner.started("is logged in and has capacity.");
  started.fallbacks = shown_fallbacks(routes, runner);
  started.at = clock ? clock() : autostart::unix_now();
  started.runner = runner;
  record.turns.push_back(std::move(started));
  // Saved before the launch, so a started turn is already on disk, and a failed save starts
  // nothing. If the launch itself fails, the entry stays in the record.
  if (auto saved = save(store, record); !saved) return std::unexpected(std::move(saved.error()));

  // Passes the digest and revision of the task as given, together with the same routes the record
  // describes, so what is launched and what was recorded agree.
  auto launched = policy.launch_session(store / "local" / "grants", store, routes, task.task_id, task.intent_digest,
                                        task.revision, start, *launcher, local_requirements);
  if (!launched) return std::unexpected(launched.error().after("Quorb could not start: "));
  return {};
}

}  // namespace quorb::task::local
