/*
 * Converts hook events to and from their names through one table indexed by the enum's value, and
 * builds tool calls.
 */
#include "quorb_sdk/events.h"

#include <array>

namespace quorb_sdk::events {
namespace {

// Must keep the order of Event's enumerators: PreToolUse has value 2, so its name stands third.
constexpr std::array<std::string_view, event_count> event_names = {
    "SessionStart", "UserPromptSubmit", "PreToolUse",    "PostToolUse",  "PostToolBatch", "Stop",
    "PreCompact",   "PostCompact",      "SubagentStart", "SubagentStop", "FileChanged",   "SessionEnd",
};

}  // namespace

std::string_view name(Event event) { return event_names[static_cast<std::size_t>(event)]; }

std::optional<Event> from_name(std::string_view text) {
  for (std::size_t i = 0; i < event_names.size(); ++i) {
    if (event_names[i] == text) return static_cast<Event>(i);
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, Event event) { return out << name(event); }

Call Call::of_tool(Event event, std::string_view name, platform::json::Box input) {
  // Copies the name, so the caller's text need not outlive the call; folder stays unset.
  return Call{std::string(name), std::move(input), event, std::nullopt};
}

}  // namespace quorb_sdk::events
