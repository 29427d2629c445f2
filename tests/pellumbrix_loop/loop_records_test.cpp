// The loop's records: limits, the thirteen endings with their JSON and debug texts,
// spend booking, the outcome, events, and the stuck guard's rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "pellumbrix_loop/run.h"
#include "platform/json_text.h"

namespace pellumbrix_loop_test {
namespace loop_records_tests {

namespace run = pellumbrix_loop::run;
namespace state = pellumbrix_loop::state;
namespace models = pellumbrix_loop::models;
using platform::json::compact;
using Kind = run::Ending::Kind;

// Comparing the whole string pins the key order as well as the values. Only three fields are set
// here, so the rest of the text shows the defaults: an unset optional is written as null instead
// of being left out, and the nested gates object is always written in full.
TEST(LoopRecordsTest, LimitsJson) {
  run::Limits limits;
  limits.max_steps = 5;
  limits.max_usd = 2.5;
  limits.route = run::Route::Auto;
  EXPECT_EQ(compact(run::to_json(limits)),
            R"({"max_steps":5,"max_seconds":null,"max_usd":2.5,"command_seconds":0,"test_seconds":0,)"
            R"("max_bad_replies":0,"max_idle_replies":0,"acceptance":false,"max_refused_finishes":0,"green_nudge":0,)"
            R"("green_stop":0,"route":"auto","strong_steps":0,"gates":{"requirements":false,"target":false,)"
            R"("credible":false,"doubt":0.9,"adversarial":0,"budget_fraction":0.5,"oracle":false,"oracle_steps":8},)"
            R"("ask":false,"first_judgment_beside":false,"stuck_steps":null,"checks_stop":null})");
  // The text above already covers the name for Auto, so only these two names are left to check.
  EXPECT_EQ(run::to_string(run::Route::Always), "always");
  EXPECT_EQ(run::to_string(run::Route::Never), "never");
}

// Each row pairs an ending with the two texts made from it. A kind that carries no data gives a
// lone reason, while the others add a detail that is either a plain string or an object, so a
// reader of the JSON has to choose by reason.
TEST(LoopRecordsTest, EveryEnding) {
  struct Case {
    run::Ending ending;
    std::string json;
    std::string debug;
  };
  // The expected texts are raw strings, so \" and \n in them are literal backslash escapes, while
  // the input on the same row holds a real quote and a real newline. NoCapacity has two rows
  // because a missing reset time must still appear, as null in the JSON and as None in the debug
  // text.
  const std::vector<Case> cases = {
      {run::Ending::of(Kind::Finished), R"({"reason":"finished"})", "Finished"},
      {run::Ending::of(Kind::StepLimit), R"({"reason":"step_limit"})", "StepLimit"},
      {run::Ending::of(Kind::TimeLimit), R"({"reason":"time_limit"})", "TimeLimit"},
      {run::Ending::of(Kind::SpendLimit), R"({"reason":"spend_limit"})", "SpendLimit"},
      {run::Ending::bad_replies("said \"no\"\n"), R"({"reason":"bad_replies","detail":"said \"no\"\n"})",
       R"(BadReplies("said \"no\"\n"))"},
      {run::Ending::of(Kind::Idle), R"({"reason":"idle"})", "Idle"},
      {run::Ending::of(Kind::Unaccepted), R"({"reason":"unaccepted"})", "Unaccepted"},
      {run::Ending::of(Kind::TestsHeld), R"({"reason":"tests_held"})", "TestsHeld"},
      {run::Ending::of(Kind::ChecksPassed), R"({"reason":"checks_passed"})", "ChecksPassed"},
      {run::Ending::no_capacity(1700000000), R"({"reason":"no_capacity","detail":{"resets_at":1700000000}})",
       "NoCapacity { resets_at: Some(1700000000) }"},
      {run::Ending::no_capacity(std::nullopt), R"({"reason":"no_capacity","detail":{"resets_at":null}})",
       "NoCapacity { resets_at: None }"},
      {run::Ending::asked(models::Ask::Question), R"({"reason":"asked","detail":{"ask":"question"}})",
       "Asked { ask: Question }"},
      {run::Ending::stuck("it \\ repeated"), R"({"reason":"stuck","detail":"it \\ repeated"})",
       R"(Stuck("it \\ repeated"))"},
      {run::Ending::of(Kind::Stopped), R"({"reason":"stopped"})", "Stopped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(run::to_json(c.ending)), c.json);
    EXPECT_EQ(c.ending.debug(), c.debug);
  }
}

// Follows one account through priced, bounded and open calls. The known sum grows by the exact
// price if there is one, otherwise by the part known to be spent, here 0.5 + 0.02 + 0.1 = 0.62.
TEST(LoopRecordsTest, SpendBooking) {
  run::Spend spend;
  // With a price of 0.5 present, the bound 9.0 and the known part 7.0 are both disregarded.
  spend.add_bounded(0.5, 9.0, "ignored", "exact", 7.0);  // an exact price never enters the unknowns
  // The bound 0.01 lies below the 0.02 already known to be spent, so the entry's upper value is
  // raised to 0.02. The absent reason is replaced by a fixed text.
  spend.add_bounded(std::nullopt, 0.01, std::nullopt, "low bound", 0.02);
  // A NaN bound can't be compared, so the known part 0.1 becomes the upper value and NaN never
  // reaches the sums.
  spend.add_bounded(std::nullopt, NAN, "r", "nan bound", 0.1);
  EXPECT_DOUBLE_EQ(spend.known, 0.62);
  ASSERT_EQ(spend.unknown.size(), 2u);
  EXPECT_EQ(compact(run::to_json(spend.unknown[0])),
            R"({"at":"low bound","reason":"no reason recorded","known_usd":0.02,"usd_upper":0.02})");
  EXPECT_EQ(spend.unknown[1].usd_upper, 0.1);
  // Both bounds ended up equal to their known parts, so they add nothing and the upper total is
  // the known 0.62.
  EXPECT_DOUBLE_EQ(*spend.upper(), 0.62);
  // One call without a bound takes away the upper total of the whole account, whatever the other
  // entries say.
  spend.add(std::nullopt, "unpriced", "open", 0.0);
  EXPECT_EQ(spend.upper(), std::nullopt);

  // judged() builds its label from the step number, while generated() uses the label the caller
  // passes. The judgment's bound of 0.3 stays in its entry and out of the known sum, which holds
  // just the generation's 0.2.
  run::Spend judged;
  models::Judgment judgment;
  judgment.usd_upper = 0.3;
  judgment.cost_unknown = "estimate";
  judged.judged(judgment, 4);
  models::Generated generated;
  generated.known_usd = 0.2;
  generated.cost_unknown = "partial";
  judged.generated(generated, "oracle step 1 model");
  EXPECT_EQ(compact(run::to_json(judged.unknown[0])),
            R"({"at":"step 4 Orwick","reason":"estimate","known_usd":0.0,"usd_upper":0.3})");
  EXPECT_EQ(judged.unknown[1].at, "oracle step 1 model");
  EXPECT_DOUBLE_EQ(judged.known, 0.2);
}

// Three accounts merge into one outcome. The known total is 1.0 + 0.25 = 1.25 and the upper total
// is 1.0 + 0.5 = 1.5, while usd is null because one call has no exact price.
TEST(LoopRecordsTest, OutcomeSumsTheThreeSpends) {
  run::Spend model;
  run::Spend orwick;
  run::Spend embeddings;
  model.add(1.0, std::nullopt, "step 1 model", 0);
  orwick.add_bounded(std::nullopt, 0.5, "why", "step 1 Orwick", 0.25);
  run::Searches searches;
  // A reason marks a lexical search and nullopt an embedding one. The repeated "no key" counts as
  // two searches but is listed once.
  searches.count("no key");
  searches.count(std::nullopt);
  searches.count("no key");
  std::vector<run::Used> used;
  // Uses with the same id merge into one entry that keeps the first digest. One call with each
  // flag value leaves 1 in both step counters.
  run::record_use(used, "e", "sha256:1", false);
  run::record_use(used, "e", "sha256:2", true);
  const run::Outcome outcome = run::outcome_of(run::Ending::of(Kind::Finished), 3, 1.5, model, orwick, embeddings,
                                               searches, used);
  EXPECT_EQ(compact(run::to_json(outcome)),
            R"({"ending":{"reason":"finished"},"steps":3,"seconds":1.5,"model_usd":1.0,"orwick_usd":null,)"
            R"("embedding_usd":0.0,"usd":null,"known_usd":1.25,"usd_upper":1.5,"cost_unknown":[{"at":"step 1 Orwick",)"
            R"("reason":"why","known_usd":0.25,"usd_upper":0.5}],"embedding_searches":1,"lexical_searches":2,)"
            R"("lexical_reasons":["no key"],"knowledge":[{"id":"e","digest":"sha256:1","kept_steps":1,)"
            R"("expanded_steps":1}],"knowledge_assisted":true})");
  EXPECT_EQ(run::total_text(outcome), "cost unknown, between $1.2500 and $1.5000 (1 call unpriced)");

  // An unbounded call in one account removes the upper total for all three, so the text changes
  // from "between" to "at least". The model's own sum stays exact at 1.0.
  embeddings.add(std::nullopt, "no price", "step 2 embeddings", 0);
  const run::Outcome open = run::outcome_of(run::Ending::of(Kind::Idle), 0, 0, model, orwick, embeddings, {}, {});
  EXPECT_EQ(open.usd_upper, std::nullopt);
  EXPECT_EQ(open.embedding_usd, std::nullopt);
  EXPECT_EQ(open.model_usd, 1.0);
  EXPECT_FALSE(open.knowledge_assisted);
  EXPECT_EQ(run::total_text(open), "cost unknown, at least $1.2500 (2 calls unpriced)");
  // With nothing unknown, the exact and upper totals agree and the text is a single amount.
  const run::Outcome exact = run::outcome_of(run::Ending::of(Kind::Idle), 0, 0, model, {}, {}, {}, {});
  EXPECT_EQ(exact.usd, 1.0);
  EXPECT_EQ(exact.usd_upper, 1.0);
  EXPECT_EQ(run::total_text(exact), "$1.0000");
}

// Checks the key order of each event, which holds because ordered_json keeps insertion order; a
// plain nlohmann::json would sort the keys.
TEST(LoopRecordsTest, EventShapes) {
  models::Judgment judgment;
  pellumbrix_loop::gate::OracleStep step{2, {}, {state::CommandResult{"ls", 0, false, 0, ""}}};
  struct Case {
    run::Event::Value value;
    std::vector<std::string> keys;
  };
  // The payloads are mostly default-built since only top-level keys are compared. An oracle step
  // spreads its fields beside the event name, whereas the oracle's report and the outcome stay
  // nested under one key.
  const std::vector<Case> cases = {
      {run::Event::Assessed{judgment, true}, {"event", "judgment", "strong"}},
      {run::Event::OracleStep{step}, {"event", "step", "generated", "results"}},
      {run::Event::Oracle{{}}, {"event", "report"}},
      {run::Event::Ended{{}}, {"event", "outcome"}},
      {run::Event::Generated{1, 10, {}}, {"event", "step", "prompt_chars", "generated"}},
      {run::Event::Tested{1, true, {}}, {"event", "step", "froze", "results"}},
      {run::Event::Gated{1, {}}, {"event", "step", "checked"}},
  };
  for (const auto& c : cases) {
    const nlohmann::ordered_json json = run::to_json(run::Event{c.value});
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, c.keys) << json.dump();
  }
  // The first 34 characters end just inside the "generated" key, so the tag and step number are
  // checked without pinning that payload.
  EXPECT_EQ(compact(run::to_json(run::Event{run::Event::OracleStep{step}})).substr(0, 34),
            R"({"event":"oracle_step","step":2,"g)");
  EXPECT_EQ(compact(run::to_json(run::Event{run::Event::Oracle{{1, {"a"}, {}, {"a"}, "why"}}})),
            R"({"event":"oracle","report":{"steps":1,"written":["a"],"trivial":[],"kept":["a"],"stopped":"why"}})");
}

// A step is stuck when it repeats and makes no progress. An answer of 0.5 or more counts as yes,
// and a missing answer is filled in from whether the last two actions had the same results.
TEST(LoopRecordsTest, StuckGuard) {
  state::State s;
  const state::CommandResult same{"make", 2, false, 1, "error"};
  // The two actions differ in number and text but share their results, and that is enough to count
  // as repeated.
  s.actions = {state::Action{1, "a", {same}, {}}, state::Action{2, "b", {same}, {}}};
  state::State fresh = s;
  // A different output alone, with the same command and exit code, makes the history count as
  // fresh.
  fresh.actions.back().results[0].output = "other";
  struct Case {
    models::Answers answers;
    bool repeated_history, stuck;
  };
  // NaN counts as an answer that isn't yes, so it doesn't fall back to the history: a NaN for
  // "repeating" clears the step even over a repeated history, while a NaN for "progress" means no
  // progress. With "repeating" at 0.9 and no "progress" answer, the history alone decides between
  // the two rows.
  const std::vector<Case> cases = {
      {{{"repeating", 0.5}, {"progress", 0.49}}, false, true},
      {{{"repeating", 0.5}, {"progress", 0.5}}, true, false},
      {{{"repeating", 0.49}, {"progress", 0.1}}, true, false},
      {{{"repeating", 0.9}}, true, true},
      {{{"repeating", 0.9}}, false, false},
      {{{"progress", 0.2}}, true, true},
      {{{"progress", NAN}}, true, true},
      {{{"repeating", NAN}}, true, false},
      {{}, true, true},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    models::Judgment judgment;
    judgment.answers = c.answers;
    EXPECT_EQ(run::stuck_step(judgment, c.repeated_history ? s : fresh), c.stuck) << judgment.render({});
  }
  // A single action has no earlier one to match, so without answers the guard stays quiet.
  state::State one;
  one.actions = {state::Action{1, "a", {same}, {}}};
  EXPECT_FALSE(run::stuck_step(models::Judgment{}, one));
}

}  // namespace loop_records_tests
}  // namespace pellumbrix_loop_test
