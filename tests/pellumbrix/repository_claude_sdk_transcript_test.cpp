// The Claude Code stage's transcript and result reading, into a recording host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellumbrix/repository/claude_sdk/transcript.h"
#include "repository_support.h"
#include "support/atif_rules.h"
#include "support/temp_dir.h"

namespace {

namespace sdk = pellumbrix::repository::claude_sdk;
namespace rc = route_contract::observation;
using repository_support::Json;
using repository_support::RecordingHost;

// Observations are numbered by the transcript's own recorder and handed back to observe, which
// turns them into steps on the recording host. The tests then read host.steps, the transcript's
// running totals and any faults the host was told of.
class ClaudeTranscript : public ::testing::Test {
 protected:
  rc::Observation make(std::optional<std::string> item, rc::Body::Text body) {
    return transcript.recorder().next(std::move(item), rc::Body{std::move(body)});
  }
  // The input is raw text, not parsed JSON, so a test can pass an input that does not parse.
  rc::Observation started(std::string item, std::string name, std::string input) {
    return transcript.recorder().next(std::move(item),
                                      rc::Body{rc::Body::ToolStarted{std::move(name), std::move(input)}});
  }
  // The item ties a result to the start with the same ID; failed marks the tool's own error.
  rc::Observation result(std::optional<std::string> item, std::string text, bool failed = false) {
    return transcript.recorder().next(std::move(item), rc::Body{rc::Body::ToolResult{std::move(text), failed, false}});
  }

  // Must stay declared before the transcript, which is constructed with it.
  RecordingHost host{
      repository_support::configuration({repository_support::route("claude", "opus", "local:claude-agent-sdk")})};
  sdk::Transcript transcript{"opus", host};
};

TEST_F(ClaudeTranscript, PairsToolCallsAndKeepsTheLastWords) {
  std::vector<rc::Observation> seen;
  seen.push_back(
      make(std::nullopt, rc::Body::Text{rc::Channel::Text, rc::TextMode::Snapshot, "Looking.", true, false}));
  // No start has been seen for this item, so its step is made without a call.
  seen.push_back(result("early", "no start"));
  seen.push_back(started("t1", "Bash", R"({"command":"ls"})"));
  // A second start for t1 replaces the input of the first, so the finished call shows this command
  // and not "ls". At 1'025 characters it is one over what is kept.
  seen.push_back(started("t1", "Bash", R"({"command":")" + std::string(1'025, 'c') + R"("})"));
  // One character over the output limit of 16'384, and marked as failed.
  seen.push_back(result("t1", std::string(16'385, 'o'), true));
  seen.push_back(started("t2", "Read", "not json"));
  seen.push_back(result("t2", "content"));
  auto child = make(std::nullopt,
                    rc::Body::Text{rc::Channel::Text, rc::TextMode::Snapshot, "sub-agent words", true, false});
  // Marks the text as a sub-agent's, which must not become the turn's last words. The reasoning
  // text after it must not either, so last_text stays at "Looking.".
  child.child = "t9";
  seen.push_back(child);
  seen.push_back(
      make(std::nullopt, rc::Body::Text{rc::Channel::Reasoning, rc::TextMode::Snapshot, "thinking", true, false}));
  transcript.observe(std::move(seen));

  // Three starts were seen, but t1 is counted once and t2 once.
  EXPECT_EQ(transcript.calls(), 2U);
  EXPECT_EQ(transcript.last_text(), "Looking.");
  ASSERT_EQ(host.steps.size(), 9U);  // every observation makes one step, through the host or here
  EXPECT_EQ(host.steps[0].message, "Looking.");
  EXPECT_EQ(host.steps[0].model, "opus");
  EXPECT_FALSE(host.steps[1].call);  // a result before its start
  // The paired call sits on the result's step. Index 4 is t1's result, after the opening text, the
  // early result and the two starts.
  const auto& call = *host.steps[4].call;
  EXPECT_EQ(call.id, "claude_sdk-t1");
  // A cut value keeps its first 1'024 characters and gains an ellipsis, so a reader can tell that
  // it was shortened.
  EXPECT_EQ(call.arguments->at("command"), std::string(1'024, 'c') + "…");
  EXPECT_EQ(call.output, std::string(16'384, 'o') + "…");
  EXPECT_EQ(call.outcome, atif::document::Outcome::Failed);
  EXPECT_EQ((*host.steps[4].extensions)["claude_sdk_tool"]["is_error"], true);
  EXPECT_EQ(*host.steps[6].call->arguments, "not json") << "an input that does not read is kept as Claude Code gave it";
  for (const auto& step : host.steps) EXPECT_TRUE(step.extensions->contains("quorb_observation"));
}

// Claude Code reports the turn's usage once, at its end: the usage observation's
// step carries the turn's tokens, every input token as the prompt, and none unless
// both the input and the output were reported.
TEST_F(ClaudeTranscript, TheTurnsUsageStepCarriesItsTokens) {
  transcript.observe({transcript.recorder().usage(Json{{"input_tokens", 3},
                                                       {"cache_read_input_tokens", 10},
                                                       {"cache_creation_input_tokens", 2},
                                                       {"output_tokens", 4}})});
  // With no output count the step is still made, but it carries no tokens rather than half a
  // total.
  transcript.observe({transcript.recorder().usage(Json{{"input_tokens", 3}})});
  ASSERT_EQ(host.steps.size(), 2U);
  // The prompt count adds fresh, cache-read and cache-creation input: 3 + 10 + 2 = 15. The output
  // stays at 4.
  EXPECT_EQ(host.steps[0].tokens, (atif::document::Tokens{15, 4}));
  EXPECT_EQ(host.steps[0].source, atif::document::Source::System);
  EXPECT_EQ((*host.steps[0].extensions)["quorb_observation"]["body"]["kind"], "usage");
  EXPECT_FALSE(host.steps[1].tokens);
}

// A turn's steps, logged behind the person's prompt as the host logs them, give a
// document that keeps the ATIF rules, a tool input that did not read included.
TEST_F(ClaudeTranscript, ItsDocumentsKeepTheAtifRules) {
  std::vector<rc::Observation> seen;
  seen.push_back(
      make(std::nullopt, rc::Body::Text{rc::Channel::Text, rc::TextMode::Snapshot, "Looking.", true, false}));
  seen.push_back(started("t1", "Bash", R"({"command":"ls"})"));
  seen.push_back(result("t1", "a.txt"));
  seen.push_back(started("t2", "Read", R"({"file_path":"/w/a)"));  // cut short
  seen.push_back(result("t2", "no such file", true));
  seen.push_back(transcript.recorder().usage(Json{{"input_tokens", 30}, {"output_tokens", 5}}));
  transcript.observe(std::move(seen));
  sdk::Gate gate("/w", std::nullopt, std::nullopt);
  gate.state()->decisions.push_back({"Bash", Json{{"command", "rm"}}, sdk::Decision::denied});
  // Called after observe, so the refusal's step follows the tool steps.
  transcript.decisions(gate);

  // The document opens with the person's prompt, which the transcript doesn't write itself, so it
  // is put in front here.
  std::vector<atif::document::Step> steps{atif::document::Step::said(atif::document::Source::User, "Fix the form.")};
  steps.insert(steps.end(), host.steps.begin(), host.steps.end());
  test_support::TempDir dir;
  const Json doc = test_support::atif_rules::logged_document(dir.path(), test_support::atif_rules::test_session(),
                                                             steps);
  EXPECT_EQ(test_support::atif_rules::problems(doc), std::vector<std::string>{}) << doc.dump(2);
  const Json* read_call = nullptr;
  for (const auto& step : doc["steps"]) {
    // contains comes first because operator[] on a const Json requires the key to exist, and not
    // every step has tool calls.
    if (step.contains("tool_calls") && step["tool_calls"][0]["function_name"] == "Read")
      read_call = &step["tool_calls"][0];
  }
  ASSERT_NE(read_call, nullptr);
  // The document's arguments must be an object, so text that does not parse becomes an empty one
  // and the original text moves to extra, where nothing is lost.
  EXPECT_EQ((*read_call)["arguments"], Json::object());
  EXPECT_EQ((*read_call)["extra"]["arguments"], R"({"file_path":"/w/a)");
  // Only one step carries tokens, so the totals equal that step's 30 and 5.
  EXPECT_EQ(doc["final_metrics"]["total_prompt_tokens"], 30);
  EXPECT_EQ(doc["final_metrics"]["total_completion_tokens"], 5);
}

TEST_F(ClaudeTranscript, DecisionsBecomeStepsAndTheFirstDenialIsKept) {
  sdk::Gate gate("/w", std::nullopt, std::nullopt);
  {
    auto state = gate.state();
    state->decisions.push_back({"Read", Json{{"file_path", "/w/a"}}, sdk::Decision::inside});
    state->decisions.push_back({"Bash", Json{{"command", "rm"}}, sdk::Decision::denied});
    // A second denial, there to show that it does not replace the first: the transcript still
    // names Bash at the end, not Write.
    state->decisions.push_back({"Write", Json::object(), sdk::Decision::denied});
    state->decisions.push_back({"Bash", Json{{"command", "make"}}, sdk::Decision::asked});
  }
  transcript.decisions(gate);
  // The decisions are taken out of the gate as they become steps, so a later call can't write them
  // twice.
  EXPECT_TRUE(gate.state()->decisions.empty());
  ASSERT_EQ(host.steps.size(), 4U);
  EXPECT_EQ(host.steps[0].message, "The host allowed Claude Code's Read in the worktree.");
  EXPECT_EQ(host.steps[1].message, "The host refused Claude Code's Bash: the person denied it.");
  EXPECT_EQ(host.steps[3].message,
            "Claude Code asked to use Bash where the host asks first; the turn ends asking the person.");
  EXPECT_EQ((*host.steps[3].extensions)["claude_sdk_permission"],
            (Json{{"tool", "Bash"}, {"input", {{"command", "make"}}}, {"decision", "asked"}}));
  // The observation has its own wording for a decision: what the permission note calls asked is
  // "needs approval" here.
  EXPECT_EQ((*host.steps[3].extensions)["quorb_observation"]["body"]["decision"], "needs approval");
  EXPECT_EQ(transcript.denial(), "the person denied Bash");
}

TEST_F(ClaudeTranscript, RefusedStepsBecomeTheRunsFault) {
  host.refuse_appends = true;
  transcript.observe({make(std::nullopt, rc::Body::Text{rc::Channel::Text, rc::TextMode::Snapshot, "x", true, false})});
  transcript.session("s-1");
  // Each of the two calls had its step refused and reported one fault, so a failed append neither
  // stops the next call nor goes unnoticed.
  EXPECT_EQ(host.faults.size(), 2U);
}

TEST(ClaudeFinished, RawResultsAndLimits) {
  using pellumbrix_loop::capacity::Kind;
  // Fields that are absent must not make reading fail: the result becomes an empty string and the
  // usage stays unset.
  auto plain = sdk::Finished::raw(Json{{"subtype", "success"}});
  EXPECT_TRUE(plain.success);
  EXPECT_EQ(plain.result, "");
  EXPECT_FALSE(plain.usage);
  // The error flag overrides a subtype that says success.
  EXPECT_FALSE(sdk::Finished::raw(Json{{"subtype", "success"}, {"is_error", true}}).success);
  // Values that don't fit are dropped, not bent into shape: 4294967296 is one past the largest
  // 32-bit unsigned number and would wrap to 0, 1.5 is no whole status code, and the 1 among the
  // errors is not a string.
  auto numbers = sdk::Finished::raw(Json::parse(
      R"({"subtype":"error_during_execution","num_turns":4294967296,"api_error_status":1.5,"errors":["a",1,"b"],"session_id":"s"})"));
  EXPECT_FALSE(numbers.turns);
  EXPECT_FALSE(numbers.api_error_status);
  EXPECT_EQ(numbers.errors, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(numbers.session, "s");

  struct Case {
    Json raw;
    std::optional<Kind> limit;
  };
  // The cases fix the order of the tests: letter case is ignored, a 429 status outranks the words
  // "usage limit", and the result text counts only when the result is an error. A successful
  // answer that merely mentions a limit is not one.
  const std::vector<Case> cases{
      {Json{{"subtype", "error_during_execution"}, {"errors", {"Claude USAGE LIMIT reached"}}}, Kind::usage_limit},
      {Json{{"subtype", "error_during_execution"}, {"errors", {"usage limit"}}, {"api_error_status", 429}},
       Kind::rate_limit},
      {Json{{"subtype", "success"}, {"is_error", true}, {"result", "Rate limit hit"}}, Kind::rate_limit},
      {Json{{"subtype", "error_during_execution"}, {"errors", {"tool failed"}}}, std::nullopt},
      {Json{{"subtype", "success"}, {"result", "usage limit"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sdk::Finished::raw(c.raw).limit(), c.limit) << c.raw.dump();
}

}  // namespace
