#pragma once
// What the hook layer knows of the agents it serves: which agent backend runs a
// session and, for each hook event, how that backend can fire hooks; and how an
// agent's command line calls back into this program's hooks.
//
// A hook fires `Native`ly when the backend calls it itself before or at the moment
// the event happens; through a `Command` when the backend runs a hook command line
// that can still stop the step; `Emulated` when this program can only reproduce
// the event from what it observes afterwards; and `None` when the event does not
// exist for the backend. Only `Native` and `Command` can keep a step from running.
//
// A `HookBridge` names the hook program (this program and its words before the
// dialect) and the socket of the session's hook bridge; the agent learns the socket
// from `hook_socket_variable` and gives each hook command `hook_timeout_seconds`.
// `CliHooks` is the hook part of an executor for one agent command line: the
// delegate's executor holds it as its base, so that `bridge::install` can store the
// bridge there.
//
// Plain values and pure functions over fixed tables; any thread may call them and
// use its own copy.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb_sdk::agent_hooks {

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

// The time an agent gives one hook command, in seconds.
inline constexpr unsigned hook_timeout_seconds = 600;

// The environment variable that names the hook bridge's socket.
inline constexpr std::string_view hook_socket_variable = "QUORB_HOOK_SOCKET";

struct HookBridge {
  std::filesystem::path program;  // this program's path
  std::vector<std::string> args;  // the words before the format: "quorb-hook"
  std::filesystem::path socket;   // the bridge's socket

  // The hook's shell command line for a dialect: the program, each of `args`,
  // "--format" and the dialect, each word shell-quoted (only letters, digits and
  // "_./-" left bare), joined by single spaces.
  std::string command(std::string_view dialect) const;
  // `command` as an agent's JSON or TOML configuration can carry it: none when it
  // is not valid UTF-8 (a program path that is not), which those texts would write
  // with U+FFFD and so name a program that does not exist.
  std::optional<std::string> configured_command(std::string_view dialect) const;
};

// The hook settings of an agent executor: the bridge its agent calls back through
// (none: the agent runs without this program's hooks).
struct CliHooks {
  std::optional<HookBridge> hook_bridge;
};

}  // namespace quorb_sdk::agent_hooks
