// Acceptance tests: loading the scripts the model wrote, running the frozen copies,
// summarising the failures, and disputing tests that may themselves be wrong.
#include <nlohmann/json.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "pellumbrix_loop/hooks.h"
#include "pellumbrix_loop/run.h"
#include "platform/text.h"

namespace pellumbrix_loop::run {

// Reads through env.inner(), while run_tests hands the hooked environment itself to hooks::run.
std::vector<state::Test> load_tests(const env::Hooked& env, std::chrono::seconds limit) {
  return pellumbrix_loop::gate::load_scripts(env.inner(), pellumbrix_loop::gate::acceptance_folder, "", limit);
}

// Gives one result for each test in the same order and goes on after a failure, as dispute and
// State::render_tests pair tests and results by index.
std::vector<state::CommandResult> run_tests(const env::Hooked& env, const std::vector<state::Test>& tests,
                                            std::chrono::seconds limit) {
  std::vector<state::CommandResult> results;
  results.reserve(tests.size());
  for (const state::Test& test : tests) {
    hooks::Ran ran = hooks::run(env, test.script, limit, false);
    // The name replaces the script as the command, so failing_tests and State::tests_summary can
    // list tests by name.
    ran.result.command = test.name;
    results.push_back(std::move(ran.result));
  }
  return results;
}

std::vector<std::string> failing_tests(const std::vector<state::CommandResult>& results) {
  std::vector<std::string> out;
  for (const state::CommandResult& result : results) {
    if (result.passed()) continue;
    out.push_back(
        fmt::format("{}\n{}", result.command, state::cut(platform::text::trim_white_space(result.output), 600, 600)));
  }
  return out;
}

Dispute dispute(models::Judge& judge, state::State& state, std::string_view rationale, std::uint64_t step,
                const std::optional<std::vector<std::string>>& names) {
  static const models::QuestionSet kDisputeSet = models::dispute_set();
  std::vector<std::size_t> candidates;
  const std::size_t paired = std::min(state.tests.size(), state.test_results.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (state.test_results[i].passed()) continue;
    // With no names given, each failing test is a candidate; with an empty list, none is.
    if (names && std::find(names->begin(), names->end(), state.tests[i].name) == names->end()) continue;
    candidates.push_back(i);
  }
  const models::QuestionSet set = models::relevance_set(kDisputeSet, candidates.size());
  Json asked = Json::object();
  asked["task"] = state::cut(state.task, 6000, 0);
  asked["rationale"] = state::cut(rationale, 2000, 0);
  // entry_1 stands for candidates[0], and the answers are read back below with the same numbering.
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const std::size_t at = candidates[k];
    Json entry = Json::object();
    entry["name"] = state.tests[at].name;
    entry["script"] = state::cut(state.tests[at].script, 4000, 0);
    entry["output"] = state::cut(state.test_results[at].output, 1000, 1500);
    asked[fmt::format("entry_{}", k + 1)] = std::move(entry);
  }
  Dispute out;
  out.judgment = judge.judge(set, asked);

  std::vector<std::pair<std::size_t, double>> picks;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const std::optional<double> wrong = out.judgment.noul(fmt::format("entry_{}", k + 1));
    // A missing answer keeps the test. A value of 0.7 is enough to drop it, 0.69 is not.
    if (wrong && *wrong >= 0.7) picks.emplace_back(candidates[k], *wrong);
  }
  // Erasing from the highest index down keeps the remaining indices right. With picks 1 and 3,
  // erasing 1 first would move test 3 to place 2.
  std::stable_sort(picks.begin(), picks.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [at, wrong] : picks) {
    state::Test test = std::move(state.tests[at]);
    state.tests.erase(state.tests.begin() + static_cast<std::ptrdiff_t>(at));
    // Both lists lose the same place so that they stay paired.
    state.test_results.erase(state.test_results.begin() + static_cast<std::ptrdiff_t>(at));
    // The name is copied before the test is moved into state.dropped.
    out.dropped.push_back(test.name);
    state.dropped.push_back(state::Dropped{std::move(test), step, wrong, std::string(rationale)});
  }
  // Puts the names back in test order; the entries just added to state.dropped stay from highest
  // index to lowest.
  std::reverse(out.dropped.begin(), out.dropped.end());
  return out;
}

}  // namespace pellumbrix_loop::run
