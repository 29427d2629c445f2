#pragma once
// OpenCode's plugin hook in the terms of the hooks: an OpenCode tool event becomes
// a Claude-style PreToolUse hook input (tool ids and argument names translated),
// and a Claude-form answer becomes the plugin's answer, a refusal or changed
// arguments under OpenCode's names. The hook bridge and the hook program's floor
// fallback both use these. Pure functions; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_box.h"

namespace quorb_sdk::opencode {

// The refusal text when a deny answer gives no reason.
inline constexpr std::string_view refused_text = "A Quorb check refused this step.";

enum class Direction { ToClaude, ToOpenCode };

// The Claude tool name of an OpenCode tool id: the fixed table, "quorb_{tool}" as
// "mcp__quorb__{tool}", any other id as it is.
std::string tool_name(std::string_view id);

// The argument value with its key names translated in one direction: for a patch
// tool only "patchText" and "input"; otherwise filePath, oldString, newString and
// replaceAll. Array elements are translated too (never as a patch tool); nested
// objects are copied as they are.
nlohmann::ordered_json renamed(const nlohmann::ordered_json& value, bool patch, Direction direction);

// The Claude-style PreToolUse hook input for an OpenCode tool event.
nlohmann::ordered_json to_claude(const nlohmann::ordered_json& event);

// The plugin's answer for the event and a Claude-form answer: {"deny": reason} or
// {"args": changed arguments}; none when there is nothing to say.
std::optional<platform::json::Box> reply(const nlohmann::ordered_json& event,
                                         const std::optional<platform::json::Box>& answer);

}  // namespace quorb_sdk::opencode
