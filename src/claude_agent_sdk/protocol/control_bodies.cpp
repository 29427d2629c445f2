// The request bodies of the MCP, elicitation, session, file, settings, task and
// dialog requests, and the reading of a request body by its `subtype`.
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>

#include "claude_agent_sdk/protocol/control.h"
#include "claude_agent_sdk/protocol/reading.h"
#include "platform/record.h"

namespace claude_agent_sdk::protocol::control::bodies_detail {

// The 33 event names in declaration order, for the refusal of an unknown one.
std::array<std::string_view, hook_event_count> hook_event_wire_names() {
  std::array<std::string_view, hook_event_count> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = to_string(static_cast<HookEvent>(i));
  return names;
}

Result<std::map<HookEvent, std::vector<SdkHookCallbackMatcher>>> read_hooks_map(const Json& v) {
  auto object = rec::map(v);
  if (!object) return std::unexpected(std::move(object.error()));
  std::map<HookEvent, std::vector<SdkHookCallbackMatcher>> out;
  for (const auto& [name, matchers] : v.get_ref<const Json::object_t&>()) {
    auto event = parse_hook_event(name);
    if (!event) {
      static const auto names = hook_event_wire_names();
      return std::unexpected(rec::unknown_variant(name, names));
    }
    auto list = reading::read_records<SdkHookCallbackMatcher>(matchers);
    if (!list) return std::unexpected(std::move(list.error()));
    out.insert_or_assign(*event, std::move(*list));
  }
  return out;
}

Result<std::map<std::string, JsonValue>> read_value_map(const Json& v) {
  auto object = rec::map(v);
  if (!object) return std::unexpected(std::move(object.error()));
  std::map<std::string, JsonValue> out;
  for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) out.insert_or_assign(key, JsonValue(member));
  return out;
}

Result<std::map<std::string, std::string>> read_text_map(const Json& v) {
  auto object = rec::map(v);
  if (!object) return std::unexpected(std::move(object.error()));
  std::map<std::string, std::string> out;
  for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
    auto text = rec::string(member);
    if (!text) return std::unexpected(std::move(text.error()));
    out.insert_or_assign(key, std::move(*text));
  }
  return out;
}

}  // namespace claude_agent_sdk::protocol::control::bodies_detail

namespace claude_agent_sdk::protocol::reading {

namespace ctl = claude_agent_sdk::protocol::control;
namespace cbd = claude_agent_sdk::protocol::control::bodies_detail;

template <>
struct Layout<ctl::SdkHookCallbackMatcher> {
  static constexpr std::string_view name = "SdkHookCallbackMatcher";
  static auto fields(ctl::SdkHookCallbackMatcher& r) {
    return std::array{
        rec::optional("matcher", r.matcher),
        rec::required("hookCallbackIds", r.hook_callback_ids),
        default_none("timeout", r.timeout),
    };
  }
};

template <>
struct Layout<ctl::InitializeRequest> {
  static constexpr std::string_view name = "InitializeRequest";
  static auto fields(ctl::InitializeRequest& r) {
    return std::array{
        rec::optional("hooks", r.hooks, &cbd::read_hooks_map),
        rec::optional("sdkMcpServers", r.sdk_mcp_servers),
        rec::optional("sdkMcpServerConfigs", r.sdk_mcp_server_configs, &cbd::read_value_map),
        rec::optional("sdkMcpServerManifests", r.sdk_mcp_server_manifests, &cbd::read_value_map),
        rec::optional("jsonSchema", r.json_schema),
        rec::optional("systemPrompt", r.system_prompt),
        rec::optional("appendSystemPrompt", r.append_system_prompt),
        rec::optional("systemPromptSnapshot", r.system_prompt_snapshot),
        rec::optional("planModeInstructions", r.plan_mode_instructions),
        rec::optional("toolAliases", r.tool_aliases, &cbd::read_text_map),
        rec::optional("excludeDynamicSections", r.exclude_dynamic_sections),
        rec::optional("agents", r.agents),
        rec::optional("title", r.title),
        rec::optional("skills", r.skills),
        rec::optional("promptSuggestions", r.prompt_suggestions),
        rec::optional("agentProgressSummaries", r.agent_progress_summaries),
        rec::optional("forwardSubagentText", r.forward_subagent_text),
        rec::optional("supportedDialogKinds", r.supported_dialog_kinds),
        rec::optional("perTaskStopAffordance", r.per_task_stop_affordance),
        rec::optional("plugins", r.plugins),
    };
  }
};

template <>
struct Layout<ctl::HookCallbackRequest> {
  static constexpr std::string_view name = "HookCallbackRequest";
  static auto fields(ctl::HookCallbackRequest& r) {
    return std::array{
        rec::required("callback_id", r.callback_id),
        rec::required("input", r.input),
        default_none("tool_use_id", r.tool_use_id),
    };
  }
};

template <>
struct Layout<ctl::CanUseToolRequest> {
  static constexpr std::string_view name = "CanUseToolRequest";
  static auto fields(ctl::CanUseToolRequest& r) {
    return std::array{
        rec::required("tool_name", r.tool_name),
        rec::required("input", r.input),
        rec::optional("mcp_server", r.mcp_server),
        rec::optional("permission_suggestions", r.permission_suggestions, &ctl::read_permission_updates),
        rec::optional("blocked_path", r.blocked_path),
        rec::optional("decision_reason", r.decision_reason),
        rec::optional("decision_reason_type", r.decision_reason_type),
        rec::optional("classifier_approvable", r.classifier_approvable),
        rec::optional("suppress_always_allow_rule", r.suppress_always_allow_rule),
        rec::optional("default_to_no", r.default_to_no),
        rec::optional("matched_ask_rule", r.matched_ask_rule),
        rec::optional("title", r.title),
        rec::optional("display_name", r.display_name),
        rec::required("tool_use_id", r.tool_use_id),
        default_none("agent_id", r.agent_id),
        default_none("description", r.description),
        default_none("requires_user_interaction", r.requires_user_interaction),
    };
  }
};

template <>
struct Layout<ctl::SetPermissionModeRequest> {
  static constexpr std::string_view name = "SetPermissionModeRequest";
  static auto fields(ctl::SetPermissionModeRequest& r) {
    return std::array{rec::required("mode", r.mode, &ctl::read_permission_mode)};
  }
};


template <>
struct Layout<ctl::McpMessageRequest> {
  static constexpr std::string_view name = "McpMessageRequest";
  static auto fields(ctl::McpMessageRequest& r) {
    return std::array{rec::required("server_name", r.server_name), rec::required("message", r.message)};
  }
};

template <>
struct Layout<ctl::McpCallRequest> {
  static constexpr std::string_view name = "McpCallRequest";
  static auto fields(ctl::McpCallRequest& r) {
    return std::array{
        rec::required("tool", r.tool),
        default_none("arguments", r.arguments),
        default_none("expires_at", r.expires_at),
        default_none("timeout_ms", r.timeout_ms),
        default_none("input_files", r.input_files),
        default_none("output_files", r.output_files),
    };
  }
};

template <>
struct Layout<ctl::McpSetServersRequest> {
  static constexpr std::string_view name = "McpSetServersRequest";
  static auto fields(ctl::McpSetServersRequest& r) { return std::array{rec::required("servers", r.servers)}; }
};

template <>
struct Layout<ctl::McpReconnectRequest> {
  static constexpr std::string_view name = "McpReconnectRequest";
  static auto fields(ctl::McpReconnectRequest& r) { return std::array{rec::required("serverName", r.server_name)}; }
};

template <>
struct Layout<ctl::McpToggleRequest> {
  static constexpr std::string_view name = "McpToggleRequest";
  static auto fields(ctl::McpToggleRequest& r) {
    return std::array{rec::required("serverName", r.server_name), rec::required("enabled", r.enabled)};
  }
};

template <>
struct Layout<ctl::McpReadResourceRequest> {
  static constexpr std::string_view name = "McpReadResourceRequest";
  static auto fields(ctl::McpReadResourceRequest& r) {
    return std::array{rec::required("serverName", r.server_name), rec::required("uri", r.uri)};
  }
};

template <>
struct Layout<ctl::ElicitationRequest> {
  static constexpr std::string_view name = "ElicitationRequest";
  static auto fields(ctl::ElicitationRequest& r) {
    return std::array{
        rec::required("mcp_server_name", r.mcp_server_name),
        rec::required("message", r.message),
        default_none("mode", r.mode),
        default_none("url", r.url),
        default_none("elicitation_id", r.elicitation_id),
        default_none("requested_schema", r.requested_schema),
        default_none("title", r.title),
        default_none("display_name", r.display_name),
        default_none("description", r.description),
    };
  }
};

template <>
struct Layout<ctl::InterruptRequest> {
  static constexpr std::string_view name = "InterruptRequest";
  static auto fields(ctl::InterruptRequest& r) { return std::array{default_none("cancel_queued", r.cancel_queued)}; }
};

template <>
struct Layout<ctl::SetModelRequest> {
  static constexpr std::string_view name = "SetModelRequest";
  static auto fields(ctl::SetModelRequest& r) { return std::array{rec::optional("model", r.model)}; }
};

template <>
struct Layout<ctl::SetMaxThinkingTokensRequest> {
  static constexpr std::string_view name = "SetMaxThinkingTokensRequest";
  static auto fields(ctl::SetMaxThinkingTokensRequest& r) {
    return std::array{rec::optional("max_thinking_tokens", r.max_thinking_tokens)};
  }
};

template <>
struct Layout<ctl::RenameSessionRequest> {
  static constexpr std::string_view name = "RenameSessionRequest";
  static auto fields(ctl::RenameSessionRequest& r) { return std::array{rec::required("title", r.title)}; }
};

template <>
struct Layout<ctl::SetColorRequest> {
  static constexpr std::string_view name = "SetColorRequest";
  static auto fields(ctl::SetColorRequest& r) { return std::array{rec::required("color", r.color)}; }
};

template <>
struct Layout<ctl::FileSuggestionsRequest> {
  static constexpr std::string_view name = "FileSuggestionsRequest";
  static auto fields(ctl::FileSuggestionsRequest& r) { return std::array{rec::required("query", r.query)}; }
};

template <>
struct Layout<ctl::RewindFilesRequest> {
  static constexpr std::string_view name = "RewindFilesRequest";
  static auto fields(ctl::RewindFilesRequest& r) {
    return std::array{rec::required("user_message_id", r.user_message_id), default_none("dry_run", r.dry_run)};
  }
};

template <>
struct Layout<ctl::CancelAsyncMessageRequest> {
  static constexpr std::string_view name = "CancelAsyncMessageRequest";
  static auto fields(ctl::CancelAsyncMessageRequest& r) {
    return std::array{rec::required("message_uuid", r.message_uuid)};
  }
};

template <>
struct Layout<ctl::ReadFileRequest> {
  static constexpr std::string_view name = "ReadFileRequest";
  static auto fields(ctl::ReadFileRequest& r) {
    return std::array{
        rec::required("path", r.path),
        default_none("max_bytes", r.max_bytes),
        default_none("encoding", r.encoding),
    };
  }
};

template <>
struct Layout<ctl::SeedReadStateRequest> {
  static constexpr std::string_view name = "SeedReadStateRequest";
  static auto fields(ctl::SeedReadStateRequest& r) {
    return std::array{rec::required("path", r.path), rec::required("mtime", r.mtime)};
  }
};

template <>
struct Layout<ctl::RegisterRepoRootRequest> {
  static constexpr std::string_view name = "RegisterRepoRootRequest";
  static auto fields(ctl::RegisterRepoRootRequest& r) {
    return std::array{
        rec::required("directory", r.directory),
        default_none("reload_claude_md", r.reload_claude_md),
        default_none("reload_plugins", r.reload_plugins),
        default_none("reload_skills", r.reload_skills),
    };
  }
};

template <>
struct Layout<ctl::StopTaskRequest> {
  static constexpr std::string_view name = "StopTaskRequest";
  static auto fields(ctl::StopTaskRequest& r) { return std::array{rec::required("task_id", r.task_id)}; }
};

template <>
struct Layout<ctl::BackgroundTasksRequest> {
  static constexpr std::string_view name = "BackgroundTasksRequest";
  static auto fields(ctl::BackgroundTasksRequest& r) {
    return std::array{default_none("tool_use_id", r.tool_use_id)};
  }
};

template <>
struct Layout<ctl::GetTaskOutputRequest> {
  static constexpr std::string_view name = "GetTaskOutputRequest";
  static auto fields(ctl::GetTaskOutputRequest& r) { return std::array{rec::required("task_id", r.task_id)}; }
};

template <>
struct Layout<ctl::ApplyFlagSettingsRequest> {
  static constexpr std::string_view name = "ApplyFlagSettingsRequest";
  static auto fields(ctl::ApplyFlagSettingsRequest& r) { return std::array{rec::required("settings", r.settings)}; }
};

template <>
struct Layout<ctl::UpdateSettingsRequest> {
  static constexpr std::string_view name = "UpdateSettingsRequest";
  static auto fields(ctl::UpdateSettingsRequest& r) {
    return std::array{rec::required("source", r.source), rec::required("settings", r.settings)};
  }
};

template <>
struct Layout<ctl::RequestUserDialogRequest> {
  static constexpr std::string_view name = "RequestUserDialogRequest";
  static auto fields(ctl::RequestUserDialogRequest& r) {
    return std::array{
        rec::required("dialog_kind", r.dialog_kind),
        rec::required("payload", r.payload),
        default_none("tool_use_id", r.tool_use_id),
    };
  }
};

}  // namespace claude_agent_sdk::protocol::reading

namespace claude_agent_sdk::protocol::control {

// ---- readers and writers of the bodies ----

Result<SdkHookCallbackMatcher> SdkHookCallbackMatcher::from_json(const Json& value) {
  return reading::read_record<SdkHookCallbackMatcher>(value);
}

Json SdkHookCallbackMatcher::to_json() const {
  Json out = Json::object();
  reading::put_text(out, "matcher", matcher);
  out["hookCallbackIds"] = reading::texts_array(hook_callback_ids);
  reading::put_number(out, "timeout", timeout);
  return out;
}

Result<InitializeRequest> InitializeRequest::from_json(const Json& value) {
  return reading::read_record<InitializeRequest>(value);
}

void InitializeRequest::write_keys(Json& out) const {
  if (hooks) {
    Json map = Json::object();
    for (const auto& [event, matchers] : *hooks) {
      Json list = Json::array();
      for (const auto& m : matchers) list.push_back(m.to_json());
      map[std::string(to_string(event))] = std::move(list);
    }
    out["hooks"] = std::move(map);
  }
  reading::put_texts(out, "sdkMcpServers", sdk_mcp_servers);
  auto put_value_map = [&out](std::string_view key, const std::optional<std::map<std::string, JsonValue>>& map) {
    if (!map) return;
    Json object = Json::object();
    for (const auto& [name, value] : *map) object[name] = value.get();
    out[std::string(key)] = std::move(object);
  };
  put_value_map("sdkMcpServerConfigs", sdk_mcp_server_configs);
  put_value_map("sdkMcpServerManifests", sdk_mcp_server_manifests);
  reading::put_value(out, "jsonSchema", json_schema);
  reading::put_texts(out, "systemPrompt", system_prompt);
  reading::put_text(out, "appendSystemPrompt", append_system_prompt);
  reading::put_flag(out, "systemPromptSnapshot", system_prompt_snapshot);
  reading::put_text(out, "planModeInstructions", plan_mode_instructions);
  if (tool_aliases) {
    Json object = Json::object();
    for (const auto& [name, alias] : *tool_aliases) object[name] = alias;
    out["toolAliases"] = std::move(object);
  }
  reading::put_flag(out, "excludeDynamicSections", exclude_dynamic_sections);
  reading::put_value(out, "agents", agents);
  reading::put_text(out, "title", title);
  reading::put_texts(out, "skills", skills);
  reading::put_flag(out, "promptSuggestions", prompt_suggestions);
  reading::put_flag(out, "agentProgressSummaries", agent_progress_summaries);
  reading::put_flag(out, "forwardSubagentText", forward_subagent_text);
  reading::put_texts(out, "supportedDialogKinds", supported_dialog_kinds);
  reading::put_flag(out, "perTaskStopAffordance", per_task_stop_affordance);
  reading::put_value(out, "plugins", plugins);
}

Result<HookCallbackRequest> HookCallbackRequest::from_json(const Json& value) {
  return reading::read_record<HookCallbackRequest>(value);
}

void HookCallbackRequest::write_keys(Json& out) const {
  out["callback_id"] = callback_id;
  out["input"] = input.get();
  reading::put_text(out, "tool_use_id", tool_use_id);
}

Result<CanUseToolRequest> CanUseToolRequest::from_json(const Json& value) {
  return reading::read_record<CanUseToolRequest>(value);
}

void CanUseToolRequest::write_keys(Json& out) const {
  out["tool_name"] = tool_name;
  out["input"] = input.get();
  reading::put_value(out, "mcp_server", mcp_server);
  if (permission_suggestions) out["permission_suggestions"] = updates_to_json(*permission_suggestions);
  reading::put_text(out, "blocked_path", blocked_path);
  reading::put_text(out, "decision_reason", decision_reason);
  reading::put_text(out, "decision_reason_type", decision_reason_type);
  reading::put_flag(out, "classifier_approvable", classifier_approvable);
  reading::put_flag(out, "suppress_always_allow_rule", suppress_always_allow_rule);
  reading::put_flag(out, "default_to_no", default_to_no);
  reading::put_value(out, "matched_ask_rule", matched_ask_rule);
  reading::put_text(out, "title", title);
  reading::put_text(out, "display_name", display_name);
  out["tool_use_id"] = tool_use_id;
  reading::put_text(out, "agent_id", agent_id);
  reading::put_text(out, "description", description);
  reading::put_flag(out, "requires_user_interaction", requires_user_interaction);
}

Result<SetPermissionModeRequest> SetPermissionModeRequest::from_json(const Json& value) {
  return reading::read_record<SetPermissionModeRequest>(value);
}

void SetPermissionModeRequest::write_keys(Json& out) const { out["mode"] = to_string(mode); }


#define CLAUDE_CONTROL_BODY_READER(T) \
  Result<T> T::from_json(const Json& value) { return reading::read_record<T>(value); }
CLAUDE_CONTROL_BODY_READER(McpMessageRequest)
CLAUDE_CONTROL_BODY_READER(McpCallRequest)
CLAUDE_CONTROL_BODY_READER(McpSetServersRequest)
CLAUDE_CONTROL_BODY_READER(McpReconnectRequest)
CLAUDE_CONTROL_BODY_READER(McpToggleRequest)
CLAUDE_CONTROL_BODY_READER(McpReadResourceRequest)
CLAUDE_CONTROL_BODY_READER(ElicitationRequest)
CLAUDE_CONTROL_BODY_READER(InterruptRequest)
CLAUDE_CONTROL_BODY_READER(SetModelRequest)
CLAUDE_CONTROL_BODY_READER(SetMaxThinkingTokensRequest)
CLAUDE_CONTROL_BODY_READER(RenameSessionRequest)
CLAUDE_CONTROL_BODY_READER(SetColorRequest)
CLAUDE_CONTROL_BODY_READER(FileSuggestionsRequest)
CLAUDE_CONTROL_BODY_READER(RewindFilesRequest)
CLAUDE_CONTROL_BODY_READER(CancelAsyncMessageRequest)
CLAUDE_CONTROL_BODY_READER(ReadFileRequest)
CLAUDE_CONTROL_BODY_READER(SeedReadStateRequest)
CLAUDE_CONTROL_BODY_READER(RegisterRepoRootRequest)
CLAUDE_CONTROL_BODY_READER(StopTaskRequest)
CLAUDE_CONTROL_BODY_READER(BackgroundTasksRequest)
CLAUDE_CONTROL_BODY_READER(GetTaskOutputRequest)
CLAUDE_CONTROL_BODY_READER(ApplyFlagSettingsRequest)
CLAUDE_CONTROL_BODY_READER(UpdateSettingsRequest)
CLAUDE_CONTROL_BODY_READER(RequestUserDialogRequest)
#undef CLAUDE_CONTROL_BODY_READER

void McpMessageRequest::write_keys(Json& out) const {
  out["server_name"] = server_name;
  out["message"] = message.get();
}

void McpCallRequest::write_keys(Json& out) const {
  out["tool"] = tool;
  reading::put_value(out, "arguments", arguments);
  reading::put_text(out, "expires_at", expires_at);
  reading::put_count(out, "timeout_ms", timeout_ms);
  reading::put_value(out, "input_files", input_files);
  reading::put_value(out, "output_files", output_files);
}

void McpSetServersRequest::write_keys(Json& out) const { out["servers"] = servers.get(); }
void McpReconnectRequest::write_keys(Json& out) const { out["serverName"] = server_name; }

void McpToggleRequest::write_keys(Json& out) const {
  out["serverName"] = server_name;
  out["enabled"] = enabled;
}

void McpReadResourceRequest::write_keys(Json& out) const {
  out["serverName"] = server_name;
  out["uri"] = uri;
}

void ElicitationRequest::write_keys(Json& out) const {
  out["mcp_server_name"] = mcp_server_name;
  out["message"] = message;
  reading::put_text(out, "mode", mode);
  reading::put_text(out, "url", url);
  reading::put_text(out, "elicitation_id", elicitation_id);
  reading::put_value(out, "requested_schema", requested_schema);
  reading::put_text(out, "title", title);
  reading::put_text(out, "display_name", display_name);
  reading::put_text(out, "description", description);
}

Json ElicitationResult::to_json() const {
  Json out = Json::object();
  out["action"] = to_string(action);
  reading::put_value(out, "content", content);
  return out;
}

void InterruptRequest::write_keys(Json& out) const { reading::put_flag(out, "cancel_queued", cancel_queued); }
void SetModelRequest::write_keys(Json& out) const { out["model"] = model ? Json(*model) : Json(nullptr); }

void SetMaxThinkingTokensRequest::write_keys(Json& out) const {
  out["max_thinking_tokens"] = max_thinking_tokens ? Json(*max_thinking_tokens) : Json(nullptr);
}

void RenameSessionRequest::write_keys(Json& out) const { out["title"] = title; }
void SetColorRequest::write_keys(Json& out) const { out["color"] = color; }
void FileSuggestionsRequest::write_keys(Json& out) const { out["query"] = query; }

void RewindFilesRequest::write_keys(Json& out) const {
  out["user_message_id"] = user_message_id;
  reading::put_flag(out, "dry_run", dry_run);
}

void CancelAsyncMessageRequest::write_keys(Json& out) const { out["message_uuid"] = message_uuid; }

void ReadFileRequest::write_keys(Json& out) const {
  out["path"] = path;
  reading::put_count(out, "max_bytes", max_bytes);
  reading::put_text(out, "encoding", encoding);
}

void SeedReadStateRequest::write_keys(Json& out) const {
  out["path"] = path;
  out["mtime"] = mtime;  // the JSON writer puts null for a value that is not finite
}

void RegisterRepoRootRequest::write_keys(Json& out) const {
  out["directory"] = directory;
  reading::put_flag(out, "reload_claude_md", reload_claude_md);
  reading::put_flag(out, "reload_plugins", reload_plugins);
  reading::put_flag(out, "reload_skills", reload_skills);
}

void StopTaskRequest::write_keys(Json& out) const { out["task_id"] = task_id; }
void BackgroundTasksRequest::write_keys(Json& out) const { reading::put_text(out, "tool_use_id", tool_use_id); }
void GetTaskOutputRequest::write_keys(Json& out) const { out["task_id"] = task_id; }
void ApplyFlagSettingsRequest::write_keys(Json& out) const { out["settings"] = settings.get(); }

void UpdateSettingsRequest::write_keys(Json& out) const {
  out["source"] = source;
  out["settings"] = settings.get();
}

void RequestUserDialogRequest::write_keys(Json& out) const {
  out["dialog_kind"] = dialog_kind;
  out["payload"] = payload.get();
  reading::put_text(out, "tool_use_id", tool_use_id);
}

// ---- reading a body by its subtype ----

namespace {

using RequestBody = ControlRequestData::Body;
using BodyReader = Result<RequestBody> (*)(const Json&, const rec::Rest&);

template <std::size_t I>
Result<RequestBody> read_request_body_kind(const Json& value, const rec::Rest& rest) {
  using T = std::variant_alternative_t<I, RequestBody>;
  if constexpr (std::is_empty_v<T>) {
    // A kind without a body ignores the object's other keys; in the array form no
    // element may follow the subtype.
    if (value.is_array() && value.size() > rest.offset) {
      return std::unexpected(rec::invalid_length(value.size() - rest.offset, "fewer elements in array"));
    }
    return RequestBody(std::in_place_index<I>);
  } else {
    auto r = reading::record<T>(value, rest);
    if (!r) return std::unexpected(std::move(r.error()));
    return RequestBody(std::in_place_index<I>, std::move(*r));
  }
}

template <std::size_t... I>
constexpr std::array<BodyReader, sizeof...(I)> request_body_table(std::index_sequence<I...>) {
  return {&read_request_body_kind<I>...};
}

constexpr auto request_body_readers = request_body_table(std::make_index_sequence<std::variant_size_v<RequestBody>>{});

constexpr std::size_t unsupported_index = std::variant_size_v<RequestBody> - 1;

constexpr std::array<std::string_view, 1> request_taken_keys = {"subtype"};

// The listed names, in kind order.
std::array<std::string_view, unsupported_index> listed_request_subtypes() {
  std::array<std::string_view, unsupported_index> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = control_request_subtype_name(i);
  return names;
}

}  // namespace

Result<ControlRequestData> read_control_request_body(const Json& value, bool buffered) {
  static const auto names = listed_request_subtypes();
  auto tag = rec::tag(value, "subtype", "ControlRequestData");
  if (!tag) return std::unexpected(std::move(tag.error()));
  const rec::VariantRules rules{.indices = buffered, .other = unsupported_index};
  auto index = rec::variant_identifier(**tag, names, rules);
  if (!index) return std::unexpected(std::move(index.error()));
  auto body = request_body_readers[*index](value, rec::Rest{request_taken_keys, 1});
  if (!body) return std::unexpected(std::move(body.error()));
  return ControlRequestData{std::move(*body)};
}

}  // namespace claude_agent_sdk::protocol::control
