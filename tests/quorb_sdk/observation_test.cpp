#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorb_sdk/observation.h"

namespace {

using nlohmann::ordered_json;
namespace rc = route_contract::observation;

ordered_json observed_json(std::string_view text) { return ordered_json::parse(text); }

quorb_sdk::observation::Claude claude_recorder() {
  quorb_sdk::observation::Claude claude;
  claude.recorder.host = "local";
  claude.recorder.task = "t1";
  claude.recorder.turn = 2;
  claude.recorder.generation = 1;
  return claude;
}

// "kind item" for each observation, with its sequence number.
std::vector<std::string> outline(const std::vector<rc::Observation>& made) {
  std::vector<std::string> lines;
  for (const auto& one : made) {
    lines.push_back(std::to_string(one.seq) + " " + std::string(rc::to_string(one.body.kind())) + " " +
                    one.item.value_or("-"));
  }
  return lines;
}

TEST(ClaudeObservations, AssistantMessagesInBlockOrder) {
  auto claude = claude_recorder();
  const auto made = claude.assistant(observed_json(R"({"model":"opus","content":[
      {"type":"thinking","thinking":"hmm"},
      {"type":"text","text":"Hello "},
      {"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"ls"}},
      {"type":"text","text":"world"},
      {"type":"thinking","thinking":""},
      {"type":"tool_use","name":"NoId"},
      {"type":"tool_use","id":"tu2"}]})"));
  EXPECT_EQ(outline(made), (std::vector<std::string>{"1 session -", "2 text message-1:0", "3 text message-1:text",
                                                     "4 tool_started tu1", "5 tool_started tu2"}));
  const auto& reply = std::get<rc::Body::Text>(made[2].body.value);
  EXPECT_EQ(reply.text, "Hello world");
  EXPECT_EQ(reply.channel, rc::Channel::Text);
  EXPECT_EQ(std::get<rc::Body::Text>(made[1].body.value).channel, rc::Channel::Reasoning);
  EXPECT_EQ(std::get<rc::Body::ToolStarted>(made[3].body.value).input, R"({"command":"ls"})");
  EXPECT_EQ(std::get<rc::Body::ToolStarted>(made[4].body.value).name, "Tool");
  EXPECT_EQ(std::get<rc::Body::ToolStarted>(made[4].body.value).input, "null");
  EXPECT_EQ(made[0].scope, (rc::Scope{"local", "t1", 2, 1}));
  EXPECT_EQ(made[0].schema, rc::schema);
  EXPECT_EQ(claude.messages, 1u);
  EXPECT_EQ(outline(claude.assistant(observed_json(R"({"id":"m7","content":[{"type":"text","text":"x"}]})"))),
            (std::vector<std::string>{"6 text m7:text"}));
}

TEST(ClaudeObservations, PlansFromTodoCalls) {
  auto claude = claude_recorder();
  ordered_json todos = ordered_json::array();
  todos.push_back({{"content", 12}, {"step", "x"}});
  todos.push_back({{"step", "second"}, {"status", "inProgress"}});
  todos.push_back({{"content", std::string(400, 'a')}, {"status", "done"}});
  for (int i = 0; i < 67; ++i) todos.push_back({{"content", "more"}});
  ordered_json message = {
      {"id", "m"},
      {"content", ordered_json::array(
                      {{{"type", "tool_use"}, {"id", "t"}, {"name", "TodoWrite"}, {"input", {{"todos", todos}}}}})}};
  const auto made = claude.assistant(message);
  ASSERT_EQ(made.size(), 2u);
  const auto& plan = std::get<rc::Body::Plan>(made[1].body.value);
  ASSERT_EQ(plan.items.size(), 63u);  // 64 elements read, the first gives no item
  EXPECT_EQ(plan.items[0].text, "second");
  EXPECT_EQ(plan.items[0].status, rc::PlanStatus::InProgress);
  EXPECT_EQ(plan.items[1].text.size(), 300u);
  EXPECT_EQ(plan.items[1].status, rc::PlanStatus::Completed);
  EXPECT_EQ(plan.items[2].status, rc::PlanStatus::Pending);
  const auto update = claude.assistant(observed_json(
      R"({"content":[{"type":"tool_use","id":"u","name":"update_plan","input":{"plan":[{"step":"a"}]}}]})"));
  EXPECT_EQ(outline(update), (std::vector<std::string>{"3 tool_started u", "4 plan -"}));
}

TEST(ClaudeObservations, ToolResultsUsageAndSession) {
  auto claude = claude_recorder();
  const auto results = claude.user(observed_json(R"({"content":[
      {"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"}],"is_error":true},
      {"type":"tool_result","tool_use_id":"b","content":"plain"},
      {"type":"tool_result","tool_use_id":"","content":"x"},
      {"type":"text","text":"ignored"}]})"));
  ASSERT_EQ(results.size(), 2u);
  const auto& first = std::get<rc::Body::ToolResult>(results[0].body.value);
  EXPECT_EQ(first.text, "one\ntwo");
  EXPECT_TRUE(first.failed);
  EXPECT_FALSE(std::get<rc::Body::ToolResult>(results[1].body.value).failed);
  EXPECT_TRUE(claude.user(observed_json(R"({"content":"just text"})")).empty());

  const auto usage = claude.usage(observed_json(
      R"({"input_tokens":-1,"output_tokens":1.5,"cache_read_input_tokens":7,"cache_creation_input_tokens":0})"));
  const auto& counts = std::get<rc::Body::Usage>(usage.body.value).usage;
  EXPECT_EQ(counts.input, std::nullopt);
  EXPECT_EQ(counts.output, std::nullopt);
  EXPECT_EQ(counts.cache_read, 7u);
  EXPECT_EQ(counts.cache_write, 0u);

  const auto session = claude.session(std::string(300, 's'));
  EXPECT_EQ(session.native_session, std::string(256, 's'));
  EXPECT_EQ(claude.recorder.native_session, std::string(256, 's'));
  EXPECT_EQ(claude.usage(ordered_json::object()).native_session, std::string(256, 's'));
}

TEST(ClaudeObservations, BoundsAndGaps) {
  auto claude = claude_recorder();
  rc::Body long_text{rc::Body::Text{rc::Channel::Text, rc::TextMode::Delta, std::string(40'000, 'x'), false, false}};
  const auto cut = claude.next("item", long_text);
  const auto& text = std::get<rc::Body::Text>(cut.body.value);
  EXPECT_EQ(text.text.size(), 32'768u);
  EXPECT_TRUE(text.truncated);
  const auto gap = claude.next(std::string(257, 'i'), rc::Body{rc::Body::Ended{rc::Ending::Completed, "done"}});
  EXPECT_EQ(gap.item, std::nullopt);
  EXPECT_EQ(gap.seq, 2u);
  EXPECT_EQ(std::get<rc::Body::Gap>(gap.body.value).after, 1u);
  rc::Body::Request asking{"r", rc::RequestKind::Question, "?", std::vector<std::string>(70, std::string(301, 'c'))};
  const auto request = claude.next(std::nullopt, rc::Body{asking});
  const auto& choices = std::get<rc::Body::Request>(request.body.value).choices;
  ASSERT_EQ(choices.size(), 64u);
  EXPECT_EQ(choices[0].size(), 300u);
}

}  // namespace
