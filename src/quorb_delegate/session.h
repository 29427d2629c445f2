#pragma once
// What a delegated agent's session offers the hook layer: which agent backend runs
// the session, and for each hook event how that backend can fire hooks. The hook
// layer owns these tables (`quorb_sdk::agent_hooks`); the session names them here.
//
// And what a turn's policy sets on the session: the steer rule, the stop trigger,
// the resumption and the session clock. Plain values; any thread may use its own
// copy.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/variant.h"
#include "quorb_sdk/agent_hooks.h"

namespace quorb_delegate::stream {
struct Event;
}  // namespace quorb_delegate::stream

namespace quorb_delegate::session {

// The hook layer's backends and tiers.
using quorb_sdk::agent_hooks::hook_event_names;
using quorb_sdk::agent_hooks::hook_tier;
using quorb_sdk::agent_hooks::hook_tiers;
using quorb_sdk::agent_hooks::HookBackend;
using quorb_sdk::agent_hooks::HookTier;
using quorb_sdk::agent_hooks::to_string;

// ---- session controls ----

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
