/*
 * Translates between Claude Code's JSON and the composer's calls and verdicts. A permission
 * request goes through the callback built in `handler`, is fired as a PreToolUse call and comes
 * back through `permission_result`. A command hook's input becomes a call in `call`, and once that
 * call is fired its verdict is written out by `output`. Input fields are read with
 * `claude_member`, so an absent field and a null one look alike to the code that follows.
 */
#include "quorb_sdk/claude.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorb_sdk::claude {

using claude_agent_sdk::protocol::control::PermissionResult;
using claude_agent_sdk::protocol::control::SyncHookJSONOutput;
using Json = nlohmann::ordered_json;
using outcome::Permission;

namespace {

// Returns a reference into `object`, or to one shared null when the key is absent or `object` is
// no object. The caller must keep `object` alive while it uses the result.
const Json& claude_member(const Json& object, const char* key) {
  static const Json missing;
  if (!object.is_object()) return missing;
  auto found = object.find(key);
  return found == object.end() ? missing : *found;
}

// The type test comes first because `get<std::string>` throws on any other JSON type, null
// included.
std::string claude_tool_name(const Json& input) {
  const Json& name = claude_member(input, "tool_name");
  return name.is_string() ? name.get<std::string>() : std::string();
}

// Whether the verdict's context reaches the agent on this event.
bool context_sent_on(events::Event event) {
  using events::Event;
  // An event that falls to the default loses its context text in `output`, so a new event that
  // should carry context has to be listed here.
  switch (event) {
    case Event::SessionStart:
    case Event::UserPromptSubmit:
    case Event::PreToolUse:
    case Event::PostToolUse:
    case Event::PostToolBatch:
    case Event::PostCompact:
    case Event::SubagentStart: return true;
    default: return false;
  }
}

}  // namespace

std::expected<Claude, std::vector<compose::Refused>> Claude::make(registry::Registry registry, std::size_t event_limit,
                                                                  std::size_t session_limit,
                                                                  std::shared_ptr<const platform::clock::Clock> clock) {
  auto made = hooks::Hooks::make(std::move(registry), event_limit, session_limit, agent_hooks::HookBackend::ClaudeCode,
                                 std::move(clock));
  if (!made) return std::unexpected(std::move(made.error()));
  return Claude(std::move(*made));
}

std::shared_ptr<claude_agent_sdk::permissions::PermissionHandler> Claude::permission_handler_with_asker(
    PersonAsker asker) const {
  return handler(std::move(asker));
}

std::shared_ptr<claude_agent_sdk::permissions::PermissionHandler> Claude::handler(
    std::optional<PersonAsker> asker) const {
  namespace permissions = claude_agent_sdk::permissions;
  // The callback owns copies of the hooks and the person-asker, so it stays usable after this
  // `Claude` is gone.
  auto answer = [hooks = hooks_, asker = std::move(asker)](
                    std::string tool_name, permissions::JsonValue input, std::string tool_use_id,
                    permissions::PermissionContext context, std::stop_token) -> permissions::Decision {
    // Each request gets its own copy, since its asker is bound to one tool use and must not answer
    // for a request running beside it.
    hooks::Hooks clone = hooks;
    // Three things can be empty here: the optional, the shared pointer and the function it points
    // to. Calling an empty `std::function` would throw.
    if (asker && *asker && **asker) {
      clone = clone.with_asker((**asker)(PermissionIdentity{std::move(tool_use_id), std::move(context.agent_id)}));
    }
    const compose::Applied applied =
        clone.fire(events::Call::of_tool(events::Event::PreToolUse, tool_name, std::move(input).take()));
    return permission_result(applied);
  };
  return std::make_shared<permissions::CallbackPermissionHandler>(std::move(answer));
}

PermissionResult permission_result(const compose::Applied& applied) {
  if (applied.permission && applied.permission->kind == Permission::Kind::Deny) {
    PermissionResult result = PermissionResult::deny(applied.permission->message);
    if (applied.stop.kind == outcome::StopRequest::Kind::Halt) {
      std::get<PermissionResult::Deny>(result.decision).interrupt = true;
    }
    return result;
  }
  // An Ask still present after firing was not settled by an asker, so the step is refused with the
  // question's message.
  if (applied.permission && applied.permission->kind == Permission::Kind::Ask) {
    return PermissionResult::deny(applied.permission->message);
  }
  // Also reached with no permission at all. The input is the one left after the hooks' changes, so
  // a rewritten command is what gets allowed; it must be set, as it is dereferenced unchecked.
  return PermissionResult::allow(*applied.input);
}

events::Call call(events::Event event, const Json& input) {
  using events::Event;
  switch (event) {
    case Event::UserPromptSubmit: {
      Json data = Json::object();
      data["prompt"] = claude_member(input, "prompt");
      return events::Call{std::nullopt, std::move(data), event, std::nullopt};
    }
    case Event::PreToolUse: {
      events::Call call = events::Call::of_tool(event, claude_tool_name(input), claude_member(input, "tool_input"));
      const Json& folder = claude_member(input, "cwd");
      // Without a string `cwd`, the folder stays as `of_tool` left it.
      if (folder.is_string()) call.folder = folder.get<std::string>();
      return call;
    }
    case Event::PostToolUse: {
      const Json& error = claude_member(input, "error");
      const Json& event_name = claude_member(input, "hook_event_name");
      // Either sign marks a failure: the event name, or a non-null `error`. An input named
      // PostToolUse with `error` "exit 1" gives `failed` true and a `tool_response` of {"error":
      // "exit 1"}; with `error` null it keeps its own `tool_response`.
      const bool failed = (event_name.is_string() &&
                           event_name.get_ref<const std::string&>() == "PostToolUseFailure") ||
                          (input.is_object() && input.contains("error") && !error.is_null());
      Json data = Json::object();
      data["tool_input"] = claude_member(input, "tool_input");
      if (failed) {
        Json response = Json::object();
        response["error"] = error;
        data["tool_response"] = std::move(response);
      } else {
        data["tool_response"] = claude_member(input, "tool_response");
      }
      data["failed"] = failed;
      return events::Call::of_tool(event, claude_tool_name(input), std::move(data));
    }
    // Other events pass their whole input on, with no tool name.
    default: return events::Call{std::nullopt, input, event, std::nullopt};
  }
}

std::optional<std::string> context_text(const std::vector<outcome::Context>& pieces) {
  if (pieces.empty()) return std::nullopt;
  std::string text;
  for (const outcome::Context& piece : pieces) {
    // Tests the text so far, not the position, so leading pieces with empty lines add no
    // separator.
    if (!text.empty()) text += "\n\n";
    text += piece.line();
  }
  return text;
}

SyncHookJSONOutput output(const compose::Applied& applied) {
  using events::Event;
  SyncHookJSONOutput out;
  const std::optional<std::string> context = context_text(applied.context);
  Json specific = Json::object();
  const std::optional<Permission>& permission = applied.permission;
  // Must come before the Block step below: when a prompt is both denied and blocked, the stop's
  // reason replaces this message.
  if (applied.event == Event::UserPromptSubmit && permission && permission->kind == Permission::Kind::Deny) {
    out.decision = "block";
    out.reason = permission->message;
  }
  if (applied.event == Event::PreToolUse) {
    auto changed_input = [&] {
      // `updatedInput` appears only if a hook's change was used; a deny leaves it out because the
      // step won't run.
      if (!applied.changed_by.empty()) specific["updatedInput"] = *applied.input;
    };
    if (!permission) {
      changed_input();
    } else if (permission->kind == Permission::Kind::Allow) {
      specific["permissionDecision"] = "allow";
      changed_input();
    } else if (permission->kind == Permission::Kind::Deny) {
      specific["permissionDecision"] = "deny";
      specific["permissionDecisionReason"] = permission->message;
    } else {
      specific["permissionDecision"] = "ask";
      specific["permissionDecisionReason"] = permission->message;
      changed_input();
    }
  }
  if (applied.stop.kind == outcome::StopRequest::Kind::Block) {
    out.decision = "block";
    out.reason = applied.stop.reason;
  }
  if (context && context_sent_on(applied.event)) specific["additionalContext"] = *context;
  const bool halt = applied.stop.kind == outcome::StopRequest::Kind::Halt;
  if (halt) {
    out.continue_ = false;
    // A deny's message explains the end better than the general text, so it takes precedence.
    out.stop_reason = permission && permission->kind == Permission::Kind::Deny ? permission->message
                                                                               : std::string(ended_text);
  }
  // The event name is added last, so that it alone never makes an otherwise empty object worth
  // sending.
  if (!specific.empty()) {
    specific["hookEventName"] = std::string(events::name(applied.event));
    out.hook_specific_output = std::move(specific);
  }
  // A verdict with nothing to report still answers with an explicit continue; any other
  // non-halting output leaves that field unset.
  if (!halt && !out.decision && !out.reason && !out.stop_reason && !out.hook_specific_output) out.continue_ = true;
  return out;
}

}  // namespace quorb_sdk::claude
