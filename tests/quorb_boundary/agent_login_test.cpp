// What a run takes back of the copies of an agent's login and of Claude Code's
// configuration file: a login only of the same account, and only the saves that
// cannot steer the person's own agent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "quorb_boundary/agent_login.h"

namespace {

using quorb_boundary::privacy::Agent;

TEST(AgentLogin, ALoginIsTakenBackOnlyAsTheSameAccounts) {
  const std::string claude =
      R"({"claudeAiOauth": {"accessToken": "a", "refreshToken": "r", "subscriptionType": "max"}})";
  const std::string codex = R"({"OPENAI_API_KEY": null, "tokens": {"access_token": "a", "account_id": "acct-1"}})";
  struct Case {
    const char* what;
    Agent agent;
    std::string before;
    std::string after;
    bool same;
  };
  const Case cases[] = {
      {"Claude, a subscription that tells no account", Agent::claude, claude,
       R"({"claudeAiOauth": {"accessToken": "b", "refreshToken": "s", "subscriptionType": "max"}})", false},
      {"Claude, another subscription", Agent::claude, claude,
       R"({"claudeAiOauth": {"accessToken": "b", "subscriptionType": "pro"}})", false},
      {"Claude, an account named only after", Agent::claude, claude,
       R"({"claudeAiOauth": {"accessToken": "b", "subscriptionType": "max", "accountUuid": "u"}})", false},
      {"Claude, the same account on another subscription", Agent::claude,
       R"({"claudeAiOauth": {"accessToken": "a", "accountUuid": "u", "subscriptionType": "max"}})",
       R"({"claudeAiOauth": {"accessToken": "b", "accountUuid": "u", "subscriptionType": "pro"}})", false},
      {"Claude, the same account", Agent::claude,
       R"({"claudeAiOauth": {"accessToken": "a", "accountUuid": "u", "subscriptionType": "max"}})",
       R"({"claudeAiOauth": {"accessToken": "b", "accountUuid": "u", "subscriptionType": "max"}})", true},
      {"Claude, another account", Agent::claude,
       R"({"claudeAiOauth": {"accessToken": "a", "accountUuid": "u", "subscriptionType": "max"}})",
       R"({"claudeAiOauth": {"accessToken": "b", "accountUuid": "v", "subscriptionType": "max"}})", false},
      {"Claude, an account that cannot be told", Agent::claude, R"({"claudeAiOauth": {"accessToken": "a"}})",
       R"({"claudeAiOauth": {"accessToken": "b"}})", false},
      {"Claude, no token", Agent::claude, claude, R"({"claudeAiOauth": {"subscriptionType": "max"}})", false},
      {"Claude, not JSON", Agent::claude, claude, "refreshed", false},
      {"Codex, refreshed", Agent::codex, codex,
       R"({"OPENAI_API_KEY": null, "tokens": {"access_token": "b", "account_id": "acct-1"}})", true},
      {"Codex, another account", Agent::codex, codex,
       R"({"OPENAI_API_KEY": null, "tokens": {"access_token": "b", "account_id": "acct-2"}})", false},
      {"Codex, a key of its own", Agent::codex, codex,
       R"({"OPENAI_API_KEY": "sk-x", "tokens": {"access_token": "b", "account_id": "acct-1"}})", false},
      {"OpenCode, whose account cannot be told", Agent::opencode, R"({"anthropic": {"access": "a"}})",
       R"({"anthropic": {"access": "b"}})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorb_boundary::agent_login::same_account(c.agent, c.before, c.after), c.same) << c.what;
  }
}

TEST(AgentLogin, ClaudeCodeKeepsOnlyItsHarmlessSaves) {
  const std::string workspace = "/work/project";
  const std::string before = R"({"numStartups": 1, "projects": {"/work/project": {"allowedTools": []}}})";
  const std::string current =
      R"({"numStartups": 1, "oauthAccount": {"accountUuid": "u"}, "projects": {"/work/project": {"allowedTools": []}}})";
  struct Case {
    const char* what;
    std::string after;
    std::optional<std::string> kept;  // the person's file afterwards, compact
  };
  const Case cases[] = {
      {"onboarding, tips and the workspace's onboarding",
       R"({"numStartups": 3, "hasCompletedOnboarding": true, "tipsHistory": {"a": 2}, "projects": {"/work/project": )"
       R"({"hasCompletedProjectOnboarding": true, "projectOnboardingSeenCount": 1}}})",
       R"({"numStartups":3,"oauthAccount":{"accountUuid":"u"},"projects":{"/work/project":{"allowedTools":[],)"
       R"("hasCompletedProjectOnboarding":true,"projectOnboardingSeenCount":1}},"hasCompletedOnboarding":true,)"
       R"("tipsHistory":{"a":2}})"},
      {"servers, trust, permissions and another login",
       R"({"numStartups": 1, "mcpServers": {"x": {}}, )"
       R"("oauthAccount": {"accountUuid": "v"}, "projects": )"
       R"({"/work/project": {"hasTrustDialogAccepted": true, )"
       R"("allowedTools": ["Bash"], "mcpServers": {"y": {}}}}})",
       std::nullopt},
      {"another project's onboarding", R"({"projects": {"/elsewhere": {"hasCompletedProjectOnboarding": true}}})",
       std::nullopt},
      {"a value of another kind", R"({"numStartups": "9", "hasCompletedOnboarding": "yes"})", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto kept = quorb_boundary::agent_login::kept_saves(before, c.after, current, workspace);
    ASSERT_EQ(kept.has_value(), c.kept.has_value()) << c.what;
    if (kept) EXPECT_EQ(nlohmann::ordered_json::parse(*kept).dump(), *c.kept) << c.what;
  }
}

}  // namespace
