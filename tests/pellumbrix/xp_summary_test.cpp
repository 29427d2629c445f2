// The run driver's summary.json read as the experience ledger reads it: the run
// record and recipe of a reproduce claim come from the summary that
// pellumbrix::summary writes, so the member names the ledger reads cannot drift
// from the ones the run driver writes. (The ledger's events live below the run
// driver, so this cross-check lives here.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "nostr/xp/reproduce.h"
#include "pellumbrix/go.h"
#include "platform/json_text.h"

namespace xp_summary_tests {

using Json = nlohmann::ordered_json;
namespace rp = nostr::xp::reproduce;

struct SummaryRun {
  pellumbrix::Options options;
  pellumbrix::KnowledgeState knowledge;
  pellumbrix::tbench::Task task;
  pellumbrix_loop::state::State state;
  pellumbrix_loop::run::Outcome outcome;
  pellumbrix::tbench::Verdict verdict;

  std::string text() {
    const pellumbrix::RunFacts facts{"none", &knowledge};
    const pellumbrix::Finish finish{&task, "box", "registry/img:7", &state, &outcome, &verdict, std::nullopt};
    return platform::json::compact(pellumbrix::summary(options, facts, finish));
  }
};

SummaryRun graded_run() {
  SummaryRun run;
  run.options.task = "fix-git";
  run.options.model = "m1";
  run.options.effort = "high";
  run.options.kb = "off";
  run.knowledge.decision = Json{{"base_url", "http://127.0.0.1:9"}, {"model", "orwick-latest"}};
  run.outcome.ending.kind = pellumbrix_loop::run::Ending::Kind::Finished;
  run.outcome.steps = 12;
  run.outcome.seconds = 81.5;
  run.outcome.usd = 0.42;
  run.outcome.known_usd = 0.4;
  run.verdict.reward = 1.0;
  return run;
}

TEST(XpSummary, TheRunDriversSummaryGivesTheRunRecordAndRecipe) {
  SummaryRun run = graded_run();
  const std::string bytes = run.text();
  auto record_value = rp::record_from_summary(bytes);
  ASSERT_TRUE(record_value.has_value()) << record_value.error().display();
  auto record = rp::parse_record(*record_value);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->task, "fix-git");
  EXPECT_EQ(record->image, "registry/img:7");
  EXPECT_EQ(record->model, "m1");
  EXPECT_EQ(record->effort, "high");
  EXPECT_EQ(record->knowledge, "off");
  EXPECT_EQ(record->reward, 1.0);
  EXPECT_EQ(record->ending, std::optional<std::string>(std::string(run.outcome.ending.reason())));
  EXPECT_EQ(record->steps, 12U);
  EXPECT_EQ(record->seconds, 81.5);
  EXPECT_EQ(record->usd, 0.4);  // the known cost comes first
  EXPECT_EQ(record->summary.size, bytes.size());
  EXPECT_EQ(platform::json::compact(*record_value).find(R"("reward":1.0,)") != std::string::npos, true);
  EXPECT_TRUE(rp::check_run_record(*record, bytes).has_value());

  auto recipe = rp::recipe_from_summary(bytes, "terminal-bench", "2.0");
  ASSERT_TRUE(recipe.has_value()) << recipe.error().display();
  EXPECT_TRUE(record->follows(*rp::parse_recipe(*recipe)));
  EXPECT_EQ((*recipe)["agent"], "pellumbrix");
}

TEST(XpSummary, UngradedAndEffortlessRunsAreRefused) {
  SummaryRun ungraded = graded_run();
  ungraded.verdict = pellumbrix::tbench::Verdict::unknown("no reward file", "output");
  EXPECT_EQ(rp::record_from_summary(ungraded.text()).error().display(),
            "not_admitted: the run has no reward: it wasn't graded");
  SummaryRun effortless = graded_run();
  effortless.options.effort.reset();
  EXPECT_EQ(rp::record_from_summary(effortless.text()).error().display(), "malformed: summary.effort");
}

// A claim names the model that ran: on claude the default names run "opus".
TEST(XpSummary, AClaudeRunsClaimNamesTheModelClaudeRan) {
  SummaryRun run = graded_run();
  run.options.provider = "claude";
  run.options.model = "gpt-6.1-sol";
  const std::string bytes = run.text();
  auto recipe = rp::recipe_from_summary(bytes, "terminal-bench", "2.0");
  ASSERT_TRUE(recipe.has_value()) << recipe.error().display();
  EXPECT_EQ((*recipe)["model"], "opus");
  auto record = rp::parse_record(*rp::record_from_summary(bytes));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->model, "opus");
}

}  // namespace xp_summary_tests
