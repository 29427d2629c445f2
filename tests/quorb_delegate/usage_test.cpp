// The usage block of a delegated turn and the usage of its agent dispatches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

#include "quorb_delegate/usage.h"

namespace usage_test {

namespace usage = quorb_delegate::usage;
using atif::document::Call;
using atif::document::Outcome;
using atif::document::Source;
using atif::document::Step;
using Json = nlohmann::ordered_json;

Step generation(std::uint64_t in, std::uint64_t out, Json extensions = Json::object()) {
  Step step = Step::said(Source::Agent, "");
  step.tokens = atif::document::Tokens{in, out};
  step.extensions = std::move(extensions);
  return step;
}

Step failed_generation(Json extensions = Json::object()) {
  Step step = Step::said(Source::System, "generation failed: 500");
  step.extensions = std::move(extensions);
  return step;
}

Step decision(Outcome outcome, Json orwick_usage) {
  Call call;
  call.id = "orwick_recipe_class-1";
  call.name = "orwick_recipe_class";
  call.outcome = outcome;
  call.milliseconds = 7;
  call.extra = Json{{"schema", "velquarine.decision-call.v1"}};
  Step step = Step::called(std::move(call));
  if (!orwick_usage.is_null()) step.extensions = Json{{"orwick_usage", std::move(orwick_usage)}};
  return step;
}

Step dispatch(Json extra, Outcome outcome = Outcome::Completed) {
  Call call;
  call.id = "delegate-1";
  call.name = "delegate";
  call.outcome = outcome;
  extra["schema"] = "velquarine.delegate-call.v1";
  call.extra = std::move(extra);
  return Step::called(std::move(call));
}

TEST(TurnUsage, AnEmptyTrajectoryCostsNothing) {
  const Json block = usage::usage({}, false);
  EXPECT_EQ(block["tokens"]["input"], 0);
  EXPECT_EQ(block["tokens"]["cache"], Json());
  EXPECT_EQ(block["cost"]["amount_usd"], 0.0);
  EXPECT_EQ(block["cost"]["provenance"], "mixed");
  EXPECT_EQ(block["calls"].dump(),
            R"({"generation":0,"decisions":0,"decisions_skipped":0,"delegates":0,"failed":0,"retries":0})");
  EXPECT_EQ(block["components"]["generation"]["cost_provenance"], "provider_reported");
  EXPECT_EQ(block["components"]["orwick"]["cost_usd"], 0.0);
  EXPECT_EQ(block["components"]["orwick"]["input_tokens"], 0);
  EXPECT_FALSE(block["components"].contains("delegate"));
  EXPECT_EQ(block["ledger"], Json::array());
  const Json flagged = usage::usage({}, true);
  EXPECT_EQ(flagged["components"]["delegate"]["cost_provenance"], "none");
  EXPECT_EQ(flagged["components"]["delegate"]["agent"], Json());
}

TEST(TurnUsage, GenerationsAreSummedAndUnknownCostsStayNull) {
  const std::vector<Step> steps{
      generation(10, 2, {{"cost_microusd", 1500}, {"attempts", 3}, {"cached_tokens", 10}}),
      generation(20, 3, {{"cost_microusd", 2500}, {"attempts", 0}}),
      generation(5, 1, {{"cost_microusd", 5.0}}),
  };
  const Json block = usage::usage(steps, false);
  const Json& generation_block = block["components"]["generation"];
  EXPECT_EQ(generation_block["cost_usd"], Json());
  EXPECT_DOUBLE_EQ(generation_block["cost_lower_bound_usd"].get<double>(), 0.004);
  EXPECT_EQ(generation_block["unpriced_calls"], 1);
  EXPECT_EQ(generation_block["cached_input_tokens"], Json());
  EXPECT_EQ(block["cost"]["amount_usd"], Json());
  EXPECT_EQ(block["cost"]["provenance"], "unknown");
  EXPECT_EQ(block["calls"]["retries"], 2);
  EXPECT_EQ(block["tokens"]["input"], 35);
  EXPECT_EQ(block["ledger"][2]["charge"], "unknown");
  EXPECT_EQ(block["ledger"][2]["basis"], "the door reported no cost");
  EXPECT_EQ(block["ledger"][0]["id"], "generation-1");
}

TEST(TurnUsage, FailedGenerationsAndDecisionsAreCharged) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Json amount;
    std::uint64_t unknown_calls;
    std::uint64_t failed;
  };
  const std::vector<Case> cases{
      {"a failed generation billed nothing", {failed_generation({{"charge", "zero"}})}, 0.0, 0, 1},
      {"a failed generation of unknown charge", {failed_generation()}, Json(), 1, 1},
      {"priced without input tokens", {decision(Outcome::Completed, {{"charge", "priced"}})}, Json(), 1, 0},
      {"a failed request without usage", {decision(Outcome::Failed, nullptr)}, Json(), 1, 1},
      {"a skipped decision", {decision(Outcome::Failed, {{"charge", "zero"}, {"basis", "not sent: the episode deadline left no time"}})},
       0.0, 0, 0},
      {"a million input tokens", {decision(Outcome::Completed, {{"charge", "priced"}, {"input_tokens", 1'000'000}})}, 0.042,
       0, 0},
  };
  for (const auto& c : cases) {
    const Json block = usage::usage(c.steps, false);
    if (c.amount.is_null()) {
      EXPECT_EQ(block["cost"]["amount_usd"], Json()) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(block["cost"]["amount_usd"].get<double>(), c.amount.get<double>()) << c.name;
    }
    EXPECT_EQ(block["cost"]["unknown_calls"], c.unknown_calls) << c.name;
    EXPECT_EQ(block["calls"]["failed"], c.failed) << c.name;
  }
  const Json skipped = usage::usage(std::vector<Step>{cases[4].steps}, false);
  EXPECT_EQ(skipped["calls"]["decisions_skipped"], 1);
  EXPECT_EQ(skipped["components"]["orwick"]["known_zero"], 1);
  EXPECT_EQ(skipped["ledger"][0]["provenance"], "none");
  const Json unrecorded = usage::usage(std::vector<Step>{cases[3].steps}, false);
  EXPECT_EQ(unrecorded["ledger"][0]["basis"], "the request failed and recorded no usage");
}

TEST(TurnUsage, CountsSaturateInsteadOfWrapping) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Step> steps{generation(most, most, {{"cost_microusd", most}, {"attempts", most}}),
                                generation(5, 5, {{"cost_microusd", 5}, {"attempts", 7}})};
  const Json block = usage::usage(steps, false);
  EXPECT_EQ(block["components"]["generation"]["input_tokens"], most);
  EXPECT_EQ(block["components"]["generation"]["output_tokens"], most);
  EXPECT_EQ(block["calls"]["retries"], most);
  EXPECT_EQ(block["tokens"]["input"], most);
}

TEST(DispatchUsage, DispatchesArePricedAndAgreed) {
  struct Case {
    std::string name;
    Json extra;
    std::string_view charge;
    Json cost;
    double lower;
    std::string provenance;
  };
  const std::vector<Case> cases{
      {"a total without a charge", {{"total_cost_usd", 0.12}, {"cost_provenance", "cli_reported"}}, "priced", 0.12, 0.12,
       "cli_reported"},
      {"a total without a provenance", {{"total_cost_usd", 0.12}}, "priced", 0.12, 0.12, "unknown"},
      {"priced without a total", {{"charge", "priced"}, {"cost_lower_bound_usd", 0.2}}, "unknown", Json(), 0.2, "unknown"},
      {"zero with a total", {{"charge", "zero"}, {"total_cost_usd", 0.5}}, "zero", 0.0, 0.5, "none"},
      {"another charge", {{"charge", "failed"}, {"cost_lower_bound_usd", 0.3}}, "unknown", Json(), 0.3, "unknown"},
  };
  for (const auto& c : cases) {
    const Step step = dispatch(c.extra);
    const auto found = usage::Dispatch::of(step, *step.call);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->charge, c.charge) << c.name;
    EXPECT_EQ(found->record()["cost_usd"], c.cost) << c.name;
    EXPECT_DOUBLE_EQ(found->lower_bound, c.lower) << c.name;
    EXPECT_EQ(found->provenance, c.provenance) << c.name;
  }
  Step not_one = dispatch(Json::object());
  not_one.call->extra = Json{{"schema", "velquarine.decision-call.v1"}};
  EXPECT_FALSE(usage::Dispatch::of(not_one, *not_one.call));

  const Step codex = dispatch({{"capability", "codex"}, {"num_turns", 4}, {"usage", {{"codex_turns", 2}}}});
  const auto units = usage::Dispatch::of(codex, *codex.call)->units();
  EXPECT_EQ(units.native_turns, 2u);
  EXPECT_FALSE(units.model_calls);
  EXPECT_EQ(units.completed_items, 4u);

  const std::vector<Step> two{
      dispatch({{"capability", "claude"}, {"total_cost_usd", 0.1}, {"cost_provenance", "cli_reported"},
                {"usage", {{"input_tokens", 100}}}, {"input_tokens_per_call", {5, "x", 7}}, {"units", {{"native_turns", 3}}}}),
      dispatch({{"capability", "codex"}, {"total_cost_usd", 0.2}, {"cost_provenance", "cli_list_price"},
                {"units", {{"native_turns", 4}}}}, Outcome::Cancelled)};
  const auto delegated = usage::delegate_usage(two);
  const Json component = delegated.record();
  EXPECT_EQ(component["agent"], "mixed");
  EXPECT_EQ(component["agents"], Json::array({"claude", "codex"}));
  EXPECT_EQ(component["cost_provenance"], "mixed");
  EXPECT_EQ(component["input_tokens"], Json());
  EXPECT_EQ(component["total_input_tokens"], Json());
  EXPECT_EQ(component["input_tokens_per_call"], Json::array({5, 7}));
  EXPECT_EQ(component["max_input_tokens_per_call"], 7);
  EXPECT_EQ(component["turns"], 7);
  const Json block = usage::usage(two, false);
  EXPECT_EQ(block["calls"]["failed"], 1);
  EXPECT_EQ(block["tokens"]["output"], Json());
  EXPECT_EQ(block["ledger"].size(), 2u);
  EXPECT_EQ(usage::agreed({}), Json());
  EXPECT_EQ(usage::agreed({Json(), Json()}), Json());
  EXPECT_EQ(usage::agreed({Json("a"), Json()}), "mixed");
}

}  // namespace usage_test
