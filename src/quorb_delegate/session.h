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
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/variant.h"

namespace quorb_delegate::stream {
struct Event;
}  // namespace quorb_delegate::stream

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

// ---- session controls ----

namespace quorb_delegate::session {

// A session-control trigger, read from an object tagged by its member `on`.
struct Trigger {
  struct Claim {  // "claim": the agent's claim text contains `contains`
    std::string contains;
    bool operator==(const Claim&) const = default;
  };
  struct CommandFailed {  // "command_failed": a command fails
    bool operator==(const CommandFailed&) const = default;
  };
  struct Artifact {  // "artifact": a changed path ends with `path`
    std::string path;
    bool operator==(const Artifact&) const = default;
  };
  struct After {  // "after": this many milliseconds of session time
    std::uint64_t ms = 0;
    bool operator==(const After&) const = default;
  };
  struct Quiet {  // "quiet": this many milliseconds without a session event
    std::uint64_t ms = 0;
    bool operator==(const Quiet&) const = default;
  };
  // Copied, moved and compared by code compiled once, in session.cpp.
  using Form = platform::Variant<Claim, CommandFailed, Artifact, After, Quiet>;
  Form form = CommandFailed{};

  // "claim", "command_failed", "artifact", "after", "quiet".
  std::string_view kind() const;
  // Whether the rule fires on one observed event, or, without one, on a clock
  // tick at `now_ms` when the last events came in at `last_ms`. Claim, command
  // and artifact rules fire only on events; after and quiet rules only on ticks.
  bool fires(const stream::Event* event, std::uint64_t now_ms, std::uint64_t last_ms) const;
  // {"on": kind, and the kind's own member}; other members are ignored, other
  // `on` values are refused with the record reader's messages.
  static std::expected<Trigger, std::string> from_json(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json() const;
  bool operator==(const Trigger&) const = default;
};

// A steer rule: when its trigger fires, `message` is sent to the agent.
struct Steer {
  Trigger when;
  std::string message;

  // {"when", "message"}, both required; other members are ignored.
  static std::expected<Steer, std::string> from_json(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json() const;
  bool operator==(const Steer&) const = default;
};

// What the agent session obeys while a turn drives it. The session clock advances
// by `tick_ms` (at least 1) on each iteration of the driving loop; once it reaches
// `deadline_ms` while the agent runs, the host stops the session. The steer rule
// fires once per drive; after a stop, `resume` resumes the session once with that
// text.
struct Controls {
  std::optional<Steer> steer;
  std::optional<Trigger> stop_when;
  std::optional<std::string> resume;
  std::uint64_t deadline_ms = 600'000;
  std::uint64_t tick_ms = 10;
  bool operator==(const Controls&) const = default;
};

}  // namespace quorb_delegate::session
