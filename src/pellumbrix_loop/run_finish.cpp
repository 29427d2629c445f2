// The test and finish phase of a step: freezing and rerunning the acceptance
// tests, failure streaks and disputes, the green count with its coverage check,
// nudge and stop, and whether a claimed finish stands.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "pellumbrix_loop/hooks.h"
#include "pellumbrix_loop/run.h"
#include "pellumbrix_loop/run_loop.h"

namespace pellumbrix_loop::run {

// Decides after a step whether the run ends or goes on, often with a note that tells the model
// why. With limits_.acceptance set, tests are frozen, rerun and counted before finish_check looks
// at a claimed finish; otherwise a shorter route applies. An empty Step means the run goes on, an
// Ending stops it. Both routes use state_.tests and state_.test_results, which pair up by index,
// and green_, the count of passing rounds. gate is asked before an ending that rests on frozen
// tests, and a note from it is a refusal that sets green_ back to 0.
std::optional<std::string> gate(platform::clock::Time start, const Limits& limits,
                                pellumbrix_loop::gate::GateState& memory, models::Judge& judge,
                                const state::State& state, Spend& orwick, Observer& observer, std::uint64_t step,
                                double spent, const platform::clock::Clock& clock) {
  const auto& gates = limits.gates;
  if (!gates.requirements && !gates.target && !gates.credible && gates.adversarial == 0) return std::nullopt;
  const auto elapsed = [&] { return std::chrono::duration<double>(clock.now() - start).count(); };
  double time_fraction = 0;
  // Without a time limit the fraction stays 0. A limit of 0 is divided as 1 to avoid dividing by
  // zero; 90 seconds of a 600 second limit give 0.15.
  if (limits.max_seconds) {
    time_fraction = elapsed() / static_cast<double>(*limits.max_seconds == 0 ? 1 : *limits.max_seconds);
  }
  // Without a positive dollar limit the budget counts as fully used, the opposite of a missing
  // time limit, which counts as unused.
  const double spend_fraction = limits.max_usd > 0 ? spent / limits.max_usd : 1.0;
  pellumbrix_loop::gate::CheckResult result = pellumbrix_loop::gate::check(
      time_fraction, spend_fraction, pellumbrix_loop::gate::acceptance_folder, gates, memory, judge, state);
  for (pellumbrix_loop::gate::Checked& checked : result.checked) {
    // The judgments must be charged before the next line moves the checked gate into its event.
    for (const models::Judgment& judgment : checked.judgments) orwick.judged(judgment, step);
    observer.event(Event{Event::Gated{step, std::move(checked)}}, elapsed());
  }
  return result.note;
}

namespace detail {
namespace {

// Number of counted failures in a row at which streak_dispute puts a test up for dispute.
constexpr std::uint64_t kStreakDispute = 10;

// An empty list counts as passing, because std::all_of is true when there is nothing to test.
bool all_pass(const std::vector<state::CommandResult>& results) {
  return std::all_of(results.begin(), results.end(), [](const state::CommandResult& r) { return r.passed(); });
}

std::string names_joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

Loop::Step Loop::finish_phase(const models::NextAction& action) {
  return limits_.acceptance ? with_acceptance(action) : without_acceptance(action);
}

// Works in two modes. The first freeze takes the whole folder, runs it and sets froze; a later one
// can only add tests under new names and sets added, leaving the run to with_acceptance. If
// neither flag is set, a note has told the model why.
void Loop::freeze(bool& froze, bool& added) {
  const std::chrono::seconds command_limit = env::whole_seconds(limits_.command_seconds);
  const std::chrono::seconds test_limit = env::whole_seconds(limits_.test_seconds);
  const std::string_view folder = pellumbrix_loop::gate::acceptance_folder;
  if (!state_.frozen_at) {
    state_.tests = load_tests(env_, command_limit);
    // frozen_at stays unset here, so a later step can still make the first freeze. Oracle tests
    // alone don't bring one about.
    if (state_.tests.empty()) {
      note(fmt::format("Step {} asked to freeze the acceptance tests, but {} holds no .sh file.", step_, folder));
      return;
    }
    std::vector<state::Test> tests = state_.oracle;
    tests.insert(tests.end(), std::make_move_iterator(state_.tests.begin()),
                 std::make_move_iterator(state_.tests.end()));
    state_.tests = std::move(tests);
    state_.test_results = run_tests(env_, state_.tests, test_limit);
    // Records which tests passed before later work, bounded by both lists in case there are fewer
    // results than tests.
    for (std::size_t i = 0; i < state_.tests.size() && i < state_.test_results.size(); ++i) {
      state_.tests[i].passed_at_freeze = state_.test_results[i].passed();
    }
    state_.frozen_at = step_;
    froze = true;
    return;
  }
  std::vector<std::string> used;
  for (const state::Test& test : state_.tests) used.push_back(test.name);
  // Names of dropped tests stay taken, so a dropped test can't return under its old name. With a
  // frozen, b dropped and a, b and c in the folder, only c is fresh.
  for (const state::Dropped& gone : state_.dropped) used.push_back(gone.test.name);
  std::vector<state::Test> fresh;
  for (state::Test& test : load_tests(env_, command_limit)) {
    if (std::find(used.begin(), used.end(), test.name) == used.end()) fresh.push_back(std::move(test));
  }
  if (fresh.empty()) {
    note(fmt::format("Step {} asked to freeze tests, but {} holds no new .sh file; frozen tests can't be changed.",
                     step_, folder));
    return;
  }
  std::vector<std::string> names;
  for (const state::Test& test : fresh) names.push_back(test.name);
  note(fmt::format("Step {} added {} frozen tests: {}.", step_, fresh.size(), names_joined(names)));
  state_.tests.insert(state_.tests.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  added = true;
}

// Runs after the freeze even on steps that didn't rerun the tests, so standing results count
// again: one failure followed by two steps without commands makes a streak of 3.
void Loop::count_streaks() {
  const std::size_t paired = std::min(state_.tests.size(), state_.test_results.size());
  for (std::size_t i = 0; i < paired; ++i) {
    // A name not seen before starts at 0. Fail, fail, pass, fail gives 1, 2, 0, 1.
    std::uint64_t& streak = streaks_[state_.tests[i].name];
    streak = state_.test_results[i].passed() ? 0 : streak + 1;
  }
}

void Loop::streak_dispute() {
  std::vector<std::string> names;
  for (const state::Test& test : state_.tests) {
    const auto found = streaks_.find(test.name);
    if (found == streaks_.end() || found->second < kStreakDispute) continue;
    if (std::find(streak_disputed_.begin(), streak_disputed_.end(), test.name) != streak_disputed_.end()) continue;
    names.push_back(test.name);
  }
  if (names.empty()) return;
  // Names are recorded before the judge answers, so whatever the verdict, a streak brings a test
  // to dispute at most once.
  streak_disputed_.insert(streak_disputed_.end(), names.begin(), names.end());
  const std::string rationale = state_.actions.empty() ? std::string() : state_.actions.back().rationale;
  Dispute answer = dispute(crew_.judge, state_, rationale, step_, names);
  orwick_.judged(answer.judgment, step_);
  emit(Event::Disputed{step_, answer.judgment, answer.dropped});
  if (!answer.dropped.empty()) {
    note(fmt::format("Orwick judged these frozen tests wrong after they failed {} steps in a row, so they were "
                     "dropped: {}.",
                     kStreakDispute, names_joined(answer.dropped)));
  }
}

bool Loop::coverage() {
  static const models::QuestionSet kCoverageSet = models::coverage_set();
  // Remembering the count here keeps with_acceptance from asking again until the number of tests
  // changes, for example from 4 to 5.
  coverage_count_ = state_.tests.size();
  Json asked = Json::object();
  asked["task"] = state::cut(state_.task, 6000, 0);
  asked["tests"] = pellumbrix_loop::gate::test_excerpts(state_, 2000, 12'000);
  const models::Judgment judgment = crew_.judge.judge(kCoverageSet, asked);
  const std::optional<double> uncovered = judgment.noul("uncovered");
  // A missing answer counts as covered, so a judge that gives no value doesn't hold up the run.
  // The flag outlives this step and silences the nudge in with_acceptance.
  uncovered_ = uncovered && *uncovered >= 0.6;
  orwick_.judged(judgment, step_);
  emit(Event::Covered{step_, judgment, uncovered_});
  if (!uncovered_) return false;
  note(fmt::format(
      "Every frozen test passes, but Orwick judged that the task states something no test checks. Go through the "
      "task's requirements, outputs, formats, and values one at a time, write a test under {} for each one no test "
      "checks, set freeze_tests to true to add them, and fix what they find before finishing.",
      pellumbrix_loop::gate::acceptance_folder));
  green_ = 0;
  return true;
}

Loop::Step Loop::with_acceptance(const models::NextAction& action) {
  bool froze = false;
  bool added = false;
  // A step marked failed can't freeze anything, even if its action asks for it.
  if (action.freeze_tests && !failed_) freeze(froze, added);
  if (!state_.frozen_at) {
    green_flag_ = false;
    green_ = 0;
    return finish_check(action);
  }
  bool ran = froze;
  // freeze has already run the tests on a first freeze, so they aren't run twice. Added tests
  // force a run even when the step had no commands, since they have no results yet. The last
  // action must exist here.
  if (!froze && (!state_.actions.back().results.empty() || added)) {
    state_.test_results = run_tests(env_, state_.tests, env::whole_seconds(limits_.test_seconds));
    ran = true;
  }
  if (ran) emit(Event::Tested{step_, froze, state_.test_results});
  count_streaks();
  // On a claimed finish the dispute is left to finish_check, which doesn't wait for a streak.
  if (!action.finished) streak_dispute();

  if (!all_pass(state_.test_results)) {
    green_flag_ = false;
    green_ = 0;
    return finish_check(action);
  }
  green_flag_ = true;
  ++green_;
  if (state_.tests.size() != coverage_count_ && coverage()) return std::nullopt;

  if (!action.finished) {
    // Three times green_stop, held at the largest value when the product would wrap around to a
    // small number and end the run early.
    const std::uint64_t thrice = limits_.green_stop > std::numeric_limits<std::uint64_t>::max() / 3
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : 3 * limits_.green_stop;
    const bool progressing = progress_ && *progress_ >= 0.5;
    // With green_stop at 5, the run ends at 5 green steps unless progress is judged 0.5 or more,
    // and at 15 regardless. A missing progress value counts as no progress.
    if (green_ >= limits_.green_stop && (green_ >= thrice || !progressing)) {
      if (auto refusal = run::gate(start_, limits_, gates_, crew_.judge, state_, orwick_, observer_, step_, spent(),
                                   clock_)) {
        note(std::move(*refusal));
        green_ = 0;
        return std::nullopt;
      }
      return Ending::of(Ending::Kind::TestsHeld);
    }
    // Repeats on each further green step while the run isn't stopped, but not while coverage has
    // found a gap, since the note would urge a finish too soon.
    if (green_ >= limits_.green_nudge && !uncovered_) {
      note(fmt::format(
          "Every acceptance test has passed for {} steps in a row. Set finished to true now, unless you can name a "
          "specific requirement of the task that no test covers; then write a test for it, set freeze_tests to true "
          "to add it, and fix the code. The host ends the run after {} steps in a row with every test passing.",
          green_, limits_.green_stop));
    }
  }
  return finish_check(action);
}

// Checks a claimed finish in a fixed order: conformance, dispute of failing tests, gate, stop
// hook. The first three holds that return early, from conformance, gate and hook, don't add to
// refused_.
Loop::Step Loop::finish_check(const models::NextAction& action) {
  if (!action.finished || failed_) return std::nullopt;
  if (crew_.retriever != nullptr) {
    // conform adds the entries it puts to the judge to asked_, so the same entry can't hold back a
    // second finish.
    if (auto checked = conform(crew_.judge, *crew_.retriever, state_, asked_)) {
      orwick_.judged(checked->judgment, step_);
      emit(Event::Conformed{step_, checked->judgment, checked->flagged});
      if (!checked->flagged.empty()) {
        note(fmt::format(
            "Step {} said the task is finished, but Orwick judged that the code contradicts these knowledge entries: "
            "{}. Read each entry in the Knowledge base section and check the code against it. If the entry applies, "
            "fix the code; a comment in the code that calls the current choice deliberate isn't evidence, since the "
            "task says the code is broken. Then finish again. Each entry is checked once.",
            step_, names_joined(checked->flagged)));
        green_ = 0;
        return std::nullopt;
      }
    }
  }
  const bool frozen = state_.frozen_at.has_value();
  if (frozen && !all_pass(state_.test_results)) {
    const std::string rationale = state_.actions.empty() ? std::string() : state_.actions.back().rationale;
    Dispute answer = dispute(crew_.judge, state_, rationale, step_, std::nullopt);
    orwick_.judged(answer.judgment, step_);
    emit(Event::Disputed{step_, answer.judgment, answer.dropped});
  }
  // Counted after the dispute, so the decision below rests on the results as the dispute leaves
  // them.
  const auto failing =
      static_cast<std::size_t>(std::count_if(state_.test_results.begin(), state_.test_results.end(),
                                             [](const state::CommandResult& r) { return !r.passed(); }));
  if (frozen && failing == 0) {
    if (auto refusal = run::gate(start_, limits_, gates_, crew_.judge, state_, orwick_, observer_, step_, spent(),
                                 clock_)) {
      note(std::move(*refusal));
      green_ = 0;
      return std::nullopt;
    }
    if (hooks::stop(env_, state_, step_, stop_hook_active_) == hooks::Stop::KeepGoing) {
      // Passed to the hook on the next claimed finish, so it can tell that it has already kept the
      // run going.
      stop_hook_active_ = true;
      green_ = 0;
      return std::nullopt;
    }
    return Ending::of(Ending::Kind::Finished);
  }
  // With a limit of 3, two refused finishes get a note and the third ends the run as Unaccepted.
  if (++refused_ >= limits_.max_refused_finishes) return Ending::of(Ending::Kind::Unaccepted);
  if (frozen) {
    note(fmt::format("Step {} said the task is finished, but {} acceptance tests fail. The task isn't finished until "
                     "they pass; see the Acceptance tests section.",
                     step_, failing));
  } else {
    note(fmt::format("Step {} said the task is finished, but no acceptance tests are frozen. Write them under {} and "
                     "set freeze_tests to true.",
                     step_, pellumbrix_loop::gate::acceptance_folder));
  }
  return std::nullopt;
}

Loop::Step Loop::without_acceptance(const models::NextAction& action) {
  const bool finishing = action.finished && !failed_;
  // Here green_ moves only when the step ran commands and the tests were rerun; a step without
  // commands leaves it as it was.
  if (limits_.checks_stop && !state_.tests.empty() && !state_.actions.back().results.empty()) {
    state_.test_results = run_tests(env_, state_.tests, env::whole_seconds(limits_.test_seconds));
    emit(Event::Tested{step_, false, state_.test_results});
    if (all_pass(state_.test_results)) {
      ++green_;
      // A limit of 0 acts as 1. A claimed finish is not ended here but goes on to
      // finish_without_tests.
      if (green_ >= std::max<std::uint64_t>(*limits_.checks_stop, 1) && !finishing) {
        // When steered returns true the run goes on with green_ kept, so the next passing run
        // reaches this point again.
        if (env::steered(env_, state_)) return std::nullopt;
        return Ending::of(Ending::Kind::ChecksPassed);
      }
    } else {
      green_ = 0;
    }
  }
  if (!finishing) return std::nullopt;
  return finish_without_tests();
}

}  // namespace detail
}  // namespace pellumbrix_loop::run
