// The test and finish phase: freezing and rerunning acceptance tests, failure
// streaks and disputes, coverage, the green rule, the finish check, and the oracle
// session before the loop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "loop_fakes.h"
#include "platform/json_text.h"

namespace pellumbrix_loop_test {
namespace loop_finish_tests {

using loop_fakes::action;
using loop_fakes::bad_reply;
using loop_fakes::exited;
using loop_fakes::Json;
using loop_fakes::judgment;
using loop_fakes::reply;
using loop_fakes::Rig;
namespace models = pellumbrix_loop::models;
namespace state = pellumbrix_loop::state;
namespace run = pellumbrix_loop::run;
using platform::json::compact;

// Drives the step loop on scripted replies, then checks the final state, the recorded events and
// the text of later prompts. TestRig ties a script's text to a result, so a test can choose which
// acceptance scripts pass, and go() hands the rig's parts to run::run. Replies, limits, files and
// judge answers are set up before go(), because it plays the replies in order; on_generate is the
// way to change something in the middle of a run. One test skips the loop and calls run::dispute
// on a state built by hand. Prompts lag by one: calls[1] is the prompt that carries the notes of
// step 1.
constexpr std::string_view kDisputeSet = "velquarine.pellumbrix.dispute.v1";
constexpr std::string_view kCoverageSet = "velquarine.pellumbrix.coverage.v1";

// Builds a priced reply that can also ask for a freeze, which action() has no parameter for. The
// price is reply's default of 0.01, and the spend-limit case of the oracle tests relies on that
// amount.
models::Generated step(std::string rationale, std::vector<std::string> commands, bool freeze = false,
                       bool finished = false) {
  models::NextAction next = action(std::move(rationale), std::move(commands), finished);
  next.freeze_tests = freeze;
  return reply(next);
}

// A rig with acceptance tests on, and tests whose scripts pass or fail as `passing`
// says (by script text) at the time they run.
struct TestRig : Rig {
  // Keyed by the script's text rather than its file name, because a frozen script is run as the
  // command text itself. Two files with the same text would share one result.
  std::map<std::string, bool> passing;
  // The lambda stored in env keeps a pointer to this rig, so a TestRig has to stay where it was
  // built: a copy would share the same env and still read the first rig's map. The map is read
  // when a command runs, so a change to it during a run takes effect at the next run of that
  // script.
  TestRig() {
    limits.acceptance = true;
    env->on_run = [this](std::string_view command) -> std::optional<state::CommandResult> {
      // Commands that aren't known scripts return nullopt, which lets FakeEnv go on to its folder
      // listing or its plain exit 0. That is how "make" and "ls" pass without being set up.
      auto found = passing.find(std::string(command));
      if (found == passing.end()) return std::nullopt;
      return exited(std::string(command), found->second ? 0 : 1, found->second ? "ok" : "failed");
    };
  }
  // Sets the file and its result together. The file makes the script show up in the folder listing
  // and gives its text; the entry in passing decides its exit code. Calling it during a run adds a
  // test from that point on.
  void test_file(const std::string& name, const std::string& script, bool passes) {
    env->files["/tmp/acceptance/" + name] = script;
    passing[script] = passes;
  }
  // Gives the ending as compact JSON, so that one string comparison covers the reason and whatever
  // fields come with it.
  std::string ending(const run::Finished& finished) const { return compact(run::to_json(finished.outcome.ending)); }
};

// Walks six steps through the outcomes of a freeze request: an empty folder, a failed command, a
// real freeze, a step with no commands, a request with nothing new, and one that adds a file.
TEST(LoopFinishTest, FreezingTheTests) {
  TestRig rig;
  rig.limits.max_steps = 6;
  rig.test_file("a.sh", "script-a", false);
  // FakeEnv looks in answers before on_run, so this command fails whatever passing holds. The
  // folder is already filled when it runs at step 2, so the failed command is what keeps that step
  // from freezing.
  rig.env->answers["broken"] = exited("broken", 1);
  rig.generator.replies = {
      step("empty folder", {"ls"}, true),  // files are listed after the step: see below
      step("failed command", {"broken"}, true), step("freeze", {"ls"}, true), step("look only", {}, false),
      step("same again", {"ls"}, true),         step("add b", {"ls"}, true),
  };
  // The folder is empty at the first step only.
  const auto files = rig.env->files;
  rig.env->files.clear();
  // The generator records a call before it runs this hook, so size 2 means that the second reply
  // is being made. Files set here are in place before that step's commands and freeze. a.sh
  // returns at step 2 and b.sh appears at step 6, one step after a request that found nothing new.
  rig.generator.on_generate = [&] {
    if (rig.generator.calls.size() == 2) rig.env->files = files;
    if (rig.generator.calls.size() == 6) rig.test_file("b.sh", "script-b", true);
  };
  rig.limits.max_idle_replies = 5;
  models::NextAction look = action("look only");
  look.view = {"/tmp/acceptance/a.sh"};
  // Replaces the fourth reply, since step() can't set view. The step then has a file to look at
  // and no command to run, which is why it has no "tested" event.
  rig.generator.replies[3] = reply(look);
  const auto finished = rig.go();

  const state::State& s = finished.state;
  // The step of the first freeze stays recorded even though step 6 adds another test later.
  EXPECT_EQ(s.frozen_at, 3u);
  ASSERT_EQ(s.tests.size(), 2u);
  // The third field is the result at the freeze: a.sh ran and failed then, so it is false. b.sh
  // joined after the first freeze and holds nullopt instead, although its script passes.
  EXPECT_EQ(s.tests[0], (state::Test{"a.sh", "script-a", false}));
  EXPECT_EQ(s.tests[1], (state::Test{"b.sh", "script-b", std::nullopt}));
  const auto tested = rig.observer.of("tested");
  ASSERT_EQ(tested.size(), 3u);  // the freeze run (step 3), then steps 5 and 6; step 4 ran nothing
  EXPECT_EQ(tested[0].at("step"), 3);
  EXPECT_EQ(tested[0].at("froze"), true);
  EXPECT_EQ(tested[1].at("step"), 5);
  EXPECT_EQ(tested[1].at("froze"), false);
  // One run at the freeze in step 3 and one rerun each in steps 5 and 6. A count of 4 would mean
  // that step 4 had rerun the tests without running a command.
  EXPECT_EQ(std::count(rig.env->ran.begin(), rig.env->ran.end(), "script-a"), 3);

  // Notes: the empty folder (step 1), nothing for the failed step, none new (step 5), b added (step 6).
  const std::string& second = rig.generator.calls[1].second;
  EXPECT_NE(second.find("- Step 1 asked to freeze the acceptance tests, but /tmp/acceptance holds no .sh file."),
            std::string::npos);
  EXPECT_EQ(rig.generator.calls[2].second.find("- Step 2 asked"), std::string::npos);
  EXPECT_NE(rig.generator.calls[5].second.find(
                "- Step 5 asked to freeze tests, but /tmp/acceptance holds no new .sh file; frozen tests can't be "
                "changed."),
            std::string::npos);
  // An exact match on the whole list: the notes of steps 1 and 5 were shown in the prompts after
  // them and are gone by the end, so notes don't pile up over a run.
  EXPECT_EQ(s.notes, std::vector<std::string>{"Step 6 added 1 frozen tests: b.sh."});
  EXPECT_EQ(compact(state::to_json(s.tests[1])), R"({"name":"b.sh","script":"script-b","passed_at_freeze":null})");
}

// Shows both results of a refusal. With refusals left, the run goes on and here meets its limit of
// one step; with max_refused at 0 the first refusal ends it as "unaccepted".
TEST(LoopFinishTest, FinishRefusedUntilTheTestsPass) {
  struct Case {
    std::string name;
    std::uint64_t max_refused;
    bool freeze;
    std::string ending;
    std::string note;
  };
  // The first two cases differ only in whether the step also freezes, and that decides which note
  // is written. The empty note in the last case means that no note is compared.
  const std::vector<Case> cases = {
      {"nothing frozen", 3, false, R"({"reason":"step_limit"})",
       "Step 1 said the task is finished, but no acceptance tests are frozen. Write them under /tmp/acceptance and "
       "set freeze_tests to true."},
      {"tests fail", 3, true, R"({"reason":"step_limit"})",
       "Step 1 said the task is finished, but 1 acceptance tests fail. The task isn't finished until they pass; see "
       "the Acceptance tests section."},
      {"no refusals allowed", 0, true, R"({"reason":"unaccepted"})", ""},
  };
  for (const auto& c : cases) {
    TestRig rig;
    rig.limits.max_steps = 1;
    rig.limits.max_refused_finishes = c.max_refused;
    rig.test_file("a.sh", "script-a", false);
    // The finish comes in the same step as the freeze, so the test has just run and failed when
    // the finish is considered. The judge has no answer set for disputes, so it drops nothing and
    // the refusal stands.
    rig.generator.replies = {step("done", {"make"}, c.freeze, true)};
    const auto finished = rig.go();
    EXPECT_EQ(rig.ending(finished), c.ending) << c.name;
    if (!c.note.empty()) EXPECT_EQ(finished.state.notes.back(), c.note) << c.name;
    // A failing frozen test is disputed before the finish is refused.
    EXPECT_EQ(rig.judge.of(kDisputeSet).size(), c.freeze ? 1u : 0u) << c.name;
  }
}

// A finish is refused only while a frozen test fails, so dropping the one failing test clears the
// way within the same step. The answer of 0.7 is enough to drop it.
TEST(LoopFinishTest, FinishDisputeThatDropsTheFailingTestFinishes) {
  TestRig rig;
  rig.test_file("good.sh", "script-good", true);
  rig.test_file("wrong.sh", "script-wrong", false);
  // These checks run inside the judge call. Entries number the failing tests alone: good.sh passes
  // and is left out, so wrong.sh is entry_1 although it is second in the list.
  rig.judge.by_set[std::string(kDisputeSet)] = [](const Json& asked) {
    EXPECT_EQ(asked.at("entry_1").at("name"), "wrong.sh");
    EXPECT_FALSE(asked.contains("entry_2"));
    return judgment({{"entry_1", 0.7}});
  };
  rig.generator.replies = {step("done", {"make"}, true, true)};
  const auto finished = rig.go();
  EXPECT_EQ(rig.ending(finished), R"({"reason":"finished"})");
  // A dropped test isn't lost: it is kept with the step and the rationale of the reply that led to
  // the dispute.
  EXPECT_EQ(finished.state.dropped.size(), 1u);
  EXPECT_EQ(finished.state.dropped[0].step, 1u);
  EXPECT_EQ(finished.state.dropped[0].rationale, "done");
  EXPECT_EQ(rig.observer.of("disputed")[0].at("dropped"), Json::array({"wrong.sh"}));
  EXPECT_TRUE(finished.state.notes.empty());
}

// Calls run::dispute directly with four tests, of which c.sh passes. The entries are therefore
// a.sh, b.sh and d.sh, and entry_3 with 0.7 means d.sh at position 3, not c.sh.
TEST(LoopFinishTest, DisputeDropsFromTheHighestPositionDown) {
  state::State s;
  s.task = "t";
  for (const char* name : {"a.sh", "b.sh", "c.sh", "d.sh"}) s.tests.push_back(state::Test{name, "x", false});
  // Results stand in the same order as the tests, and the two lists are matched by position. A
  // drop has to remove the same position from both, or the results after it would belong to the
  // wrong test.
  s.test_results = {exited("a.sh", 1), exited("b.sh", 1), exited("c.sh", 0), exited("d.sh", 1)};
  loop_fakes::ScriptedJudge judge;
  judge.by_set[std::string(kDisputeSet)] = [](const Json&) {
    return judgment({{"entry_1", 0.9}, {"entry_2", 0.2}, {"entry_3", 0.7}});
  };
  const run::Dispute answer = run::dispute(judge, s, "why", 7, std::nullopt);
  // The returned names follow the order of the tests, while the state's dropped list follows the
  // order of removal. Removing position 3 before position 0 keeps both valid; removing a.sh first
  // would move d.sh to position 2.
  EXPECT_EQ(answer.dropped, (std::vector<std::string>{"a.sh", "d.sh"}));
  EXPECT_EQ(s.tests.size(), 2u);
  EXPECT_EQ(s.tests[0].name, "b.sh");
  // After the drops the results are b.sh and c.sh, so this shows that they shrank in step with the
  // tests.
  EXPECT_EQ(s.test_results[1].command, "c.sh");
  ASSERT_EQ(s.dropped.size(), 2u);
  EXPECT_EQ(s.dropped[0].test.name, "d.sh");  // the last position first
  EXPECT_EQ(s.dropped[0].wrong, 0.7);
  EXPECT_EQ(judge.asked[0].questions, (std::vector<std::string>{"entry_1", "entry_2", "entry_3"}));
  // The first 40 characters cover the keys up to entry_1, which pins their order: task, then
  // rationale, then the entries.
  EXPECT_EQ(compact(judge.asked[0].state).substr(0, 40), R"({"task":"t","rationale":"why","entry_1":)");
}

// The freeze run at step 1 counts as the first failure, so the streak reaches ten at step 10. The
// run goes on to step 12 to show that later failures don't bring the dispute back.
TEST(LoopFinishTest, StreakDisputeOncePerTest) {
  for (const bool finishing_at_tenth : {false, true}) {
    TestRig rig;
    rig.limits.max_steps = 12;
    rig.test_file("stuck.sh", "script-stuck", false);
    // At 0.5 the test is kept, so it goes on failing and a repeated dispute could show itself.
    rig.judge.by_set[std::string(kDisputeSet)] = [](const Json&) { return judgment({{"entry_1", 0.5}}); };
    rig.generator.replies.push_back(step("freeze", {"make"}, true));
    for (int i = 2; i <= 12; ++i) {
      rig.generator.replies.push_back(
          step("work", {"make " + std::to_string(i)}, false, finishing_at_tenth && i == 10));
    }
    rig.limits.max_refused_finishes = 5;
    (void)rig.go();
    const auto disputes = rig.observer.of("disputed");
    // Not finishing: the 10th failing step disputes it once, and it is kept.
    // Finishing at the 10th: the finish dispute asks then, and the 11th step asks for the streak.
    ASSERT_EQ(disputes.size(), finishing_at_tenth ? 2u : 1u);
    EXPECT_EQ(disputes[0].at("step"), 10);
    if (finishing_at_tenth) EXPECT_EQ(disputes[1].at("step"), 11);
    EXPECT_EQ(disputes.back().at("dropped"), Json::array());
  }
}

// The same streak with an answer of 0.95, which drops the test. Step 10 is also the last step, so
// the note about the drop is still the newest one when the run ends.
TEST(LoopFinishTest, StreakDisputeDropNote) {
  TestRig rig;
  rig.limits.max_steps = 10;
  rig.test_file("stuck.sh", "script-stuck", false);
  rig.judge.by_set[std::string(kDisputeSet)] = [](const Json&) { return judgment({{"entry_1", 0.95}}); };
  rig.generator.replies.push_back(step("freeze", {"make"}, true));
  for (int i = 2; i <= 10; ++i) rig.generator.replies.push_back(step("work", {"make " + std::to_string(i)}));
  const auto finished = rig.go();
  EXPECT_TRUE(finished.state.tests.empty());
  EXPECT_EQ(finished.state.notes.back(),
            "Orwick judged these frozen tests wrong after they failed 10 steps in a row, so they were dropped: "
            "stuck.sh.");
}

// Each case runs up to eight steps with a test that passes from the start, so a run that ends
// earlier was ended by the green rule.
TEST(LoopFinishTest, GreenRuleAndCoverage) {
  struct Case {
    std::string name;
    std::uint64_t green_stop, green_nudge;
    std::optional<double> progress;
    std::optional<double> uncovered;
    std::string ending;
    std::uint64_t steps;
  };
  // In the second case progress is 0.9 and green_stop is 2: the run isn't stopped at 2 passing
  // steps but at 3 * 2 = 6. With progress at 0.4 it stops at 2. In the last case a green_stop of 1
  // would end step 1, but the 0.6 coverage finding moves the end to step 2.
  const std::vector<Case> cases = {
      {"held at once", 1, 0, std::nullopt, std::nullopt, R"({"reason":"tests_held"})", 1},
      {"progress holds it back until three times", 2, 99, 0.9, std::nullopt, R"({"reason":"tests_held"})", 6},
      {"low progress stops at the bound", 2, 99, 0.4, std::nullopt, R"({"reason":"tests_held"})", 2},
      // An uncovered finding ends its step; the next all-passing step may stop.
      {"coverage says uncovered", 1, 0, std::nullopt, 0.6, R"({"reason":"tests_held"})", 2},
  };
  for (const auto& c : cases) {
    TestRig rig;
    rig.limits.max_steps = 8;
    rig.limits.green_stop = c.green_stop;
    rig.limits.green_nudge = c.green_nudge;
    rig.test_file("a.sh", "script-a", true);
    // A case without a value gives a judgment with no answers, which is different from an answer
    // of 0. The first case shows that a missing progress doesn't hold the stop back.
    rig.judge.by_set[std::string(loop_fakes::judge_set)] = [&](const Json&) {
      return c.progress ? judgment({{"progress", *c.progress}}) : judgment({});
    };
    rig.judge.by_set[std::string(kCoverageSet)] = [&](const Json&) {
      return c.uncovered ? judgment({{"uncovered", *c.uncovered}}) : judgment({});
    };
    rig.generator.replies.push_back(step("freeze", {"make"}, true));
    for (int i = 2; i <= 8; ++i) rig.generator.replies.push_back(step("work", {"make " + std::to_string(i)}));
    const auto finished = rig.go();
    EXPECT_EQ(rig.ending(finished), c.ending) << c.name;
    EXPECT_EQ(finished.outcome.steps, c.steps) << c.name;
    // The same test list is asked about once.
    EXPECT_EQ(rig.judge.of(kCoverageSet).size(), 1u) << c.name;
    EXPECT_EQ(rig.observer.of("covered").size(), 1u) << c.name;
  }
}

// The first half stays under the stop bound: three passing steps are past green_nudge at 2 but
// short of green_stop at 5, so the run gets a note and isn't ended. The note gives the current
// streak of 3, not the bound.
TEST(LoopFinishTest, NudgeAndCoverageNotes) {
  TestRig rig;
  rig.limits.max_steps = 3;
  rig.limits.green_stop = 5;
  rig.limits.green_nudge = 2;
  rig.test_file("a.sh", "script-a", true);
  rig.judge.by_set[std::string(loop_fakes::judge_set)] = [](const Json&) { return judgment({{"progress", 0.9}}); };
  rig.generator.replies = {step("freeze", {"make"}, true), step("work", {"make 2"}), step("work", {"make 3"})};
  const auto finished = rig.go();
  EXPECT_EQ(finished.state.notes.back(),
            "Every acceptance test has passed for 3 steps in a row. Set finished to true now, unless you can name a "
            "specific requirement of the task that no test covers; then write a test for it, set freeze_tests to true "
            "to add it, and fix the code. The host ends the run after 5 steps in a row with every test passing.");

  // The second half puts a freeze, a finish and a coverage finding into a single step. The finding
  // wins, and with one step allowed the run ends at its step limit.
  TestRig uncovered;
  uncovered.limits.max_steps = 1;
  uncovered.test_file("a.sh", "script-a", true);
  uncovered.judge.by_set[std::string(kCoverageSet)] = [](const Json& asked) {
    EXPECT_EQ(compact(asked), R"({"task":"Write hello.txt.","tests":[{"name":"a.sh","script":"script-a"}]})");
    return judgment({{"uncovered", 0.6}});
  };
  uncovered.generator.replies = {step("freeze and finish", {"make"}, true, true)};
  const auto held = uncovered.go();
  EXPECT_EQ(uncovered.ending(held), R"({"reason":"step_limit"})");  // the finish was not considered
  EXPECT_EQ(held.state.notes.back(),
            "Every frozen test passes, but Orwick judged that the task states something no test checks. Go through "
            "the task's requirements, outputs, formats, and values one at a time, write a test under /tmp/acceptance "
            "for each one no test checks, set freeze_tests to true to add them, and fix what they find before "
            "finishing.");
  EXPECT_EQ(uncovered.observer.of("covered")[0].at("uncovered"), true);
}

// Both replies ask to finish. The first is turned down by the one adversarial round allowed, and
// the second is accepted because that round is used up, so the run ends after two steps with one
// "gated" event.
TEST(LoopFinishTest, GatesRefuseAFinish) {
  TestRig rig;
  rig.limits.max_steps = 4;
  rig.limits.gates.adversarial = 1;
  rig.limits.gates.budget_fraction = 2;
  rig.test_file("a.sh", "script-a", true);
  rig.generator.replies = {step("freeze", {"make"}, true, true), step("again", {"make 2"}, false, true)};
  const auto finished = rig.go();
  EXPECT_EQ(rig.ending(finished), R"({"reason":"finished"})");
  EXPECT_EQ(finished.outcome.steps, 2u);
  const auto gated = rig.observer.of("gated");
  ASSERT_EQ(gated.size(), 1u);
  EXPECT_EQ(compact(gated[0].at("checked")),
            R"({"check":"adversarial","judgments":[],"refused":true,"detail":["round 1 of 1"]})");
  EXPECT_NE(rig.generator.calls[1].second.find(
                "- Every frozen test passes, and budget is left, so try to break the solution before finishing (round "
                "1 of 1)."),
            std::string::npos);
}

// The oracle session and the loop draw on the same generator, so the first two replies go to the
// session and the third to the loop. max_steps is 1 and the loop still gets its step, so session
// steps don't count towards it.
TEST(LoopFinishTest, OracleChecksJoinTheFirstFreeze) {
  TestRig rig;
  rig.limits.gates.oracle = true;
  rig.limits.gates.oracle_steps = 2;
  rig.limits.max_steps = 1;
  rig.env->files["/tmp/oracle/sum.sh"] = "oracle-sum";
  rig.env->files["/tmp/oracle/free.sh"] = "oracle-free";
  // The two checks run before any work is done. One that passes already proves nothing and is
  // reported as trivial; one that fails is kept and joins the frozen tests.
  rig.passing["oracle-sum"] = false;
  rig.passing["oracle-free"] = true;
  rig.test_file("a.sh", "script-a", false);
  rig.generator.replies = {bad_reply("not json"), step("write checks", {"write"}, false, true),
                           step("freeze", {"make"}, true)};
  const auto finished = rig.go();
  EXPECT_EQ(rig.observer.tags()[0], "oracle_step");
  const auto report = rig.observer.of("oracle");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(compact(report[0].at("report")),
            R"({"steps":2,"written":["oracle-free.sh","oracle-sum.sh"],"trivial":["oracle-free.sh"],)"
            R"("kept":["oracle-sum.sh"],"stopped":null})");
  ASSERT_EQ(finished.state.tests.size(), 2u);
  // The kept check goes in ahead of a.sh under a name with "oracle-" in front, which keeps it
  // apart from a file of the same name in the acceptance folder.
  EXPECT_EQ(finished.state.tests[0], (state::Test{"oracle-sum.sh", "oracle-sum", false}));
  EXPECT_EQ(rig.env->ran[0], "mkdir -p /tmp/oracle");
  // The session's prompts: its own step notes, the bad reply's note, and the system text's addition.
  const std::string& first = rig.generator.calls[0].second;
  EXPECT_NE(first.find("- Step 1 of 2: one step is left after this one. Write the check scripts under /tmp/oracle "
                       "now, and use the last step only to fix them."),
            std::string::npos);
  const std::string& second = rig.generator.calls[1].second;
  EXPECT_NE(second.find("- Step 1's reply couldn't be used (not json); reply with the JSON object the format asks "
                        "for.\n- This is the session's last step (step 2 of 2)"),
            std::string::npos);
  EXPECT_TRUE(rig.generator.calls[0].first.ends_with("Set finished to true once they are written."));
  // The unusable reply carries a price of zero, which is a known cost, so nothing is listed as
  // unknown.
  EXPECT_EQ(finished.outcome.cost_unknown.size(), 0u);
}

// x.sh is in the folder before the session starts, so it is collected even when the session takes
// no step. What differs between the cases is the step count and the reason in "stopped".
TEST(LoopFinishTest, OracleStopsEarly) {
  struct Case {
    std::string name;
    std::function<void(TestRig&)> setup;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"no steps", [](TestRig& r) { r.limits.gates.oracle_steps = 0; },
       R"({"steps":0,"written":["oracle-x.sh"],"trivial":[],"kept":["oracle-x.sh"],"stopped":null})"},
      {"deadline passed", [](TestRig& r) { r.limits.max_seconds = 0; },
       R"({"steps":0,"written":["oracle-x.sh"],"trivial":[],"kept":["oracle-x.sh"],"stopped":"the run's time limit"})"},
      {"deadline beyond the clock",
       [](TestRig& r) {
         // The largest count of seconds can't be added to the clock's time as it is. The case
         // expects such a limit to act as one that is never reached, not as one already passed.
         r.limits.max_seconds = std::numeric_limits<std::uint64_t>::max();
         r.limits.gates.oracle_steps = 1;
         r.generator.replies = {step("done", {}, false, true)};
       },
       R"({"steps":1,"written":["oracle-x.sh"],"trivial":[],"kept":["oracle-x.sh"],"stopped":null})"},
      {"budget spent",
       [](TestRig& r) {
         // The single reply costs 0.01, exactly the limit, so reaching the limit is enough to stop
         // the session after one step.
         r.limits.max_usd = 0.01;
         r.generator.replies = {step("look", {"ls"})};
       },
       R"({"steps":1,"written":["oracle-x.sh"],"trivial":[],"kept":["oracle-x.sh"],"stopped":"the run's spend limit"})"},
      {"three bad replies",
       [](TestRig& r) {
         // Three is max_bad_replies in test_limits, and the fourth session step is never taken.
         // The reason names the last error, "c".
         r.generator.replies = {bad_reply("a"), bad_reply("b"), bad_reply("c")};
       },
       R"({"steps":3,"written":["oracle-x.sh"],"trivial":[],"kept":["oracle-x.sh"],)"
       R"("stopped":"replies didn't match the format: c"})"},
  };
  for (const auto& c : cases) {
    TestRig rig;
    rig.limits.gates.oracle = true;
    rig.limits.gates.oracle_steps = 4;
    rig.limits.max_steps = 0;
    rig.env->files["/tmp/oracle/x.sh"] = "oracle-x";
    rig.passing["oracle-x"] = false;
    // Runs after the shared settings, so a case can override them, as "no steps" does with
    // oracle_steps. max_steps at 0 keeps the loop itself from taking replies.
    c.setup(rig);
    (void)rig.go();
    const auto report = rig.observer.of("oracle");
    ASSERT_EQ(report.size(), 1u) << c.name;
    EXPECT_EQ(compact(report[0].at("report")), c.report) << c.name;
  }
}

}  // namespace loop_finish_tests
}  // namespace pellumbrix_loop_test
