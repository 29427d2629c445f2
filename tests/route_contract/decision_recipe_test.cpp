/*
 * Pins how a decision reading is built and written as JSON, and which effort the recipe table
 * yields for an engine and a request class. Readings come from make, which gives nothing back for
 * a non-finite number; one is then edited and written again. The recipe tests look engines up by
 * exact name, and an unknown name is no error: effort returns the caller's fallback and engine
 * returns null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "route_contract/decision.h"
#include "route_contract/recipe.h"
#include "test_support.h"

namespace route_contract_decision_recipe_test {

using route_contract::decision::DecisionReading;
using route_contract::recipe::effort;
using route_contract::recipe::RequestClass;

TEST(DecisionReading, MadeAndWritten) {
  // The probability and the threshold must both be finite, and each is tried alone so that one
  // check cannot hide the other.
  EXPECT_FALSE(DecisionReading::make("q", "s", "m", std::nan(""), 0.5, true));
  EXPECT_FALSE(DecisionReading::make("q", "s", "m", 0.5, INFINITY, true));
  EXPECT_FALSE(DecisionReading::make("q", "s", "m", -INFINITY, 0.5, true));
  auto zero = DecisionReading::make("q", "s", "m", 0, 0, false);
  ASSERT_TRUE(zero);
  // 0 meets a threshold of 0 under the written comparison "ge", yet the reading stays false: make
  // stores the caller's decision and does not work it out from the numbers.
  EXPECT_FALSE(zero->decision);

  auto reading = DecisionReading::make("done", "gate", "model-x", 0.75, 0.5, true);
  ASSERT_TRUE(reading);
  // The whole text is compared, so member order counts. With nothing calibrated,
  // policy_probability repeats the raw 0.75, and unset optional members are written as null, not
  // left out.
  EXPECT_EQ(
      platform::json::compact(reading->to_json()),
      R"({"question":"done","site":"gate","question_set":"","model":"model-x","option":null,"raw_probability":0.75,"calibrated_probability":null,"policy_probability":0.75,"threshold":0.5,"comparison":"ge","decision":true,"action":null,"outcome_key":""})");
  reading->question_set = "set";
  reading->outcome_key = "k";
  reading->threshold = 1;
  const auto written = reading->to_json();
  EXPECT_EQ(written["question_set"], "set");
  EXPECT_TRUE(written["threshold"].is_number_float());
  EXPECT_EQ(platform::json::compact(written["threshold"]), "1.0");
}

TEST(Recipe, EffortByEngineAndClass) {
  struct Case {
    std::string engine;
    std::optional<RequestClass> request_class;
    std::optional<std::string_view> fallback;
    std::optional<std::string> expected;
  };
  // A table entry beats the fallback: codex with Hard gives high over low. Without an entry the
  // fallback passes through unchanged, even a made-up word such as x, or stays empty. A missing
  // request class, or a name that differs by case or a leading space, also leaves just the
  // fallback.
  const std::vector<Case> cases = {
      {"codex", RequestClass::Hard, "low", "high"},
      {"codex", RequestClass::Question, "low", "low"},
      {"codex", RequestClass::Question, std::nullopt, std::nullopt},
      {"claude", RequestClass::Question, std::nullopt, "low"},
      {"claude", RequestClass::Change, "x", "x"},
      {"claude", RequestClass::Hard, std::nullopt, "medium"},
      {"claude-session", RequestClass::Question, "x", "low"},
      {"claude-session", RequestClass::Change, "x", "medium"},
      {"claude-session", RequestClass::Hard, "x", "medium"},
      {"codex-session", RequestClass::Change, std::nullopt, "medium"},
      {"grok", RequestClass::Change, "own", "own"},
      {"grok", RequestClass::Hard, "own", "high"},
      {"devin", RequestClass::Hard, "f", "f"},
      {"opencode", RequestClass::Question, std::nullopt, std::nullopt},
      {"claude-code-cli", RequestClass::Hard, "x", "low"},
      {"codex-cli", RequestClass::Change, "x", "low"},
      {"codex", std::nullopt, "f", "f"},
      {"claude-session", std::nullopt, std::nullopt, std::nullopt},
      {"Codex", RequestClass::Hard, "f", "f"},
      {" codex", RequestClass::Hard, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effort(c.engine, c.request_class, c.fallback), c.expected) << c.engine;
  }
}

TEST(Recipe, Table) {
  const auto engines = route_contract::recipe::engines();
  std::vector<std::string> names;
  for (const auto& e : engines) names.emplace_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"codex", "claude", "claude-session", "codex-session", "grok", "devin",
                                             "opencode", "claude-code-cli", "codex-cli"}));
  using route_contract::recipe::AspectControl;
  using route_contract::recipe::EngineKind;
  const auto* claude = route_contract::recipe::engine("claude");
  // Stops the test on null, before the pointer is dereferenced below.
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->engine_kind, EngineKind::StepLoop);
  EXPECT_EQ(claude->tools.description, "none (--tools \"\"), one turn per step");
  EXPECT_EQ(route_contract::recipe::engine("devin")->reasoning_effort.control, AspectControl::ByEngine);
  EXPECT_EQ(route_contract::recipe::engine("codex-cli")->checks.control, AspectControl::Missing);
  EXPECT_EQ(route_contract::recipe::engine("grok")->engine_kind, EngineKind::AgentProtocol);
  EXPECT_EQ(route_contract::recipe::engine("claude "), nullptr);
  for (const auto& e : engines) {
    EXPECT_EQ(e.knowledge.control, AspectControl::ByHost) << e.name;
    EXPECT_EQ(e.briefing.control, AspectControl::ByHost) << e.name;
  }
  EXPECT_EQ(to_string(RequestClass::Change), "change");
}

}  // namespace route_contract_decision_recipe_test
