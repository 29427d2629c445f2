// Claude Code stage turns end to end: the fake `claude`, the real agent client,
// a recording host and a scripted person.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellumbrix/repository/claude_sdk/turn.h"
#include "repository_support.h"
#include "support/fake_claude.h"
#include "support/temp_dir.h"

namespace {

namespace sdk = pellumbrix::repository::claude_sdk;
namespace pending = route_contract::pending;
using repository_support::Json;
using repository_support::RecordingHost;
using repository_support::ScriptedBook;

std::string opening() {
  return R"({"expect": {"type": "control_request", "subtype": "initialize"}, "as": "init"},
            {"answer": {"to": "init", "response": {"commands": []}}},
            {"expect": {"type": "user"}, "as": "prompt"},
            {"expect": {"type": "control_request", "subtype": "get_usage"}, "as": "usage"},
            {"answer": {"to": "usage", "response": {}}},
            {"print": {"type": "system", "subtype": "init", "session_id": "s1", "uuid": "u0", "cwd": "/w",
                       "tools": [], "mcp_servers": [], "model": "opus", "permissionMode": "default",
                       "slash_commands": [], "apiKeySource": "none", "claude_code_version": "2",
                       "output_style": "default", "agents": [], "skills": [], "plugins": []}})";
}

std::string bash_request(const std::string& id) {
  return R"({"request": {"id": ")" + id + R"(", "body": {"subtype": "can_use_tool", "tool_name": "Bash",
             "input": {"command": "make deploy"}, "tool_use_id": ")" + id + R"("}}}, {"await": ")" + id + R"("})";
}

std::string result(const std::string& fields) {
  return R"({"print": {"type": "result", "subtype": "success", "is_error": false, "duration_ms": 1,
             "duration_api_ms": 1, "num_turns": 1, "session_id": "s1", "total_cost_usd": 0.1,
             "usage": {"input_tokens": 3, "output_tokens": 4}, "modelUsage": {}, "permission_denials": [],
             "uuid": "u9", )" + fields + "}}";
}

class ClaudeSdkTurn : public ::testing::Test {
 protected:
  ClaudeSdkTurn() : host(repository_support::configuration({route}), dir.path()) {
    host.wrap = false;
    host.set_checkout(dir.path());
    host.book = book;
    services.person_grace = std::chrono::milliseconds(0);  // stop as soon as the person request waits
    services.verdict_of = [](std::string_view) { return sdk::Verdict::approve; };
  }

  pellumbrix::repository::TurnResult run(const std::string& steps) {
    test_support::FakeClaude fake(dir.path() / "fake", "[" + steps + "]");
    std::vector<std::pair<std::string, std::string>> login;
    for (const auto& [name, value] : fake.env()) login.emplace_back(name, value);
    host.login = login;
    const auto program = fake.install_as(dir.path() / "fake");
    return sdk::turn(program, host, route, nullptr, services);
  }
  static const pellumbrix::repository::Ended& ended(const pellumbrix::repository::TurnResult& result) {
    return std::get<pellumbrix::repository::Ended>(result);
  }

  test_support::TempDir dir;
  quorb::task::adapter::Route route = repository_support::route("claude", "opus", "local:claude-agent-sdk");
  RecordingHost host;
  std::shared_ptr<ScriptedBook> book = std::make_shared<ScriptedBook>();
  sdk::TurnServices services;
};

TEST_F(ClaudeSdkTurn, AnUnansweredCallAsksAndTheAllowanceRunsOnceNextTurn) {
  std::filesystem::create_directories(dir.path() / "fake");
  book->answers = {std::nullopt};
  auto first = run(opening() + "," + bash_request("tu1") + R"(, {"wait_stdin_end": true})");
  ASSERT_TRUE(std::holds_alternative<pellumbrix::repository::Ended>(first));
  EXPECT_EQ(ended(first).ending(false).first, "asked_approval") << ended(first).error.value_or("");
  EXPECT_TRUE((*ended(first).details)["text"].get<std::string>().starts_with(
      "Claude Code asks to run a command. May it go ahead?"));
  const Json* note = nullptr;
  for (const auto& step : host.steps) {
    if (step.extensions->contains("claude_sdk_session")) note = &(*step.extensions)["claude_sdk_session"];
  }
  ASSERT_NE(note, nullptr);
  EXPECT_EQ((*note)["session"], "s1");
  ASSERT_FALSE((*note)["pending"].is_null());
  ASSERT_EQ(host.effects.size(), 1U);
  EXPECT_EQ(host.effects[0].kind, "claude_sdk");
  EXPECT_FALSE((*host.effects[0].result)["asked"].is_null());

  // The person allowed it once: the next turn resumes, the same call runs once and
  // a second identical call asks again.
  host.earlier["claude_sdk_session"] = *note;
  book->answers = {pending::Answer{pending::Answer::Deny{}}};
  auto second = run(opening() + "," + bash_request("tu2") + "," + bash_request("tu3") + "," +
                    result(R"("result": "Deployed.")") + R"(, {"wait_stdin_end": true})");
  ASSERT_TRUE(std::holds_alternative<pellumbrix::repository::Ended>(second));
  EXPECT_EQ(ended(second).ending(false).first, "model_finished") << ended(second).error.value_or("");
  EXPECT_EQ((*ended(second).details)["text"], "Deployed.");
  EXPECT_EQ((*ended(second).details)["resumed"], true);
  ASSERT_EQ(host.effects.size(), 2U);
  EXPECT_EQ(host.effects[1].intent["resume"], "s1");
  EXPECT_EQ(host.effects[1].intent["answered"]["verdict"], "approve");
  EXPECT_EQ(book->opened.size(), 2U);  // the first call of each turn asked; the allowed one did not
  std::vector<std::string> decisions;
  for (const auto& step : host.steps) {
    if (step.extensions->contains("claude_sdk_permission")) {
      decisions.push_back((*step.extensions)["claude_sdk_permission"]["decision"]);
    }
  }
  EXPECT_EQ(decisions, (std::vector<std::string>{"asked", "allowed_once", "denied"}));
}

TEST_F(ClaudeSdkTurn, AUsageLimitBeforeAnyToolCallRefuses) {
  std::filesystem::create_directories(dir.path() / "fake");
  auto refused = run(opening() + R"(, {"print": {"type": "result", "subtype": "error_during_execution",
      "is_error": true, "duration_ms": 1, "duration_api_ms": 1, "num_turns": 1, "session_id": "s1",
      "total_cost_usd": 0, "usage": {"input_tokens": 0, "output_tokens": 0}, "modelUsage": {},
      "permission_denials": [], "errors": ["Claude AI usage limit reached"], "uuid": "u9"}},
      {"wait_stdin_end": true})");
  ASSERT_TRUE(std::holds_alternative<pellumbrix_loop::capacity::Refusal>(refused))
      << ended(refused).error.value_or("") << " " << ended(refused).summary().dump();
  EXPECT_EQ(std::get<pellumbrix_loop::capacity::Refusal>(refused).kind, pellumbrix_loop::capacity::Kind::usage_limit);
}

TEST_F(ClaudeSdkTurn, UnansweredQuestionsEndTheTurnAsking) {
  std::filesystem::create_directories(dir.path() / "fake");
  book->answers = {std::nullopt};
  auto asked = run(opening() + R"(, {"request": {"id": "m1", "body": {"subtype": "mcp_message",
      "server_name": "velquarine", "message": {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
      "params": {"name": "ask_user", "arguments": {"request_id": "r1", "questions": [{"id": "q1",
      "text": "Which branch?", "choices": [{"id": "a", "label": "main"}, {"id": "b", "label": "dev"}]}]}}}}}},
      {"await": "m1"}, {"wait_stdin_end": true})");
  ASSERT_TRUE(std::holds_alternative<pellumbrix::repository::Ended>(asked));
  EXPECT_EQ(ended(asked).ending(false).first, "asked_question") << ended(asked).error.value_or("");
  EXPECT_EQ((*ended(asked).details)["text"], "Which branch?\n\n1. main\n2. dev");
  ASSERT_EQ(book->opened.size(), 1U);
  EXPECT_EQ(std::get<0>(book->opened[0]), "ask:r1");
}

TEST_F(ClaudeSdkTurn, AResumeThatGivesNothingStartsOneNewSession) {
  std::filesystem::create_directories(dir.path() / "fake");
  host.earlier["claude_sdk_session"] = Json{{"session", "s0"}, {"pending", nullptr}};
  auto turn = run(opening() + R"(, {"print": {"type": "result", "subtype": "error_during_execution",
      "is_error": true, "duration_ms": 1, "duration_api_ms": 1, "num_turns": 1, "session_id": "s1",
      "total_cost_usd": 0, "usage": {"input_tokens": 0, "output_tokens": 0}, "modelUsage": {},
      "permission_denials": [], "errors": ["No conversation found"], "uuid": "u9"}}, {"wait_stdin_end": true})");
  ASSERT_TRUE(std::holds_alternative<pellumbrix::repository::Ended>(turn));
  EXPECT_EQ(ended(turn).error, "No conversation found");
  EXPECT_EQ((*ended(turn).details)["resumed"], false);
  ASSERT_EQ(host.effects.size(), 2U);
  EXPECT_EQ(host.effects[0].intent["resume"], "s0");
  EXPECT_EQ(host.effects[1].intent["resume"], nullptr);
  int restarts = 0;
  for (const auto& step : host.steps) {
    restarts += step.message == "Claude Code couldn't resume the earlier session, so a new one starts." ? 1 : 0;
  }
  EXPECT_EQ(restarts, 1);
}

}  // namespace
