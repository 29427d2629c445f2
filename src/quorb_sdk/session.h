#pragma once
// The route contract's session records meet the agent backends here: a validated
// session start applied to a Claude query's options, the prompt that opens a
// session (the task prompt, or the earlier task's summary before the new message
// on a context transfer), and the description of a session backend with the hook
// support of each event. Pure functions; any thread may call them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "claude_agent_sdk/options.h"
#include "quorb_sdk/agent_hooks.h"
#include "route_contract/session.h"
#include "route_contract/session/control.h"

namespace quorb_sdk::session {

inline constexpr std::string_view unsupported_start_text = "This Claude session configuration is not supported.";
inline constexpr std::string_view unsupported_effort_text = "Claude Code does not support this reasoning choice.";
inline constexpr std::string_view no_saved_session_text = "The saved session is unavailable.";
inline constexpr std::string_view no_summary_text =
    "The earlier task summary is unavailable. Start a new session instead.";

// Why a session start does not fit a Claude session: one kind per text above, the
// text in `message()`. A plain value.
class Error {
 public:
  enum class Kind {
    UnsupportedStart,   // another provider or adapter, or a start its own checks refuse
    UnsupportedEffort,  // a reasoning effort Claude Code has no setting for
    NoSavedSession,     // a native resume without the saved session's record
    NoSummary,          // a context transfer without a valid earlier summary, or a summary outside one
  };

  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  std::string message() const;

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
};

// The options with the start's model, effort and session to resume; the refusal
// when the start does not fit a Claude session.
std::expected<claude_agent_sdk::options::QueryOptions, Error> claude_start(
    const route_contract::session::control::Start& start, claude_agent_sdk::options::QueryOptions options);

// The prompt that opens the session: the prompt itself, or on a context transfer
// "Earlier task context:\n{summary}\n\nNew message:\n{prompt}"; `NoSummary` when
// the start's context and mode disagree or the summary is not valid.
std::expected<std::string, Error> context_prompt(const route_contract::session::control::Start& start,
                                                 std::string_view prompt);

// The hook tier as the route contract names it.
route_contract::session::HookSupport hook_support(agent_hooks::HookTier tier);

// A backend description: the selection, the adapter, no version, the native
// abilities, and each hook event's support for the hook backend (none without one).
route_contract::session::Backend backend(route_contract::session::Selection selection, std::string_view adapter,
                                         std::optional<agent_hooks::HookBackend> hook_backend,
                                         route_contract::session::NativeSupport native);

}  // namespace quorb_sdk::session
