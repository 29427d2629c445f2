// The step loop over an in-memory environment, a scripted model and judge, and a
// recording observer: its endings, notes, events, hook events and spend labels.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "loop_fakes.h"
#include "pellumbrix_loop/transcript.h"
#include "platform/json_text.h"

namespace pellumbrix_loop_test {
namespace loop_run_tests {

using loop_fakes::action;
using loop_fakes::bad_reply;
using loop_fakes::exited;
using loop_fakes::Json;
using loop_fakes::judgment;
using loop_fakes::reply;
using loop_fakes::Rig;
using loop_fakes::test_hook;
namespace models = pellumbrix_loop::models;
namespace state = pellumbrix_loop::state;
using platform::json::compact;
using quorb_sdk::events::Event;
using quorb_sdk::outcome::HookOutcome;

// Shared by the cases where a hook ends the run, once before any step and once in the middle of a
// step's commands.
HookOutcome halting() {
  HookOutcome answer;
  answer.stop = quorb_sdk::outcome::StopRequest::halt();
  return answer;
}

// Without commands and with real text this is a question the loop can pass to the user. The
// commands parameter exists so a test can break that shape on purpose.
models::Generated question(std::string text, std::vector<std::string> commands = {}) {
  models::NextAction next = action("ask", std::move(commands));
  next.ask = models::Ask::Question;
  next.reply = std::move(text);
  return reply(next);
}

// Each case prepares a new rig, runs it to the end and compares the ending's JSON and the step
// count. The step in which a run ends is counted too, so only endings reached before the first
// step report 0.
TEST(LoopRunTest, Endings) {
  struct Case {
    std::string name;
    // Takes the rig by reference because some callbacks installed here capture it and read it
    // while the run is going on; they have to see the same rig that runs.
    std::function<void(Rig&)> setup;
    std::string ending;
    std::uint64_t steps;
  };
  // A limit of zero is already used up before step 1, so these cases need no scripted replies.
  const std::vector<Case> cases = {
      {"no steps allowed", [](Rig& r) { r.limits.max_steps = 0; }, R"({"reason":"step_limit"})", 0},
      {"no time allowed", [](Rig& r) { r.limits.max_seconds = 0; }, R"({"reason":"time_limit"})", 0},
      {"no money allowed", [](Rig& r) { r.limits.max_usd = 0; }, R"({"reason":"spend_limit"})", 0},
      {"halt at the start",
       [](Rig& r) { r.hooks.push_back(test_hook("h", Event::SessionStart, [](const auto&) { return halting(); })); },
       R"({"reason":"stopped"})", 0},
      {"step limit",
       [](Rig& r) {
         // Both replies are used, and the limit ends the run before a third one is asked for.
         r.limits.max_steps = 2;
         r.generator.replies = {reply(action("a", {"ls"})), reply(action("b", {"pwd"}))};
       },
       R"({"reason":"step_limit"})", 2},
      {"time limit",
       [](Rig& r) {
         // The clock stands at 0, 40 and 80 seconds before steps 1 to 3, all below 100, and at 120
         // before a fourth. The limit is tested between steps, so a step under way may pass it.
         r.limits.max_seconds = 100;
         r.generator.on_generate = [&r] { r.clock.advance(std::chrono::seconds(40)); };
         // More replies than the three steps use, so that the limit ends the run and not the end
         // of the script. The spend case below does the same.
         for (int i = 0; i < 5; ++i) r.generator.replies.push_back(reply(action("a", {"echo " + std::to_string(i)})));
       },
       R"({"reason":"time_limit"})", 3},
      {"spend limit",
       [](Rig& r) {
         // Two replies cost 0.04, which still leaves room for a third; its 0.06 passes the limit,
         // so the overspend is at most what was begun before the check.
         r.limits.max_usd = 0.05;
         for (int i = 0; i < 5; ++i)
           r.generator.replies.push_back(reply(action("a", {"echo " + std::to_string(i)}), 0.02));
       },
       R"({"reason":"spend_limit"})", 3},
      {"bad replies",
       [](Rig& r) {
         // A reply that can't be used still counts as a step, and the ending's detail comes from
         // the last one, not the first.
         r.limits.max_bad_replies = 2;
         r.generator.replies = {bad_reply("first"), bad_reply("second")};
       },
       R"({"reason":"bad_replies","detail":"second"})", 2},
      {"idle",
       [](Rig& r) {
         // The commands "true" and ":" do nothing, so a reply holding only those is as idle as one
         // with no commands at all.
         r.limits.max_idle_replies = 2;
         r.generator.replies = {reply(action("a", {"true", ":"})), reply(action("b"))};
       },
       R"({"reason":"idle"})", 2},
      {"finished without tests", [](Rig& r) { r.generator.replies = {reply(action("done", {}, true))}; },
       R"({"reason":"finished"})", 1},
      {"no capacity",
       [](Rig& r) {
         // The generator's reset time is carried into the ending's detail unchanged.
         r.generator.out_of_capacity = models::Exhausted{1'700'000'000};
         r.generator.replies = {reply(action("a", {"ls"}))};
       },
       R"({"reason":"no_capacity","detail":{"resets_at":1700000000}})", 1},
      {"asked",
       [](Rig& r) {
         // Asking has to be switched on for a question to end the run. With it off, the same reply
         // only earns a note, as NotesToTheModel shows.
         r.limits.ask = true;
         r.generator.replies = {question("Which one?")};
       },
       R"({"reason":"asked","detail":{"ask":"question"}})", 1},
      {"stuck",
       [](Rig& r) {
         // The judge gives the same answers every time, so nothing resets the count. Nine replies
         // are more than the five steps used, which leaves the guard to end the run.
         r.limits.stuck_steps = 1;  // a threshold of 4
         r.judge.by_set[std::string(loop_fakes::judge_set)] = [](const Json&) {
           return judgment({{"repeating", 0.9}, {"progress", 0.1}});
         };
         for (int i = 0; i < 9; ++i) r.generator.replies.push_back(reply(action("again", {"make"})));
       },
       R"({"reason":"stuck","detail":"it repeated an approach that already failed, without progress, for 4 steps in a row"})",
       5},
      {"stopped after the generation",
       [](Rig& r) {
         // The stop turns true once the model has been called, so it is noticed inside step 1 and
         // that step is still counted.
         r.env->stop_when = [&r] { return !r.generator.calls.empty(); };
         r.generator.replies = {reply(action("a", {"ls"}))};
       },
       R"({"reason":"stopped"})", 1},
      {"halt after a command",
       [](Rig& r) {
         // The hook answers after "ls", while "pwd" is still waiting, so the halt lands between
         // two commands of one step.
         r.hooks.push_back(test_hook("h", Event::PostToolUse, [](const auto&) { return halting(); }));
         r.generator.replies = {reply(action("a", {"ls", "pwd"}))};
       },
       R"({"reason":"stopped"})", 1},
      {"checks passed",
       [](Rig& r) {
         // The test is in the starting state, so there is something to run after the step's
         // command. The model never says it has finished; the passing check alone ends the run.
         r.limits.checks_stop = 0;  // one passing run is enough
         r.start.tests = {state::Test{"check.sh", "exit 0", std::nullopt}};
         r.generator.replies = {reply(action("a", {"make"}))};
       },
       R"({"reason":"checks_passed"})", 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.setup(rig);
    const auto finished = rig.go();
    EXPECT_EQ(compact(pellumbrix_loop::run::to_json(finished.outcome.ending)), c.ending) << c.name;
    EXPECT_EQ(finished.outcome.steps, c.steps) << c.name;
    const auto tags = rig.observer.tags();
    // Stops this case here if nothing was observed, since back() on an empty vector is undefined.
    ASSERT_FALSE(tags.empty()) << c.name;
    EXPECT_EQ(tags.back(), "ended") << c.name;
    // Observers can rely on one closing event for every ending listed above, even when no step
    // ran.
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "ended"), 1) << c.name;
  }
}

// Runs two steps with a mix of priced and unpriced calls, then checks the order of events, the
// labels on unpriced calls and the input of the hook that closes the session.
TEST(LoopRunTest, EventsAndSpendLabels) {
  Rig rig;
  rig.limits.max_steps = 2;
  models::Generated priced = reply(action("look", {"ls", "cat x"}));
  // Clearing the price and giving a reason makes this an unpriced call. The judge below also drops
  // its price, so each of its two judgments leaves an entry.
  priced.usd.reset();
  priced.cost_unknown = "no price";
  rig.generator.replies = {priced, reply(action("then", {"pwd"}), 0.25)};
  rig.judge.by_set[std::string(loop_fakes::judge_set)] = [](const Json&) {
    models::Judgment j = judgment({{"done", 0.1}});
    j.usd.reset();
    return j;
  };
  std::vector<Json> session_end;
  rig.hooks.push_back(test_hook("end", Event::SessionEnd, [&](const auto& call) {
    session_end.push_back(*call.input);
    return HookOutcome::allow();
  }));
  const auto finished = rig.go();
  // Each step is judged before it is generated, then there is one "ran" per command. No judgment
  // follows the last step, since the limit ends the run first.
  EXPECT_EQ(rig.observer.tags(),
            (std::vector<std::string>{"judged", "generated", "ran", "ran", "judged", "generated", "ran", "ended"}));
  const Json generated = rig.observer.of("generated")[0];
  EXPECT_EQ(generated.at("prompt_chars"), rig.generator.calls[0].second.size());
  EXPECT_EQ(rig.observer.of("ran")[1].at("result").at("command"), "cat x");
  std::vector<std::string> labels;
  for (const auto& cost : finished.outcome.cost_unknown) labels.push_back(cost.at);
  // The labels come grouped by account, the model's ahead of the judge's, so "step 1 model" leads
  // although the judgment was observed first.
  EXPECT_EQ(labels, (std::vector<std::string>{"step 1 model", "step 1 Orwick", "step 2 Orwick"}));
  EXPECT_EQ(finished.outcome.known_usd, 0.26);
  EXPECT_EQ(session_end.size(), 1u);
  EXPECT_EQ(compact(session_end[0]), R"({"ending":{"reason":"step_limit"},"steps":2})");
  EXPECT_EQ(rig.generator.warms, 3u);  // at the start, and before each step's commands
  EXPECT_EQ(finished.state.actions.size(), 2u);
  EXPECT_EQ(rig.observer.events.back().at("outcome").at("steps"), 2);
}

// The first reply of each case provokes a note, and the second prompt must end with exactly the
// expected list. Two steps are needed because a note is only visible in the prompt that follows
// it.
TEST(LoopRunTest, NotesToTheModel) {
  const std::string idle_note =
      "Step 1 ran no commands and asked for no file that wasn't already in view. The latest Files in view already "
      "holds the current contents of those files, read after the last command ran; asking for them again shows "
      "nothing new. Run a command that moves the task forward, or set finished to true if the task is complete.";
  // The command keeps this reply from being idle as well, so the approval note stands alone in its
  // case.
  models::NextAction approval = action("may I", {"ls"});
  approval.ask = models::Ask::Approval;
  models::NextAction approval_done = action("done", {}, true);
  approval_done.ask = models::Ask::Approval;
  struct Case {
    std::string name;
    bool ask;
    models::Generated first;
    std::vector<std::string> notes;  // what the second prompt lists
  };
  // The long error is cut after 300 of its 400 characters and the marker names the 100 left out. A
  // question without commands also counts as idle when it can't be passed on, so those cases list
  // two notes in that order, while the one with "ls" gets a single note. Text made of spaces
  // counts as no text, and "true;" and " : " still count as doing nothing despite the semicolon
  // and spaces.
  const std::vector<Case> cases = {
      {"bad reply",
       false,
       bad_reply(std::string(400, 'e')),
       {"Step 1's reply couldn't be used (" + std::string(300, 'e') +
        "\n[\u2026 100 characters left out \u2026]\n); reply with the JSON object the format asks for."}},
      {"approval",
       false,
       reply(approval),
       {"Step 1 asked for approval, but every step is already approved; take it without asking and carry on."}},
      {"question, nobody answers",
       false,
       question("Which?"),
       {"Step 1 asked the user, but nobody answers questions in this run; decide yourself and carry on.", idle_note}},
      {"question with commands",
       true,
       question("Which?", {"ls"}),
       {"Step 1 asked the user, but a question needs no commands and its text in reply; ask again that way, or carry "
        "on."}},
      {"question without text",
       true,
       question("   "),
       {"Step 1 asked the user, but a question needs no commands and its text in reply; ask again that way, or carry "
        "on.",
        idle_note}},
      {"only placeholders", false, reply(action("nothing", {"true;", " : "})), {idle_note}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.limits.ask = c.ask;
    rig.limits.max_steps = 2;
    rig.generator.replies = {c.first, reply(action("go on", {"ls"}))};
    (void)rig.go();
    // Guards the index below, since a run that ended after one step has no second prompt.
    ASSERT_EQ(rig.generator.calls.size(), 2u) << c.name;
    const std::string& prompt = rig.generator.calls[1].second;
    std::string want = "\n\n## Notes from the host\n";
    for (const auto& note : c.notes) want += "\n- " + note;
    // Matching the end of the prompt proves that the notes are its last section and that no
    // further note follows. The min in the failure message keeps the unsigned subtraction from
    // wrapping when the prompt is shorter than 800 characters.
    EXPECT_TRUE(prompt.ends_with(want)) << c.name << "\n"
                                        << prompt.substr(prompt.size() - std::min<std::size_t>(prompt.size(), 800));
  }
  // A finished step that asks for approval gets no note.
  Rig rig;
  // Finishing takes precedence over the request for approval, so the run ends with its notes
  // empty.
  rig.generator.replies = {reply(approval_done)};
  EXPECT_TRUE(rig.go().state.notes.empty());
}

// Runs the same step twice, once with a failing exit code and once with a timeout, and expects the
// remaining commands to be skipped either way.
TEST(LoopRunTest, FailingCommandSkipsTheRest) {
  for (const bool timed_out : {false, true}) {
    Rig rig;
    rig.limits.max_steps = 1;
    // The timed-out result carries exit code 0, so it is the flag by itself that has to stop the
    // step.
    rig.env->answers["make"] = state::CommandResult{"make", timed_out ? 0 : 2, timed_out, 1, "boom"};
    std::vector<Json> batches;
    // This hook is called once for the whole step and sees only the commands that ran. The context
    // it returns turns into a note prefixed with its source, "[batch] seen".
    rig.hooks.push_back(test_hook("batch", Event::PostToolBatch, [&](const auto& call) {
      batches.push_back(*call.input);
      HookOutcome answer = HookOutcome::allow();
      answer.context = quorb_sdk::outcome::Context{"batch", "seen", 0};
      return answer;
    }));
    rig.generator.replies = {reply(action("build", {"ls", "make", "make test", "make install"}))};
    const auto finished = rig.go();
    ASSERT_EQ(finished.state.actions.size(), 1u);
    const state::Action& done = finished.state.actions[0];
    // Two results and two skipped commands account for all four requested, so the record shows
    // what was left undone.
    EXPECT_EQ(done.results.size(), 2u);
    EXPECT_EQ(done.skipped, (std::vector<std::string>{"make test", "make install"}));
    EXPECT_EQ(rig.env->ran, (std::vector<std::string>{"ls", "make"}));
    EXPECT_EQ(rig.env->timeouts[0], std::chrono::seconds(30));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(
        compact(batches[0]),
        std::string(R"({"step":1,"results":[{"command":"ls","response":{"exit":0,"timed_out":false,"output":""}},)") +
            R"({"command":"make","response":{"exit":)" + (timed_out ? "0" : "2") + R"(,"timed_out":)" +
            (timed_out ? "true" : "false") + R"(,"output":"boom"}}]})");
    EXPECT_EQ(finished.state.notes, std::vector<std::string>{"[batch] seen"});
  }
}

// When the first judgment runs beside the generation, the prompt can't contain it yet and carries
// a placeholder instead. That placeholder is how the test tells the two ways apart.
TEST(LoopRunTest, FirstJudgmentBesideTheGeneration) {
  struct Case {
    bool beside, strong, actions_before, expect_beside;
  };
  // The first row meets all the conditions and each later row breaks one: the option is off, a
  // stronger model is present, or the run starts with earlier actions.
  const std::vector<Case> cases = {
      {true, false, false, true}, {false, false, false, false}, {true, true, false, false}, {true, false, true, false}};
  for (const auto& c : cases) {
    Rig rig;
    rig.limits.max_steps = 1;
    rig.limits.first_judgment_beside = c.beside;
    rig.limits.acceptance = true;
    rig.limits.route = pellumbrix_loop::run::Route::Always;
    rig.with_strong = c.strong;
    if (c.actions_before) rig.start.actions = {state::Action{1, "earlier", {}, {}}};
    rig.judge.by_set[std::string(loop_fakes::judge_set)] = [](const Json&) { return judgment({{"done", 0.25}}); };
    // Both models get a script because the row decides which one is called: the stronger one takes
    // the step when it is present.
    rig.generator.replies = {reply(action("a", {"ls"}))};
    rig.strong.replies = {reply(action("a", {"ls"}))};
    (void)rig.go();
    const auto& calls = c.strong ? rig.strong.calls : rig.generator.calls;
    ASSERT_EQ(calls.size(), 1u);
    const bool saw_placeholder = calls[0].second.find(std::string(pellumbrix_loop::transcript::first_judgment)) !=
                                 std::string::npos;
    EXPECT_EQ(saw_placeholder, c.expect_beside);
    EXPECT_EQ(rig.judge.of(loop_fakes::judge_set).size(), 1u);
    // The judgment is reported first in every row, so an observer sees the same order whether or
    // not the two ran side by side.
    EXPECT_EQ(rig.observer.tags()[0], "judged");
  }
}

// Tries both sides of the threshold: 0.5 is hard enough for the stronger model and 0.49 isn't.
TEST(LoopRunTest, RouteDecidesTheStrongerModel) {
  for (const double hard : {0.5, 0.49}) {
    Rig rig;
    rig.limits.acceptance = true;
    rig.limits.route = pellumbrix_loop::run::Route::Auto;
    rig.limits.max_steps = 3;
    rig.with_strong = true;
    // The expectation inside the callback pins what the judge is shown, which is the task and the
    // environment and nothing about steps.
    rig.judge.by_set["velquarine.pellumbrix.route.v1"] = [hard](const Json& asked) {
      EXPECT_EQ(compact(asked), R"({"task":"Write hello.txt.","environment":"A Debian container."})");
      models::Judgment j = judgment({{"hard", hard}});
      // Dropping the price makes the call show up among the unpriced ones, where its label can be
      // checked below.
      j.usd.reset();
      return j;
    };
    // Each model gets enough replies for the whole run, since how the steps are shared depends on
    // the assessment.
    for (int i = 0; i < 3; ++i) {
      rig.generator.replies.push_back(reply(action("m", {"echo " + std::to_string(i)})));
      rig.strong.replies.push_back(reply(action("s", {"echo s" + std::to_string(i)})));
    }
    const auto finished = rig.go();
    const auto assessed = rig.observer.of("assessed");
    ASSERT_EQ(assessed.size(), 1u);
    EXPECT_EQ(assessed[0].at("strong"), hard >= 0.5);
    EXPECT_EQ(rig.observer.tags()[0], "assessed");
    // The stronger model serves two of the three steps when the task is hard, then the ordinary
    // one takes over; otherwise it is never called.
    EXPECT_EQ(rig.strong.calls.size(), hard >= 0.5 ? 2u : 0u);  // strong_steps
    // The assessment comes before the first step, so it is booked under step 0.
    EXPECT_EQ(finished.outcome.cost_unknown[0].at, "step 0 Orwick");
  }
}

// The model says it has finished three times. Step 1 is kept going by steering, step 2 by the
// hook's block, and step 3 is let through, which is why the hook is asked only twice.
TEST(LoopRunTest, StopHookAndSteeringKeepAFinishGoing) {
  Rig rig;
  std::vector<Json> stops;
  int blocks = 1;
  rig.hooks.push_back(test_hook("stop", Event::Stop, [&](const auto& call) {
    stops.push_back(*call.input);
    HookOutcome answer;
    // The counter drops on each call, so the first call blocks and the next leaves the answer
    // without a stop.
    if (blocks-- > 0) answer.stop = quorb_sdk::outcome::StopRequest::block("not yet");
    return answer;
  }));
  // Steering that arrives as the model finishes keeps it going without asking the hooks.
  rig.env->steering_batches = {{}, {"one more thing"}};
  rig.generator.replies = {reply(action("done", {}, true)), reply(action("done", {}, true)),
                           reply(action("done", {}, true))};
  const auto finished = rig.go();
  EXPECT_EQ(compact(pellumbrix_loop::run::to_json(finished.outcome.ending)), R"({"reason":"finished"})");
  EXPECT_EQ(finished.outcome.steps, 3u);
  ASSERT_EQ(stops.size(), 2u);
  // The flag is false on the first question and true after a block, so a hook can tell that it has
  // already held the run back.
  EXPECT_EQ(compact(stops[0]), R"({"step":2,"stop_hook_active":false})");
  EXPECT_EQ(compact(stops[1]), R"({"step":3,"stop_hook_active":true})");
  // The message is recorded under step 2, the step that it reaches, not the one that was
  // finishing.
  EXPECT_EQ(finished.state.steering, (std::vector<state::Steering>{{2, "one more thing"}}));
  // The reason for the block reaches the model as a note in the next prompt, so it learns why it
  // has to go on.
  EXPECT_NE(rig.generator.calls[2].second.find("\n- not yet"), std::string::npos);
}

// One very long output forces the log to start over, and the hook has to hear of it once, with the
// step and the running count.
TEST(LoopRunTest, CompactionIsAnnounced) {
  Rig rig;
  rig.limits.max_steps = 3;
  // The size is chosen to overflow the log by itself, so one command is enough and the later steps
  // stay small.
  rig.env->answers["big"] = exited("big", 0, std::string(700'000, 'o'));
  std::vector<Json> compactions;
  rig.hooks.push_back(test_hook("c", Event::PostCompact, [&](const auto& call) {
    compactions.push_back(*call.input);
    return HookOutcome::allow();
  }));
  rig.generator.replies = {reply(action("a", {"big"})), reply(action("b", {"ls"})), reply(action("c", {"pwd"}))};
  (void)rig.go();
  // The step after the long output would send the log past its bound, so that step
  // starts it over: no prompt passes the bound.
  ASSERT_EQ(compactions.size(), 1u);
  // Step 2 is named, not step 1, because the log is rebuilt while the next prompt is being made.
  EXPECT_EQ(compact(compactions[0]), R"({"step":2,"compactions":1})");
  EXPECT_NE(rig.generator.calls[1].second.find("# Steps so far"), std::string::npos);
  for (const auto& call : rig.generator.calls) EXPECT_LE(call.second.size(), pellumbrix_loop::transcript::most_bytes);
}

// A step that names no files keeps the earlier view, and a step that names some replaces it whole,
// so "a" is gone after step 3.
TEST(LoopRunTest, ViewKeepsOrReplacesTheFiles) {
  Rig rig;
  rig.limits.max_steps = 3;
  rig.env->files = {{"a", "A"}, {"b", "B"}};
  models::NextAction first = action("look", {"ls"});
  // The spaces around "b" are trimmed before the file is looked up, as the reads below show.
  first.view = {"a", " b "};
  models::NextAction second = action("more", {"pwd"});
  models::NextAction third = action("only b", {"id"});
  third.view = {"b"};
  rig.generator.replies = {reply(first), reply(second), reply(third)};
  const auto finished = rig.go();
  EXPECT_EQ(finished.state.files, (std::vector<state::File>{{"b", "B"}}));
  // Step 2 reads both files again although it asked for none, because the kept view is refreshed
  // at every step. Step 3 reads only "b".
  EXPECT_EQ(rig.env->reads, (std::vector<std::string>{"a", "b", "a", "b", "b"}));
}

}  // namespace loop_run_tests
}  // namespace pellumbrix_loop_test
