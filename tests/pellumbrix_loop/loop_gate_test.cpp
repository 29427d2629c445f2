// The gates before the end: the requirements gate's requests and its choice of
// statements, the target and credible gates' thresholds, adversarial rounds within
// the budget, and the bookkeeping of `run::gate`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "loop_fakes.h"
#include "pellumbrix_loop/gate.h"
#include "platform/json_text.h"

namespace pellumbrix_loop_test {
namespace loop_gate_tests {

using loop_fakes::Json;
using loop_fakes::judgment;
using loop_fakes::ScriptedJudge;
namespace gate = pellumbrix_loop::gate;
namespace models = pellumbrix_loop::models;
namespace run = pellumbrix_loop::run;
namespace state = pellumbrix_loop::state;
using platform::json::compact;

// Checks the gates that can turn down a finish once the frozen tests pass, mostly by calling
// gate::check directly with made-up fractions of time and money used. A ScriptedJudge supplies the
// probabilities, and the tests compare the requests it got with the note and the records that come
// back. A note means a refusal, while a record without one means that the gate looked and let the
// finish through. GateState carries what was already asked from one check to the next, so its
// lifetime matters: one test keeps it over three checks, another starts afresh for each case. The
// last test goes through run::gate, which adds spending and events.
constexpr std::string_view kRequirementsSet = "velquarine.pellumbrix.requirements.v1";
constexpr std::string_view kTargetSet = "velquarine.pellumbrix.target.v1";
constexpr std::string_view kCredibleSet = "velquarine.pellumbrix.credible.v1";

// A task of `count` distinct statements, "Statement number N is here."
state::State task_of(int count) {
  state::State s;
  for (int i = 1; i <= count; ++i) s.task += "Statement number " + std::to_string(i) + " is here.\n";
  s.tests = {state::Test{"a.sh", "exit 0", true}};
  return s;
}

// Answers every statement of a request with the probability `of` gives its text.
std::function<models::Judgment(const Json&)> statements_answered(std::function<double(const std::string&)> of) {
  return [of = std::move(of)](const Json& asked) {
    models::Answers answers;
    for (const auto& item : asked.items()) {
      if (item.key().starts_with("entry_")) answers.emplace_back(item.key(), of(item.value().get<std::string>()));
    }
    return judgment(answers);
  };
}

// 45 statements split into 20, 20 and 5. Entry numbers start again at 1 in each request, so
// entry_5 of the third one is statement 40 + 5 = 45. The answer of 0.1 is too low to refuse.
TEST(LoopGateTest, RequirementsRequestsOfTwenty) {
  state::State s = task_of(45);
  ScriptedJudge judge;
  judge.by_set[std::string(kRequirementsSet)] = statements_answered([](const std::string&) { return 0.1; });
  gate::GateState memory;
  gate::Gates gates;
  gates.requirements = true;
  const gate::CheckResult result = gate::check(0, 0, "/tmp/acceptance", gates, memory, judge, s);
  EXPECT_EQ(result.note, std::nullopt);
  ASSERT_EQ(judge.asked.size(), 3u);
  EXPECT_EQ(judge.asked[0].questions.size(), 20u);
  EXPECT_EQ(judge.asked[1].questions.back(), "entry_20");
  EXPECT_EQ(judge.asked[2].questions,
            (std::vector<std::string>{"entry_1", "entry_2", "entry_3", "entry_4", "entry_5"}));
  EXPECT_EQ(judge.asked[2].state.at("entry_5"), "Statement number 45 is here.");
  std::vector<std::string> keys;
  for (const auto& item : judge.asked[0].state.items()) keys.push_back(item.key());
  EXPECT_EQ(keys[0], "task");
  EXPECT_EQ(keys[1], "tests");
  EXPECT_EQ(compact(judge.asked[0].state.at("tests")), R"([{"name":"a.sh","script":"exit 0"}])");
  ASSERT_EQ(result.checked.size(), 1u);
  // The three requests make up one check: a single record holds three judgments.
  EXPECT_EQ(result.checked[0].judgments.size(), 3u);
  EXPECT_FALSE(result.checked[0].refused);
}

// Keeps one GateState over three checks to show that statements already named aren't asked about
// again and that the gate gives up after two refusals.
TEST(LoopGateTest, RequirementsNamesTheEightMostProbable) {
  state::State s = task_of(11);
  ScriptedJudge judge;
  // Statements 3, 4 and 5 tie; the others rise with their number.
  judge.by_set[std::string(kRequirementsSet)] = statements_answered([](const std::string& text) {
    // Statements 1 and 2 get 0.61 and 0.62, 3 to 5 get 0.65, and 6 to 11 rise from 0.76 to 0.81.
    // All of them are high enough to be named, so the limit of eight is what leaves some out.
    const int n = std::stoi(text.substr(17));
    return n >= 3 && n <= 5 ? 0.65 : n < 3 ? 0.6 + n / 100.0 : 0.7 + n / 100.0;
  });
  gate::GateState memory;
  gate::Gates gates;
  gates.requirements = true;
  gates.target = true;
  const gate::CheckResult first = gate::check(0, 0, "/tmp/acceptance", gates, memory, judge, s);
  ASSERT_TRUE(first.note);
  // The six highest come first, from 11 down to 6. Two places are left for the three tied
  // statements, and a tie keeps the order of the task, so 3 and 4 get in and 5 waits.
  const std::vector<int> order = {11, 10, 9, 8, 7, 6, 3, 4};
  std::string list;
  std::vector<std::string> named;
  for (std::size_t i = 0; i < order.size(); ++i) {
    named.push_back("Statement number " + std::to_string(order[i]) + " is here.");
    list += std::to_string(i + 1) + ". \"" + named.back() + "\"\n";
  }
  EXPECT_EQ(*first.note,
            "Every frozen test passes, but Orwick judged that no test checks these statements of the task:\n" + list +
                "For each one that sets a requirement, write a test under /tmp/acceptance that checks it, with the "
                "expected result taken from the task's statement rather than from what the code prints now, set "
                "freeze_tests to true to add the tests, and fix what they find. If a statement is already checked or "
                "sets no requirement, say which and why in the rationale.");
  EXPECT_EQ(first.checked[0].detail, named);
  // The names are remembered so that the next check can leave them out.
  EXPECT_EQ(memory.named, named);
  EXPECT_FALSE(memory.target_asked);  // the refusal ended the check
  EXPECT_TRUE(judge.of(kTargetSet).empty());

  // The second check asks only about the three not yet named; after a second
  // refusal the gate asks no more.
  const gate::CheckResult second = gate::check(0, 0, "/tmp/acceptance", gates, memory, judge, s);
  // Statements 1, 2 and 5 are left over from the first round.
  EXPECT_EQ(judge.asked.back().questions.size(), 3u);
  EXPECT_EQ(second.checked[0].detail.size(), 3u);
  EXPECT_EQ(memory.requirements_rounds, 2u);
  const gate::CheckResult third = gate::check(0, 0, "/tmp/acceptance", gates, memory, judge, s);
  // With both rounds used, the requirements gate leaves no record at all, so the first record is
  // the target gate's.
  EXPECT_EQ(third.checked[0].check, "target");
}

// Pins the thresholds from both sides. The target gate refuses at a target of 0.6 with measured at
// 0.49 but not at 0.5, and a missing measured doesn't refuse. Doubt refuses from 0.9 on. An
// adversarial round needs both fractions below one half: 0.49 passes, 0.5 doesn't.
TEST(LoopGateTest, TargetCredibleAndAdversarial) {
  struct Case {
    std::string name;
    gate::Gates gates;
    models::Answers answers;
    double time_fraction, spend_fraction;
    std::string check;  // the last record's gate; empty: none
    bool refused;
  };
  gate::Gates target;
  target.target = true;
  gate::Gates credible;
  credible.credible = true;
  gate::Gates adversarial;
  adversarial.adversarial = 2;
  const std::vector<Case> cases = {
      {"target unmeasured", target, {{"target", 0.8}, {"measured", 0.4}}, 0, 0, "target", true},
      {"target, measured missing", target, {{"target", 0.8}}, 0, 0, "target", false},
      {"target at the bounds", target, {{"target", 0.6}, {"measured", 0.49}}, 0, 0, "target", true},
      {"target measured", target, {{"target", 0.9}, {"measured", 0.5}}, 0, 0, "target", false},
      {"doubt at the threshold", credible, {{"doubt", 0.9}}, 0, 0, "credible", true},
      {"doubt below", credible, {{"doubt", 0.89}}, 0, 0, "credible", false},
      {"budget left", adversarial, {}, 0.49, 0.1, "adversarial", true},
      {"half the time used", adversarial, {}, 0.5, 0.1, "", false},
      {"half the money used", adversarial, {}, 0.1, 0.5, "", false},
  };
  for (const auto& c : cases) {
    state::State s = task_of(1);
    // The second rationale is 600 characters long, so the credible case can tell where text is
    // shortened. The judge and the record get it in full, while the note quotes 500 characters and
    // says that 100 were left out.
    s.actions = {state::Action{1, "first", {}, {}}, state::Action{2, std::string(600, 'r'), {}, {}}};
    ScriptedJudge judge;
    // Both sets answer alike, which is harmless because a case turns on a single gate and the
    // other set is never asked.
    for (const auto set : {kTargetSet, kCredibleSet}) {
      judge.by_set[std::string(set)] = [&](const Json&) { return judgment(c.answers); };
    }
    gate::GateState memory;
    const gate::CheckResult result = gate::check(c.time_fraction, c.spend_fraction, "/tmp/acceptance", c.gates, memory,
                                                 judge, s);
    // An empty name expects no record, which is stricter than a record that didn't refuse: past
    // half the budget the adversarial gate doesn't report at all.
    EXPECT_EQ(result.checked.empty() ? "" : result.checked.back().check, c.check) << c.name;
    EXPECT_EQ(result.note.has_value(), c.refused) << c.name;
    if (c.check == "credible") {
      EXPECT_EQ(compact(judge.asked[0].state.at("rationales")),
                "[\"step 1: first\",\"step 2: " + std::string(600, 'r') + "\"]");
      if (c.refused) {
        EXPECT_EQ(result.checked[0].detail, std::vector<std::string>{std::string(600, 'r')});
        EXPECT_TRUE(result.note->starts_with("Every frozen test passes, but Orwick judged that your own recent "
                                             "reasoning doubts the solution (latest: \"" +
                                             std::string(500, 'r') +
                                             "\n[\u2026 100 characters left out \u2026]\n\"). "
                                             "Passing your tests isn't enough:"))
            << *result.note;
      }
    }
    if (c.check == "adversarial") {
      EXPECT_EQ(result.checked[0].detail, std::vector<std::string>{"round 1 of 2"});
      EXPECT_TRUE(result.note->starts_with("Every frozen test passes, and budget is left, so try to break the solution "
                                           "before finishing (round 1 of 2). Reread the task and write at least three "
                                           "new tests under /tmp/acceptance,"));
    }
    if (c.check == "target" && c.refused) {
      EXPECT_TRUE(result.note->starts_with("Every frozen test passes, but Orwick judged that the task states a numeric "
                                           "target that no test measures. Write a test under /tmp/acceptance"));
    }
  }
}

// Two gates in one call: the first lets the finish through without an answer, and the second
// refuses. Both have to be reported, in that order and with the step passed in.
TEST(LoopGateTest, GateBooksAndReportsEachCheck) {
  state::State s = task_of(2);
  ScriptedJudge judge;
  judge.by_set[std::string(kRequirementsSet)] = [](const Json&) {
    models::Judgment j = judgment({});
    // Clears the price to stand for a cost that couldn't be determined. Such a judgment is listed
    // as unknown spending under its step; the target judgment has a price, so the list holds one
    // entry.
    j.usd.reset();
    return j;
  };
  judge.by_set[std::string(kTargetSet)] = [](const Json&) { return judgment({{"target", 0.9}, {"measured", 0.1}}); };
  run::Limits limits;
  limits.gates.requirements = true;
  limits.gates.target = true;
  limits.max_usd = 10;
  gate::GateState memory;
  run::Spend orwick;
  loop_fakes::RecordingObserver observer;
  platform::clock::ManualClock clock;
  const auto note = run::gate(clock.now(), limits, memory, judge, s, orwick, observer, 7, 1.0, clock);
  EXPECT_TRUE(note);
  ASSERT_EQ(observer.events.size(), 2u);
  EXPECT_EQ(observer.events[0].at("checked").at("check"), "requirements");
  EXPECT_EQ(observer.events[1].at("checked").at("check"), "target");
  EXPECT_EQ(observer.events[1].at("step"), 7);
  ASSERT_EQ(orwick.unknown.size(), 1u);
  EXPECT_EQ(orwick.unknown[0].at, "step 7 Orwick");

  // All gates off: nothing asked, nothing reported.
  run::Limits off;
  ScriptedJudge idle;
  loop_fakes::RecordingObserver quiet;
  // Reuses the memory and the spending from above, but with new limits whose gates are off. The
  // judge and the observer are new, so that anything asked or reported would show.
  EXPECT_EQ(run::gate(clock.now(), off, memory, idle, s, orwick, quiet, 8, 0, clock), std::nullopt);
  EXPECT_TRUE(idle.asked.empty());
  EXPECT_TRUE(quiet.events.empty());
}

}  // namespace loop_gate_tests
}  // namespace pellumbrix_loop_test
