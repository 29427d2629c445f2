// The control channel's envelopes, the request union, and the records of
// initialize, hook callbacks and hook output, tool permission and permission
// updates.
#include "claude_agent_sdk/protocol/control.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>

#include "claude_agent_sdk/protocol/reading.h"
#include "platform/json_text.h"
#include "platform/record.h"

namespace claude_agent_sdk::protocol::control::control_detail {

constexpr std::array<std::string_view, 6> permission_mode_names = {"default", "acceptEdits", "bypassPermissions",
                                                                   "plan",    "dontAsk",     "auto"};

constexpr std::array<std::string_view, 3> permission_behavior_names = {"allow", "deny", "ask"};

constexpr std::array<std::string_view, hook_event_count> hook_event_names = {
    "PreToolUse",        "PostToolUse",       "PostToolUseFailure", "PostToolBatch",   "Notification",
    "UserPromptSubmit",  "UserPromptExpansion", "SessionStart",     "SessionEnd",      "Stop",
    "StopFailure",       "SubagentStart",     "SubagentStop",       "PreCompact",      "PostCompact",
    "PreModelSwitch",    "PostModelSwitch",   "PermissionRequest",  "PermissionDenied", "Setup",
    "TeammateIdle",      "TaskCreated",       "TaskCompleted",      "Elicitation",     "ElicitationResult",
    "ConfigChange",      "WorktreeCreate",    "WorktreeRemove",     "InstructionsLoaded", "CwdChanged",
    "FileChanged",       "DirectoryAdded",    "MessageDisplay"};

constexpr std::array<std::string_view, 3> elicitation_action_names = {"accept", "decline", "cancel"};

constexpr std::array<std::string_view, 6> permission_update_names = {
    "addRules", "replaceRules", "removeRules", "setMode", "addDirectories", "removeDirectories"};

// The 42 listed subtypes; the catch-all's own name is written only.
constexpr std::array<std::string_view, 42> request_subtype_names = {
    "initialize",          "interrupt",          "can_use_tool",         "set_permission_mode",
    "set_model",           "set_max_thinking_tokens", "rename_session",  "set_color",
    "mcp_status",          "get_context_usage",  "get_session_cost",     "list_models",
    "get_usage",           "get_binary_version", "mcp_call",             "file_suggestions",
    "hook_callback",       "mcp_message",        "rewind_files",         "cancel_async_message",
    "read_file",           "seed_read_state",    "mcp_set_servers",      "register_repo_root",
    "reload_plugins",      "reload_skills",      "reload_output_styles", "mcp_reconnect",
    "mcp_toggle",          "stop_task",          "background_tasks",     "get_task_output",
    "apply_flag_settings", "get_settings",       "get_hooks_listing",    "update_settings",
    "elicitation",         "request_user_dialog", "list_permission_rules", "mcp_read_resource",
    "oauth_token_refresh", "host_auth_token_refresh"};
constexpr std::string_view unsupported_subtype_name = "Unsupported";

constexpr std::array<std::string_view, 2> response_subtype_names = {"success", "error"};

// The one-value type tag of an envelope: at the top of a line the unit map form
// takes null only, in buffered content (a pending-list entry) also {}.
rec::Field envelope_type_field(std::string_view value, bool buffered) {
  return {"type", rec::Presence::Required, [value, buffered](const Json& v) -> Result<void> {
            const std::array<std::string_view, 1> names = {value};
            const rec::VariantRules rules{.unit_as_empty_map = buffered};
            auto r = rec::variant(v, names, rules);
            if (!r) return std::unexpected(std::move(r.error()));
            return {};
          }};
}

Result<std::vector<SdkControlRequest>> read_pending_requests(const Json& v) {
  return rec::list<SdkControlRequest>(v, &SdkControlRequest::from_buffered);
}

Json rules_array(const std::vector<PermissionRule>& rules) {
  Json out = Json::array();
  for (const auto& r : rules) out.push_back(r.to_json());
  return out;
}

Json pending_array(const std::vector<SdkControlRequest>& requests) {
  Json out = Json::array();
  for (const auto& r : requests) out.push_back(r.to_json());
  return out;
}

}  // namespace claude_agent_sdk::protocol::control::control_detail

namespace claude_agent_sdk::protocol::reading {

namespace ctl = claude_agent_sdk::protocol::control;
namespace ccd = claude_agent_sdk::protocol::control::control_detail;

template <>
struct Layout<ctl::PermissionRule> {
  static constexpr std::string_view name = "PermissionRule";
  static auto fields(ctl::PermissionRule& r) {
    return std::array{rec::required("toolName", r.tool_name), rec::optional("ruleContent", r.rule_content)};
  }
};

// The three rule kinds share one layout; only their names differ.
template <class Kind>
std::array<rec::Field, 3> rules_update_fields(Kind& r) {
  return std::array{
      rec::required("rules", r.rules, &read_records<ctl::PermissionRule>),
      rec::required("behavior", r.behavior, &ctl::read_permission_behavior),
      rec::required("destination", r.destination),
  };
}
template <class Kind>
std::array<rec::Field, 2> directories_update_fields(Kind& r) {
  return std::array{rec::required("directories", r.directories), rec::required("destination", r.destination)};
}

template <class Kind>
std::array<rec::Field, 2> set_mode_fields(Kind& r) {
  return std::array{rec::required("mode", r.mode), rec::required("destination", r.destination)};
}

// Each kind of update is read as "struct variant PermissionUpdate::KIND".
#define CLAUDE_PERMISSION_UPDATE_LAYOUT(KIND, FIELDS)                      \
  template <>                                                             \
  struct Layout<ctl::PermissionUpdate::KIND> {                            \
    static constexpr std::string_view name = "PermissionUpdate::" #KIND; \
    static constexpr std::string_view kind = "struct variant";           \
    static auto fields(ctl::PermissionUpdate::KIND& r) { return FIELDS(r); } \
  };
CLAUDE_PERMISSION_UPDATE_LAYOUT(AddRules, rules_update_fields)
CLAUDE_PERMISSION_UPDATE_LAYOUT(ReplaceRules, rules_update_fields)
CLAUDE_PERMISSION_UPDATE_LAYOUT(RemoveRules, rules_update_fields)
CLAUDE_PERMISSION_UPDATE_LAYOUT(SetMode, set_mode_fields)
CLAUDE_PERMISSION_UPDATE_LAYOUT(AddDirectories, directories_update_fields)
CLAUDE_PERMISSION_UPDATE_LAYOUT(RemoveDirectories, directories_update_fields)
#undef CLAUDE_PERMISSION_UPDATE_LAYOUT

template <>
struct Layout<ctl::ControlResponseData::Success> {
  static constexpr std::string_view name = "ControlResponseData::Success";
  static constexpr std::string_view kind = "struct variant";
  static auto fields(ctl::ControlResponseData::Success& r) {
    return std::array{
        rec::required("request_id", r.request_id),
        default_none("response", r.response),
        default_none("pending_permission_requests", r.pending_permission_requests, &ccd::read_pending_requests),
        default_none("pending_user_dialog_requests", r.pending_user_dialog_requests, &ccd::read_pending_requests),
    };
  }
};

template <>
struct Layout<ctl::ControlResponseData::Error> {
  static constexpr std::string_view name = "ControlResponseData::Error";
  static constexpr std::string_view kind = "struct variant";
  static auto fields(ctl::ControlResponseData::Error& r) {
    return std::array{
        rec::required("request_id", r.request_id),
        rec::required("error", r.error),
        default_none("pending_permission_requests", r.pending_permission_requests, &ccd::read_pending_requests),
        default_none("pending_user_dialog_requests", r.pending_user_dialog_requests, &ccd::read_pending_requests),
    };
  }
};

}  // namespace claude_agent_sdk::protocol::reading

namespace claude_agent_sdk::protocol::control {

namespace ccd = control_detail;

// ---- enumerations ----

std::string_view to_string(PermissionMode mode) { return ccd::permission_mode_names[static_cast<std::size_t>(mode)]; }
Result<PermissionMode> read_permission_mode(const Json& value) {
  return reading::enumeration<PermissionMode>(value, ccd::permission_mode_names, reading::body_enum_rules);
}

std::string_view to_string(PermissionBehavior behavior) {
  return ccd::permission_behavior_names[static_cast<std::size_t>(behavior)];
}
Result<PermissionBehavior> read_permission_behavior(const Json& value) {
  return reading::enumeration<PermissionBehavior>(value, ccd::permission_behavior_names, reading::body_enum_rules);
}

std::string_view to_string(HookEvent event) { return ccd::hook_event_names[static_cast<std::size_t>(event)]; }
std::optional<HookEvent> parse_hook_event(std::string_view name) {
  for (std::size_t i = 0; i < ccd::hook_event_names.size(); ++i) {
    if (ccd::hook_event_names[i] == name) return static_cast<HookEvent>(i);
  }
  return std::nullopt;
}

std::string_view to_string(ElicitationAction action) {
  return ccd::elicitation_action_names[static_cast<std::size_t>(action)];
}

// ---- permission rules and updates ----

Result<PermissionRule> PermissionRule::from_json(const Json& value) {
  return reading::read_record<PermissionRule>(value);
}

Json PermissionRule::to_json() const {
  Json out = Json::object();
  out["toolName"] = tool_name;
  reading::put_text(out, "ruleContent", rule_content);
  return out;
}

std::string_view PermissionUpdate::type() const { return ccd::permission_update_names[update.index()]; }

std::size_t PermissionUpdate::entries() const {
  return std::visit(
      [](const auto& kind) -> std::size_t {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, SetMode>) {
          return 1;
        } else if constexpr (requires { kind.rules; }) {
          return 1 + kind.rules.size();
        } else {
          return 1 + kind.directories.size();
        }
      },
      update);
}

namespace {

using UpdateKindReader = Result<PermissionUpdate::Kind> (*)(const Json&, const rec::Rest&);

template <std::size_t I>
Result<PermissionUpdate::Kind> read_update_kind(const Json& value, const rec::Rest& rest) {
  using K = std::variant_alternative_t<I, PermissionUpdate::Kind>;
  auto r = reading::record<K>(value, rest);
  if (!r) return std::unexpected(std::move(r.error()));
  return PermissionUpdate::Kind(std::in_place_index<I>, std::move(*r));
}

constexpr std::array<UpdateKindReader, 6> update_kind_readers = {
    &read_update_kind<0>, &read_update_kind<1>, &read_update_kind<2>,
    &read_update_kind<3>, &read_update_kind<4>, &read_update_kind<5>};

constexpr std::array<std::string_view, 1> update_taken_keys = {"type"};

}  // namespace

Result<PermissionUpdate> PermissionUpdate::from_json(const Json& value) {
  auto tag = rec::tag(value, "type", "PermissionUpdate");
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto index = rec::variant_identifier(**tag, ccd::permission_update_names, {.indices = true});
  if (!index) return std::unexpected(std::move(index.error()));
  auto kind = update_kind_readers[*index](value, rec::Rest{update_taken_keys, 1});
  if (!kind) return std::unexpected(std::move(kind.error()));
  return PermissionUpdate{std::move(*kind)};
}

Json PermissionUpdate::to_json() const {
  Json out = Json::object();
  out["type"] = type();
  std::visit(
      [&out](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, SetMode>) {
          out["mode"] = kind.mode;
        } else if constexpr (requires { kind.rules; }) {
          out["rules"] = ccd::rules_array(kind.rules);
          out["behavior"] = to_string(kind.behavior);
        } else {
          out["directories"] = reading::texts_array(kind.directories);
        }
        out["destination"] = kind.destination;
      },
      update);
  return out;
}

Result<std::vector<PermissionUpdate>> read_permission_updates(const Json& value) {
  return rec::list<PermissionUpdate>(value, &PermissionUpdate::from_json);
}

Json updates_to_json(const std::vector<PermissionUpdate>& updates) {
  Json out = Json::array();
  for (const auto& u : updates) out.push_back(u.to_json());
  return out;
}

// ---- hook callback and hook output ----

Json SyncHookJSONOutput::to_json() const {
  Json out = Json::object();
  reading::put_flag(out, "continue", continue_);
  reading::put_flag(out, "suppressOutput", suppress_output);
  reading::put_text(out, "stopReason", stop_reason);
  reading::put_text(out, "decision", decision);
  reading::put_text(out, "systemMessage", system_message);
  reading::put_text(out, "terminalSequence", terminal_sequence);
  reading::put_text(out, "reason", reason);
  reading::put_value(out, "hookSpecificOutput", hook_specific_output);
  return out;
}

void SyncHookJSONOutput::append_compact(std::string& out) const { platform::json::append_compact(out, to_json()); }

Json AsyncHookJSONOutput::to_json() const {
  Json out = Json::object();
  out["async"] = async;
  reading::put_count(out, "asyncTimeout", async_timeout);
  return out;
}

Json HookJSONOutput::to_json() const {
  return std::visit([](const auto& form) { return form.to_json(); }, output);
}

// ---- tool permission ----

PermissionResult PermissionResult::allow(JsonValue updated_input) {
  return PermissionResult{Allow{std::move(updated_input), std::nullopt, std::nullopt, std::nullopt}};
}

PermissionResult PermissionResult::deny(std::string message) {
  return PermissionResult{Deny{std::move(message), std::nullopt, std::nullopt, std::nullopt}};
}

PermissionResult PermissionResult::within_limits() && {
  const Allow* allow = std::get_if<Allow>(&decision);
  if (allow == nullptr || !allow->updated_permissions) return std::move(*this);
  std::size_t count = 0;
  for (const auto& update : *allow->updated_permissions) count += update.entries();
  if (count <= update_entry_limit) return std::move(*this);
  Deny deny;
  deny.message = fmt::format("Permission answer denied: updatedPermissions holds {} entries, over the limit of {}",
                             count, update_entry_limit);
  deny.tool_use_id = allow->tool_use_id;
  return PermissionResult{std::move(deny)};
}

Json PermissionResult::to_json() const {
  Json out = Json::object();
  if (const auto* allow = std::get_if<Allow>(&decision)) {
    out["behavior"] = "allow";
    out["updatedInput"] = allow->updated_input.get();
    if (allow->updated_permissions) out["updatedPermissions"] = updates_to_json(*allow->updated_permissions);
    reading::put_text(out, "toolUseID", allow->tool_use_id);
    reading::put_text(out, "decisionClassification", allow->decision_classification);
    return out;
  }
  const auto& deny = std::get<Deny>(decision);
  out["behavior"] = "deny";
  out["message"] = deny.message;
  reading::put_flag(out, "interrupt", deny.interrupt);
  reading::put_text(out, "toolUseID", deny.tool_use_id);
  reading::put_text(out, "decisionClassification", deny.decision_classification);
  return out;
}

// ---- the request union ----

Result<ControlRequestData> read_control_request_body(const Json& value, bool buffered);

std::string_view control_request_subtype_name(std::size_t index) {
  if (index >= ccd::request_subtype_names.size()) return ccd::unsupported_subtype_name;
  return ccd::request_subtype_names[index];
}

std::optional<std::string> ControlRequestData::subtype() const {
  if (is_unsupported()) return std::nullopt;
  return std::string(control_request_subtype_name(body.index()));
}

Result<ControlRequestData> ControlRequestData::from_json(const Json& value) {
  return read_control_request_body(value, false);
}

Result<ControlRequestData> ControlRequestData::from_buffered(const Json& value) {
  return read_control_request_body(value, true);
}

Json ControlRequestData::to_json() const {
  Json out = Json::object();
  out["subtype"] = control_request_subtype_name(body.index());
  std::visit(
      [&out](const auto& b) {
        if constexpr (requires { b.write_keys(out); }) b.write_keys(out);
      },
      body);
  return out;
}

void ControlRequestData::append_compact(std::string& out) const { platform::json::append_compact(out, to_json()); }

// ---- envelopes ----

namespace {

Result<SdkControlRequest> read_control_request_envelope(const Json& value, bool buffered) {
  SdkControlRequest out;
  const std::array fields = {
      ccd::envelope_type_field("control_request", buffered),
      rec::required("request_id", out.request_id),
      rec::required("request", out.request,
                    buffered ? &ControlRequestData::from_buffered : &ControlRequestData::from_json),
  };
  auto r = rec::read(value, {"SdkControlRequest"}, fields);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

constexpr std::array<std::string_view, 1> response_taken_keys = {"subtype"};

}  // namespace

Result<SdkControlRequest> SdkControlRequest::from_json(const Json& value) {
  return read_control_request_envelope(value, false);
}

Result<SdkControlRequest> SdkControlRequest::from_buffered(const Json& value) {
  return read_control_request_envelope(value, true);
}

Json SdkControlRequest::to_json() const {
  Json out = Json::object();
  out["type"] = "control_request";
  out["request_id"] = request_id;
  out["request"] = request.to_json();
  return out;
}

void SdkControlRequest::append_compact(std::string& out) const { platform::json::append_compact(out, to_json()); }

Result<ControlResponseData> ControlResponseData::from_json(const Json& value) {
  auto tag = rec::tag(value, "subtype", "ControlResponseData");
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto index = rec::variant_identifier(**tag, ccd::response_subtype_names);
  if (!index) return std::unexpected(std::move(index.error()));
  const rec::Rest rest{response_taken_keys, 1};
  if (*index == 0) {
    auto r = reading::record<Success>(value, rest);
    if (!r) return std::unexpected(std::move(r.error()));
    return ControlResponseData{std::move(*r)};
  }
  auto r = reading::record<Error>(value, rest);
  if (!r) return std::unexpected(std::move(r.error()));
  return ControlResponseData{std::move(*r)};
}

Json ControlResponseData::to_json() const {
  Json out = Json::object();
  auto put_pending = [&out](std::string_view key, const std::optional<std::vector<SdkControlRequest>>& list) {
    if (list) out[std::string(key)] = ccd::pending_array(*list);
  };
  if (const auto* success = std::get_if<Success>(&answer)) {
    out["subtype"] = "success";
    out["request_id"] = success->request_id;
    reading::put_value(out, "response", success->response);
    put_pending("pending_permission_requests", success->pending_permission_requests);
    put_pending("pending_user_dialog_requests", success->pending_user_dialog_requests);
    return out;
  }
  const auto& error = std::get<Error>(answer);
  out["subtype"] = "error";
  out["request_id"] = error.request_id;
  out["error"] = error.error;
  put_pending("pending_permission_requests", error.pending_permission_requests);
  put_pending("pending_user_dialog_requests", error.pending_user_dialog_requests);
  return out;
}

SdkControlResponse SdkControlResponse::success(std::string request_id, std::optional<JsonValue> payload) {
  return SdkControlResponse{
      ControlResponseData{ControlResponseData::Success{std::move(request_id), std::move(payload), {}, {}}}};
}

SdkControlResponse SdkControlResponse::error(std::string request_id, std::string message) {
  return SdkControlResponse{
      ControlResponseData{ControlResponseData::Error{std::move(request_id), std::move(message), {}, {}}}};
}

Result<SdkControlResponse> SdkControlResponse::from_json(const Json& value) {
  SdkControlResponse out;
  const std::array fields = {
      ccd::envelope_type_field("control_response", false),
      rec::required("response", out.response, &ControlResponseData::from_json),
  };
  auto r = rec::read(value, {"SdkControlResponse"}, fields);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Json SdkControlResponse::to_json() const {
  Json out = Json::object();
  out["type"] = "control_response";
  out["response"] = response.to_json();
  return out;
}

void SdkControlResponse::append_compact(std::string& out) const { platform::json::append_compact(out, to_json()); }

Result<SdkControlCancelRequest> SdkControlCancelRequest::from_json(const Json& value) {
  SdkControlCancelRequest out;
  const std::array fields = {
      ccd::envelope_type_field("control_cancel_request", false),
      rec::required("request_id", out.request_id),
  };
  auto r = rec::read(value, {"SdkControlCancelRequest"}, fields);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace claude_agent_sdk::protocol::control
