#pragma once
// The hook events and the one call that hooks see for each step of an agent or of
// the step loop. Plain values: copied freely, and any thread may use its own copy.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/json_box.h"

namespace quorb_sdk::events {

// A hook event. The order is used: the registry keeps its events sorted by it.
enum class Event : std::uint8_t {
  SessionStart,
  UserPromptSubmit,
  PreToolUse,
  PostToolUse,
  PostToolBatch,
  Stop,
  PreCompact,
  PostCompact,
  SubagentStart,
  SubagentStop,
  FileChanged,
  SessionEnd,
};

inline constexpr std::size_t event_count = 12;

// The event's name ("PreToolUse"), as messages print it.
std::string_view name(Event event);
// The event whose name equals `text` byte for byte; none for any other text.
std::optional<Event> from_name(std::string_view text);
// Prints the event's name.
std::ostream& operator<<(std::ostream& out, Event event);

// What the hooks see of one step.
struct Call {
  // The tool's name ("Bash", "Edit", the step loop's "Run"); none for events
  // that concern no tool.
  std::optional<std::string> tool;
  // For a tool call the tool's input object; otherwise the event's own data.
  platform::json::Box input;
  Event event = Event::PreToolUse;
  // The folder the agent runs the tool in, when its hook input says ("cwd").
  std::optional<std::string> folder;

  // A call of the tool `name` (present even when empty) with `input`.
  static Call of_tool(Event event, std::string_view name, platform::json::Box input);

  friend bool operator==(const Call&, const Call&) = default;
};

}  // namespace quorb_sdk::events
