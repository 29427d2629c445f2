#pragma once
// What a delegated agent's session offers the hook layer: which agent backend runs
// the session, and for each hook event how that backend can fire hooks.
//
// A hook fires `Native`ly when the backend calls it itself before or at the moment
// the event happens; through a `Command` when the backend runs a hook command line
// that can still stop the step; `Emulated` when this program can only reproduce
// the event from what it observes afterwards; and `None` when the event does not
// exist for the backend. Only `Native` and `Command` can keep a step from running.
//
// Pure functions over fixed tables; any thread may call them.
#include <array>
#include <string_view>
#include <utility>

namespace quorb_delegate::session {

// The agent backend of a session, in this order.
enum class HookBackend {
  ClaudeCode,
  QuorbLoop,
  Recorded,
  CodexCommand,
  CodexNative,
  Acp,
  AcpNative,
  AcpCommand,
  OpenCode,
};

// How a backend can fire the hooks of one event, in this order.
enum class HookTier {
  Native,
  Command,
  Emulated,
  None,
};

// "Native", "Command", "Emulated" or "None".
std::string_view to_string(HookTier tier);
// The value's name as written above ("ClaudeCode", "AcpNative", ...).
std::string_view to_string(HookBackend backend);

// The twelve hook event names, in event order.
inline constexpr std::array<std::string_view, 12> hook_event_names = {
    "SessionStart", "UserPromptSubmit", "PreToolUse",    "PostToolUse",  "PostToolBatch", "Stop",
    "PreCompact",   "PostCompact",      "SubagentStart", "SubagentStop", "FileChanged",   "SessionEnd",
};

// The backend's tier for the event of that name (compared exactly); `None` for a
// text that names no hook event.
HookTier hook_tier(HookBackend backend, std::string_view event);

// Every event name in event order, each with the backend's tier.
std::array<std::pair<std::string_view, HookTier>, 12> hook_tiers(HookBackend backend);

}  // namespace quorb_delegate::session
