// The delegate recipe's preparation and its record.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "pellumbrix/repository/host.h"
#include "pellumbrix/repository/recipe.h"
#include "pellumbrix/repository/watch.h"
#include "route_contract/recipe.h"

namespace pellumbrix::repository {

// Ignores the scripts it is given. The recipe runs its checks from Recipe::tests, so they don't
// depend on what a host does with this call.
void Host::freeze_checks(std::vector<std::string>) {}

}  // namespace pellumbrix::repository

namespace pellumbrix::repository::recipe {

namespace {

constexpr std::string_view kRecipeVersion = "delegate-recipe-v1";
constexpr auto kAheadWait = std::chrono::seconds(5);
constexpr std::size_t kFreezingOutputTail = 2'000;

Json freezing_record(const pellumbrix_loop::state::CommandResult& result, bool frozen) {
  Json out = Json::object();
  out["command"] = result.command;
  out["exit"] = result.exit ? Json(*result.exit) : Json();
  out["timed_out"] = result.timed_out;
  out["seconds"] = std::isfinite(result.seconds) ? Json(result.seconds) : Json();
  out["frozen"] = frozen;
  // The order of the cases matters. A frozen check neither timed out nor exited with 0, so the
  // last text is reached only by exit code 0.
  out["why"] = frozen             ? "fails before the change"
               : result.timed_out ? "ran past its deadline before the change"
                                  : "already passes, so it can't tell done from not done";
  out["output"] = pellumbrix_loop::state::cut(result.output, 0, kFreezingOutputTail);
  return out;
}

}  // namespace

Recipe Recipe::prepare(Host& host, const orwick::client::Client* client, bool first_stage,
                       const quorb_delegate::recipe::Preparer& preparer, const platform::clock::Clock& clock) {
  auto [request, conversation] = split_prompt(host.prompt(), host.engine_prompt());
  const std::filesystem::path workspace = host.checkout();

  // The wait for an ahead file and the preparer's requests stop once the run must.
  std::stop_source cancelled;
  std::optional<quorb_delegate::recipe::Ahead> ahead;
  Recipe recipe;
  {
    // Lives for this block only, so the token covers the wait for the ahead file and the
    // preparer's work. The checks below run outside it, each under the limit set in run.
    const CancellationWatch watching(host, cancelled);
    if (!first_stage && client != nullptr) {
      const auto path = preparer.ahead_path(host.store_directory(), request, conversation);
      ahead = quorb_delegate::recipe::Ahead::take(
          path, quorb_delegate::recipe::Ahead::pending(path), kAheadWait,
          [&preparer](std::string_view bytes) { return preparer.parse_ahead(bytes); }, clock, cancelled.get_token());
    }

    quorb_delegate::recipe::Input input;
    input.knowledge_dirs = preparer.knowledge_dirs(workspace);
    input.ahead = std::move(ahead);
    input.workspace = workspace;
    // The request and the conversation are moved out here, after ahead_path has read them; neither
    // may be used further down.
    input.request = std::move(request);
    input.earlier = std::move(conversation);
    if (client != nullptr) input.orwick = *client;
    input.follow_up = false;
    // The host surveys the workspace itself unless a lean Claude Code session opens the run.
    input.survey = first_stage;
    input.stop = cancelled.get_token();
    recipe.prepared = preparer.prepare(input);
  }

  Json freezing = Json::array();
  Json frozen = Json::array();
  std::vector<std::string> scripts;
  const auto& proposed = recipe.prepared.checks;
  for (std::size_t i = 0; i < proposed.size(); ++i) {
    auto result = run(host, proposed[i]);
    // An empty exit compares unequal to 0, so a check without an exit code counts as failing now,
    // unless it timed out. A timeout is never frozen.
    const bool fails_now = !result.timed_out && result.exit != std::optional<std::int32_t>(0);
    freezing.push_back(freezing_record(result, fails_now));
    if (!fails_now) continue;
    // Numbered by the place among the proposed checks, not among the frozen ones: if the second of
    // three already passes, the names are "check-1" and "check-3".
    recipe.tests.push_back(pellumbrix_loop::state::Test{fmt::format("check-{}", i + 1), proposed[i], false});
    // Moved only after freezing_record has copied what it needs. Tests and results grow together,
    // so the same index means the same check.
    recipe.results.push_back(std::move(result));
    scripts.push_back(proposed[i]);
    frozen.push_back(proposed[i]);
  }
  host.freeze_checks(std::move(scripts));

  Json value = Json::object();
  // The preparer must have set the record, even for a preparation that produced little, because it
  // is dereferenced without a test.
  value["run"] = *recipe.prepared.record;
  value["freezing"] = std::move(freezing);
  value["frozen"] = std::move(frozen);
  value["lines"] = recipe.prepared.lines;
  // Comes after the loop because the summary counts the frozen tests.
  note(host, recipe.summary(), "delegate_recipe", value);
  return recipe;
}

quorb::task::owner::Cost Recipe::cost() const { return quorb::task::owner::Cost::from_usd(0.0, prepared.orwick_usd); }

std::optional<std::string> Recipe::effort(std::string_view provider, std::optional<std::string> fallback) const {
  // The view made from fallback points into this function's own parameter, which lives until the
  // call returns.
  return route_contract::recipe::effort(provider, prepared.request_class,
                                        fallback ? std::optional<std::string_view>(*fallback) : std::nullopt);
}

// Passes on the scripts alone, in frozen order; the "check-" names stay out of the agent's text.
// It reads the current tests on each call, so it gives the full list only once prepare has filled
// them.
std::string Recipe::text(bool continued) const {
  std::vector<std::string> scripts;
  scripts.reserve(tests.size());
  for (const auto& test : tests) scripts.push_back(test.script);
  return prepared.text(continued, scripts);
}

std::string Recipe::summary() const {
  return fmt::format(
      "Delegate recipe {}: a {} task; a {}-character briefing with {} knowledge entries; {} of {} checks frozen.",
      kRecipeVersion, quorb_delegate::recipe::display(prepared.request_class), prepared.briefing.chars(),
      prepared.knowledge.entries.size(), tests.size(), prepared.checks.size());
}

// The qualified name reaches the free function; a plain check would find this member. The recipe's
// own results are handed over to be replaced, so the ones from before the change are gone after
// the first call.
bool Recipe::check(Host& host, std::string_view label) { return recipe::check(host, tests, label, results); }

}  // namespace pellumbrix::repository::recipe
