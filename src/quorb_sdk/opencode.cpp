/*
 * Translates a tool call from OpenCode's form to the hook input Claude Code uses, and a hook's
 * answer back again. Going out, the tool's name and argument keys are mapped through constant
 * tables; coming back, the answer becomes a denial, new arguments or nothing. The reply needs the
 * same event that was sent out, because its tool id decides which key names apply. No state is
 * kept between calls.
 */
#include "quorb_sdk/opencode.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace quorb_sdk::opencode {

using Json = nlohmann::ordered_json;

namespace {

// Searched by exact, case-sensitive id, from OpenCode to Claude names. Two ids share
// "apply_patch", so the table cannot be inverted. The array size must equal the number of rows: a
// larger one would leave empty rows that match an empty id.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> opencode_tool_table = {{
    {"bash", "Bash"},
    {"read", "Read"},
    {"edit", "Edit"},
    {"glob", "Glob"},
    {"grep", "Grep"},
    {"list", "LS"},
    {"task", "Task"},
    {"write", "Write"},
    {"patch", "apply_patch"},
    {"apply_patch", "apply_patch"},
    {"webfetch", "WebFetch"},
    {"todoread", "TodoRead"},
    {"multiedit", "MultiEdit"},
    {"websearch", "WebSearch"},
    {"todowrite", "TodoWrite"},
}};

// (OpenCode name, Claude name) of the keys renamed for tools other than patches.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> opencode_key_table = {{
    {"filePath", "file_path"},
    {"oldString", "old_string"},
    {"newString", "new_string"},
    {"replaceAll", "replace_all"},
}};

// Patch calls swap just their text key and leave the rest alone, "filePath" included. An unmatched
// key is returned as the caller's own view, so the result must not outlive that key.
std::string_view opencode_key(std::string_view key, bool patch, Direction direction) {
  if (patch) {
    if (direction == Direction::ToClaude && key == "patchText") return "input";
    if (direction == Direction::ToOpenCode && key == "input") return "patchText";
    return key;
  }
  for (const auto& [open_name, claude_name] : opencode_key_table) {
    if (direction == Direction::ToClaude && key == open_name) return claude_name;
    if (direction == Direction::ToOpenCode && key == claude_name) return open_name;
  }
  return key;
}

bool patch_tool(std::string_view id) { return id == "apply_patch" || id == "patch"; }

std::string event_tool_id(const Json& event) {
  if (!event.is_object()) return {};
  auto tool = event.find("tool");
  return tool != event.end() && tool->is_string() ? tool->get<std::string>() : std::string();
}

// Returns a copy, with null for an absent member, so the hook input has all its keys even when the
// event lacks some.
Json event_member(const Json& event, const char* key) {
  if (!event.is_object()) return nullptr;
  auto found = event.find(key);
  return found == event.end() ? Json() : *found;
}

}  // namespace

std::string tool_name(std::string_view id) {
  for (const auto& [open_name, claude_name] : opencode_tool_table) {
    if (id == open_name) return std::string(claude_name);
  }
  constexpr std::string_view own_prefix = "quorb_";
  // The length check leaves a bare "quorb_" unchanged; "quorb_find" becomes "mcp__quorb__find".
  if (id.size() > own_prefix.size() && id.starts_with(own_prefix)) {
    return "mcp__quorb__" + std::string(id.substr(own_prefix.size()));
  }
  return std::string(id);
}

// Renames the top-level keys and those of objects inside arrays; an object held directly as a
// value is copied untouched. If two keys map to the same name, the later value wins.
Json renamed(const Json& value, bool patch, Direction direction) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string key(opencode_key(it.key(), patch, direction));
    if (it->is_array()) {
      Json elements = Json::array();
      // Elements use the general key table even within a patch call, so [{"oldString": "a"}]
      // becomes [{"old_string": "a"}]. Elements that are not objects come back as they are.
      for (const Json& element : *it) elements.push_back(renamed(element, false, direction));
      out[key] = std::move(elements);
    } else {
      out[key] = *it;
    }
  }
  return out;
}

Json to_claude(const Json& event) {
  const std::string id = event_tool_id(event);
  Json input = Json::object();
  input["session_id"] = event_member(event, "sessionID");
  input["cwd"] = event_member(event, "cwd");
  input["permission_mode"] = "bypassPermissions";
  input["hook_event_name"] = "PreToolUse";
  input["tool_name"] = tool_name(id);
  // The patch test takes the OpenCode id, not the translated name. Absent arguments stay null.
  input["tool_input"] = renamed(event_member(event, "args"), patch_tool(id), Direction::ToClaude);
  input["tool_use_id"] = event_member(event, "callID");
  return input;
}

std::optional<platform::json::Box> reply(const Json& event, const std::optional<platform::json::Box>& answer) {
  if (!answer || !(*answer)->is_object()) return std::nullopt;
  auto specific = (*answer)->find("hookSpecificOutput");
  if (specific == (*answer)->end() || !specific->is_object()) return std::nullopt;
  auto decision = specific->find("permissionDecision");
  // Denial is tested first, so it wins over updated input in the same answer. Any other decision
  // falls through to the input check.
  if (decision != specific->end() && decision->is_string() && decision->get_ref<const std::string&>() == "deny") {
    auto reason = specific->find("permissionDecisionReason");
    Json out = Json::object();
    // A missing or non-string reason is replaced by the standard text, so a denial always has a
    // message member.
    out["deny"] = reason != specific->end() && reason->is_string() ? *reason : Json(refused_text);
    return platform::json::Box(std::move(out));
  }
  auto updated = specific->find("updatedInput");
  if (updated != specific->end()) {
    Json out = Json::object();
    // For a patch event this turns "input" back into "patchText"; for other tools "input" is left
    // as it is.
    out["args"] = renamed(*updated, patch_tool(event_tool_id(event)), Direction::ToOpenCode);
    return platform::json::Box(std::move(out));
  }
  return std::nullopt;
}

}  // namespace quorb_sdk::opencode
