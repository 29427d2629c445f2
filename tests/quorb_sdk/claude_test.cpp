/*
 * Checks both directions of the translation between an agent's hook JSON and the SDK: hook input
 * becomes a call, and a composed verdict becomes hook output or a permission result. The table
 * tests build their verdicts by hand with verdict(), so no hook runs in them. The last test goes
 * the whole way: a registry is turned into a binding object, whose handlers run the hooks for a
 * tool call and return the answer. Results are compared as dumped text, and ordered_json keeps
 * insertion order, so the order of keys is checked too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorb_sdk/claude.h"
#include "quorb_sdk/floors.h"

namespace {

using nlohmann::ordered_json;
using quorb_sdk::compose::Applied;
using quorb_sdk::events::Event;
using quorb_sdk::outcome::Context;
using quorb_sdk::outcome::HookOutcome;
using quorb_sdk::outcome::Permission;
using quorb_sdk::outcome::StopRequest;
using quorb_sdk::registry::Hook;
using quorb_sdk::registry::Registry;

// Parsing and dumping again drops spacing differences but keeps the written key order, so expected
// text must list its keys in the order the binding emits them.
ordered_json claude_json(std::string_view text) { return ordered_json::parse(text); }

// The input is the same {"command":"ls"} whether or not changed is set; the flag only fills
// changed_by. A hook output with updatedInput therefore depends on changed_by, not on comparing
// two inputs.
Applied verdict(Event event, std::optional<Permission> permission, StopRequest stop = {},
                std::vector<Context> context = {}, bool changed = false) {
  Applied applied;
  applied.event = event;
  applied.permission = std::move(permission);
  applied.stop = std::move(stop);
  applied.context = std::move(context);
  applied.input = claude_json(R"({"command":"ls"})");
  if (changed) applied.changed_by = {"rewriter"};
  return applied;
}

TEST(ClaudeBinding, CallsBuiltFromHookInputs) {
  struct Case {
    Event event;
    const char* input;
    // No value means the event carries no tool. PreToolUse and PostToolUse cases expect a value
    // even when tool_name is missing or, like the 7 below, isn't a string.
    std::optional<std::string> tool;
    const char* expected;
  };
  const std::optional<std::string> none;
  // A PostToolUse input is reshaped to tool_input, tool_response and failed. It counts as failed
  // when the hook name is PostToolUseFailure or error is non-null: "boom" replaces the response
  // "x" with {"error":"boom"}. An error of null keeps "x" and failed stays false. Missing fields
  // become null instead of being left out.
  const Case cases[] = {
      {Event::UserPromptSubmit, R"({"prompt":"hi","cwd":"/w"})", none, R"({"prompt":"hi"})"},
      {Event::UserPromptSubmit, R"({"cwd":"/w"})", none, R"({"prompt":null})"},
      {Event::PreToolUse, R"({"tool_name":"Bash","tool_input":{"command":"ls"}})", "Bash", R"({"command":"ls"})"},
      {Event::PreToolUse, R"({"tool_input":{"x":1}})", "", R"({"x":1})"},
      {Event::PreToolUse, R"({"tool_name":7})", "", "null"},
      {Event::PostToolUse, R"({"tool_name":"Bash","tool_input":{"a":1},"tool_response":"ok"})", "Bash",
       R"({"tool_input":{"a":1},"tool_response":"ok","failed":false})"},
      {Event::PostToolUse, R"({"hook_event_name":"PostToolUseFailure","tool_name":"Bash","tool_response":"x"})", "Bash",
       R"({"tool_input":null,"tool_response":{"error":null},"failed":true})"},
      {Event::PostToolUse, R"({"tool_name":"Bash","error":"boom","tool_response":"x"})", "Bash",
       R"({"tool_input":null,"tool_response":{"error":"boom"},"failed":true})"},
      {Event::PostToolUse, R"({"tool_name":"Bash","error":null,"tool_response":"x"})", "Bash",
       R"({"tool_input":null,"tool_response":"x","failed":false})"},
      {Event::Stop, R"({"stop_hook_active":true})", none, R"({"stop_hook_active":true})"},
  };
  for (const Case& c : cases) {
    const auto call = quorb_sdk::claude::call(c.event, claude_json(c.input));
    EXPECT_EQ(call.event, c.event) << c.input;
    EXPECT_EQ(call.tool, c.tool) << c.input;
    EXPECT_EQ(call.input->dump(), claude_json(c.expected).dump()) << c.input;
  }
}

// The same permission takes a different shape for each event: a deny is a permissionDecision
// before a tool runs, a top-level block for a prompt, and has no effect once the tool has run.
TEST(ClaudeBinding, OutputsForVerdicts) {
  const Context piece{"notes", "keep it small", 0};
  struct Case {
    const char* name;
    Applied applied;
    const char* expected;
  };
  // A halt sets continue to false and takes its stopReason from the deny message when there is one
  // ("no"), else from a fixed sentence. The Stop and FileChanged cases carry a context piece that
  // must not show up in the output. A verdict with nothing to say still yields {"continue":true}.
  const Case cases[] = {
      {"deny with a piece", verdict(Event::PreToolUse, Permission::deny("M"), {}, {piece}),
       R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"M",)"
       R"("additionalContext":"[notes] keep it small","hookEventName":"PreToolUse"}})"},
      {"allow unchanged", verdict(Event::PreToolUse, Permission::allow()),
       R"({"hookSpecificOutput":{"permissionDecision":"allow","hookEventName":"PreToolUse"}})"},
      {"allow changed", verdict(Event::PreToolUse, Permission::allow(), {}, {}, true),
       R"({"hookSpecificOutput":{"permissionDecision":"allow","updatedInput":{"command":"ls"},)"
       R"("hookEventName":"PreToolUse"}})"},
      {"ask changed", verdict(Event::PreToolUse, Permission::ask("Q"), {}, {}, true),
       R"({"hookSpecificOutput":{"permissionDecision":"ask","permissionDecisionReason":"Q",)"
       R"("updatedInput":{"command":"ls"},"hookEventName":"PreToolUse"}})"},
      {"changed without decision", verdict(Event::PreToolUse, std::nullopt, {}, {}, true),
       R"({"hookSpecificOutput":{"updatedInput":{"command":"ls"},"hookEventName":"PreToolUse"}})"},
      {"nothing", verdict(Event::PreToolUse, std::nullopt), R"({"continue":true})"},
      {"stop block", verdict(Event::Stop, std::nullopt, StopRequest::block("R"), {piece}),
       R"({"decision":"block","reason":"R"})"},
      {"session start", verdict(Event::SessionStart, std::nullopt), R"({"continue":true})"},
      {"file changed halt", verdict(Event::FileChanged, std::nullopt, StopRequest::halt(), {piece}),
       R"({"continue":false,"stopReason":"A Quorb hook ended the session."})"},
      {"halt after a deny", verdict(Event::PreToolUse, Permission::deny("no"), StopRequest::halt()),
       R"({"continue":false,"stopReason":"no","hookSpecificOutput":{"permissionDecision":"deny",)"
       R"("permissionDecisionReason":"no","hookEventName":"PreToolUse"}})"},
      {"prompt refused", verdict(Event::UserPromptSubmit, Permission::deny("not that")),
       R"({"decision":"block","reason":"not that"})"},
      {"deny after the tool ran", verdict(Event::PostToolUse, Permission::deny("late")), R"({"continue":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorb_sdk::claude::output(c.applied).to_json().dump(), claude_json(c.expected).dump()) << c.name;
  }
}

// A permission result can only allow or deny, so an ask becomes a deny with the question as its
// message, and no decision becomes an allow. An allow returns the input even when no hook changed
// it.
TEST(ClaudeBinding, PermissionResultsForVerdicts) {
  struct Case {
    Applied applied;
    const char* expected;
  };
  // The interrupt flag needs both a deny and a halt. The ask with a halt turns into a deny as
  // well, but without interrupt.
  const Case cases[] = {
      {verdict(Event::PreToolUse, Permission::deny("M")), R"({"behavior":"deny","message":"M"})"},
      {verdict(Event::PreToolUse, Permission::deny("M"), StopRequest::halt()),
       R"({"behavior":"deny","message":"M","interrupt":true})"},
      {verdict(Event::PreToolUse, Permission::ask("Q"), StopRequest::halt()), R"({"behavior":"deny","message":"Q"})"},
      {verdict(Event::PreToolUse, Permission::allow()), R"({"behavior":"allow","updatedInput":{"command":"ls"}})"},
      {verdict(Event::PreToolUse, std::nullopt), R"({"behavior":"allow","updatedInput":{"command":"ls"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorb_sdk::claude::permission_result(c.applied).to_json().dump(), claude_json(c.expected).dump());
  }
}

TEST(ClaudeBinding, ContextTextJoinsPiecesWithAnEmptyLine) {
  // No pieces give no value at all, which a caller can tell apart from a text.
  EXPECT_EQ(quorb_sdk::claude::context_text({}), std::nullopt);
  EXPECT_EQ(quorb_sdk::claude::context_text({{"a", "one", 0}, {"b", "two", 0}}), "[a] one\n\n[b] two");
}

// A registry with the floors and a hook that asks the person about "Ask" calls
// and halts on "Halt" calls.
Registry permission_registry() {
  Registry registry = quorb_sdk::floors::held_registry(std::nullopt);
  Hook asking;
  asking.name = "asking";
  asking.event = Event::PreToolUse;
  // Calls to other tools skip this hook and meet only the floors.
  asking.matcher = "Ask|Halt";
  asking.decide = quorb_sdk::decide::make([](const quorb_sdk::events::Call& call) -> quorb_sdk::decide::Decision {
    if (call.tool == "Halt") {
      // The deny supplies the message and the halt supplies the interrupt; the handler test
      // expects both in one answer.
      HookOutcome halted = HookOutcome::deny("stopped");
      halted.stop = StopRequest::halt();
      return halted;
    }
    return HookOutcome::ask("may I?");
  });
  // EXPECT_TRUE is used because a fatal ASSERT returns without a value, which doesn't compile in a
  // function that returns a Registry.
  EXPECT_TRUE(registry.add(std::move(asking)));
  return registry;
}

TEST(ClaudeBinding, PermissionHandlerAnswersThroughTheHooks) {
  auto claude = quorb_sdk::claude::Claude::make(permission_registry(), 4000, 32000);
  ASSERT_TRUE(claude.has_value());
  // The asker below holds a reference to this list, so it has to outlive the handlers.
  std::vector<quorb_sdk::claude::PermissionIdentity> asked;
  // Two steps: the outer function gets the identity of one tool call and returns the asker for
  // that call. This is how the person can be told which agent and which use is asking.
  auto person = std::make_shared<
      const std::function<quorb_sdk::hooks::Hooks::Asker(const quorb_sdk::claude::PermissionIdentity&)>>(
      [&asked](const quorb_sdk::claude::PermissionIdentity& who) {
        asked.push_back(who);
        return quorb_sdk::hooks::Hooks::Asker([](const Applied&) { return Permission::allow(); });
      });
  const auto with_person = claude->permission_handler_with_asker(person);
  const auto alone = claude->handler(std::nullopt);
  // The ids are fixed to "use-1" and "agent-1" so that the identity passed to the person can be
  // compared at the end.
  auto decide = [](const std::shared_ptr<claude_agent_sdk::permissions::PermissionHandler>& handler, std::string tool,
                   const char* input) {
    claude_agent_sdk::permissions::PermissionContext context;
    context.agent_id = "agent-1";
    auto answer = handler->can_use_tool(std::move(tool), claude_json(input), "use-1", context, {});
    EXPECT_TRUE(answer.has_value());
    return answer->to_json().dump();
  };
  EXPECT_EQ(decide(alone, "Read", R"({"file_path":"/w/a"})"),
            claude_json(R"({"behavior":"allow","updatedInput":{"file_path":"/w/a"}})").dump());
  // The floors hold this command; with nobody to ask, the agent gets a deny that carries the
  // reason. Only fragments are compared, so other text may surround them.
  const std::string merged = decide(alone, "Bash", R"({"command":"gh pr merge 3"})");
  EXPECT_NE(merged.find(R"("behavior":"deny")"), std::string::npos);
  EXPECT_NE(merged.find("Held for the person: this would merge a pull request (gh pr merge 3)"), std::string::npos);
  EXPECT_EQ(decide(alone, "Halt", "{}"),
            claude_json(R"({"behavior":"deny","message":"stopped","interrupt":true})").dump());
  // Without an asker the question itself becomes the deny message, and the list stays empty
  // because this handler has no link to the person.
  EXPECT_EQ(decide(alone, "Ask", "{}"), claude_json(R"({"behavior":"deny","message":"may I?"})").dump());
  EXPECT_TRUE(asked.empty());
  // The same ask now reaches the person, whose allow replaces it and passes the input {"a":1} on.
  EXPECT_EQ(decide(with_person, "Ask", R"({"a":1})"),
            claude_json(R"({"behavior":"allow","updatedInput":{"a":1}})").dump());
  ASSERT_EQ(asked.size(), 1u);
  // The identity joins the tool use id given to can_use_tool with the agent_id from its context.
  EXPECT_EQ(asked[0], (quorb_sdk::claude::PermissionIdentity{"use-1", "agent-1"}));
}

}  // namespace
