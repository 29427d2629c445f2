#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorb_sdk/opencode.h"

namespace {

using nlohmann::ordered_json;
using quorb_sdk::opencode::Direction;

ordered_json opencode_json(std::string_view text) { return ordered_json::parse(text); }

TEST(OpenCodeMapping, EventsBecomeClaudeHookInputs) {
  const ordered_json edit = quorb_sdk::opencode::to_claude(
      opencode_json(R"({"tool":"edit","sessionID":"s1","callID":"c1","cwd":"/w",)"
                    R"("args":{"filePath":"a.txt","oldString":"x","newString":"y","replaceAll":true}})"));
  EXPECT_EQ(edit,
            opencode_json(R"({"session_id":"s1","cwd":"/w","permission_mode":"bypassPermissions",)"
                          R"("hook_event_name":"PreToolUse","tool_name":"Edit",)"
                          R"("tool_input":{"file_path":"a.txt","old_string":"x","new_string":"y","replace_all":true},)"
                          R"("tool_use_id":"c1"})"));
  const ordered_json patch =
      quorb_sdk::opencode::to_claude(opencode_json(R"({"tool":"patch","args":{"patchText":"P","filePath":"f"}})"));
  EXPECT_EQ(patch["tool_name"], "apply_patch");
  EXPECT_EQ(patch["tool_input"], opencode_json(R"({"input":"P","filePath":"f"})"));
  EXPECT_EQ(patch["session_id"], nullptr);
  const ordered_json multi = quorb_sdk::opencode::to_claude(
      opencode_json(R"({"tool":"multiedit","args":{"edits":[{"oldString":"a"}],"n":{"oldString":1}}})"));
  EXPECT_EQ(multi["tool_input"], opencode_json(R"({"edits":[{"old_string":"a"}],"n":{"oldString":1}})"));
  EXPECT_EQ(quorb_sdk::opencode::to_claude(opencode_json(R"({"tool":5})"))["tool_input"], nullptr);
}

TEST(OpenCodeMapping, ToolNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"bash", "Bash"},
      {"list", "LS"},
      {"patch", "apply_patch"},
      {"todowrite", "TodoWrite"},
      {"quorb_ask_user", "mcp__quorb__ask_user"},
      {"quorb_", "quorb_"},
      {"Bash", "Bash"},
      {"custom", "custom"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(quorb_sdk::opencode::tool_name(id), name) << id;
}

TEST(OpenCodeMapping, RepliesFromClaudeAnswers) {
  const ordered_json event = opencode_json(R"({"tool":"edit","args":{"filePath":"a"}})");
  struct Case {
    const char* answer;  // nullptr: no answer
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"no"}})", R"({"deny":"no"})"},
      {R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":""}})", R"({"deny":""})"},
      {R"({"hookSpecificOutput":{"permissionDecision":"deny"}})", R"({"deny":"A Quorb check refused this step."})"},
      {R"({"hookSpecificOutput":{"permissionDecision":"allow"}})", nullptr},
      {R"({"hookSpecificOutput":{"permissionDecision":"allow","updatedInput":{"file_path":"b","old_string":"o"}}})",
       R"({"args":{"filePath":"b","oldString":"o"}})"},
      {R"({"continue":false})", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<platform::json::Box> answer;
    if (c.answer != nullptr) answer = platform::json::Box(opencode_json(c.answer));
    const auto reply = quorb_sdk::opencode::reply(event, answer);
    if (c.expected == nullptr) {
      EXPECT_FALSE(reply.has_value()) << (c.answer ? c.answer : "none");
    } else {
      ASSERT_TRUE(reply.has_value()) << c.answer;
      EXPECT_EQ(**reply, opencode_json(c.expected)) << c.answer;
    }
  }
  const auto patched = quorb_sdk::opencode::reply(
      opencode_json(R"({"tool":"apply_patch"})"),
      platform::json::Box(opencode_json(R"({"hookSpecificOutput":{"updatedInput":{"input":"P"}}})")));
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(**patched, opencode_json(R"({"args":{"patchText":"P"}})"));
  EXPECT_EQ(quorb_sdk::opencode::renamed(opencode_json(R"([{"filePath":"a"}])"), false, Direction::ToClaude),
            opencode_json(R"([{"filePath":"a"}])"));
}

}  // namespace
