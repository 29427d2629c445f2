// The `system` event records and the recognition of their kind by `subtype`.
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>

#include "claude_agent_sdk/protocol/messages.h"
#include "claude_agent_sdk/protocol/reading.h"
#include "platform/record.h"

namespace claude_agent_sdk::protocol::reading {

namespace msgs = claude_agent_sdk::protocol::messages;

template <>
struct Layout<msgs::McpServerStatus> {
  static constexpr std::string_view name = "McpServerStatus";
  static auto fields(msgs::McpServerStatus& r) {
    return std::array{rec::required("name", r.name), rec::required("status", r.status)};
  }
};

template <>
struct Layout<msgs::PluginInfo> {
  static constexpr std::string_view name = "PluginInfo";
  static auto fields(msgs::PluginInfo& r) {
    return std::array{
        rec::required("name", r.name),
        rec::required("path", r.path),
        default_none("source", r.source),
        default_none("version", r.version),
    };
  }
};

template <>
struct Layout<msgs::SystemInit> {
  static constexpr std::string_view name = "SystemInit";
  static auto fields(msgs::SystemInit& r) {
    return std::array{
        rec::optional("agents", r.agents),
        rec::required("apiKeySource", r.api_key_source),
        rec::optional("betas", r.betas),
        rec::required("claude_code_version", r.claude_code_version),
        rec::required("cwd", r.cwd),
        rec::required("tools", r.tools),
        rec::required("mcp_servers", r.mcp_servers, &read_records<msgs::McpServerStatus>),
        rec::required("model", r.model),
        rec::required("permissionMode", r.permission_mode),
        rec::required("slash_commands", r.slash_commands),
        rec::required("output_style", r.output_style),
        rec::required("skills", r.skills),
        rec::required("plugins", r.plugins, &read_records<msgs::PluginInfo>),
        rec::optional("plugin_errors", r.plugin_errors),
        rec::optional("effort", r.effort),
        rec::optional("fast_mode_disabled_reason", r.fast_mode_disabled_reason),
        rec::optional("capabilities", r.capabilities),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::CompactMetadata> {
  static constexpr std::string_view name = "CompactMetadata";
  static auto fields(msgs::CompactMetadata& r) {
    return std::array{rec::required("trigger", r.trigger), rec::required("pre_tokens", r.pre_tokens)};
  }
};

template <>
struct Layout<msgs::CompactBoundary> {
  static constexpr std::string_view name = "CompactBoundary";
  static auto fields(msgs::CompactBoundary& r) {
    return std::array{
        rec::required("compact_metadata", r.compact_metadata, &read_record<msgs::CompactMetadata>),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::StatusUpdate> {
  static constexpr std::string_view name = "StatusUpdate";
  static auto fields(msgs::StatusUpdate& r) {
    return std::array{
        rec::optional("status", r.status),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::HookResponse> {
  static constexpr std::string_view name = "HookResponse";
  static auto fields(msgs::HookResponse& r) {
    return std::array{
        rec::optional("hook_id", r.hook_id),
        rec::required("hook_name", r.hook_name),
        rec::required("hook_event", r.hook_event),
        rec::optional("output", r.output),
        rec::required("stdout", r.stdout_text),
        rec::required("stderr", r.stderr_text),
        rec::optional("exit_code", r.exit_code),
        rec::optional("outcome", r.outcome),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkApiRetryNoResponse> {
  static constexpr std::string_view name = "SdkApiRetryNoResponse";
  static auto fields(msgs::SdkApiRetryNoResponse& r) {
    return std::array{rec::required("waited_ms", r.waited_ms), rec::required("retry_wait_ms", r.retry_wait_ms)};
  }
};

template <>
struct Layout<msgs::SdkApiRetryMessage> {
  static constexpr std::string_view name = "SdkApiRetryMessage";
  static auto fields(msgs::SdkApiRetryMessage& r) {
    return std::array{
        rec::required("attempt", r.attempt),
        rec::required("max_retries", r.max_retries),
        rec::required("retry_delay_ms", r.retry_delay_ms),
        rec::optional("error_status", r.error_status),
        rec::required("error", r.error, &msgs::read_assistant_message_error),
        rec::optional("no_response", r.no_response, &read_record<msgs::SdkApiRetryNoResponse>),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkModelRefusalFallbackMessage> {
  static constexpr std::string_view name = "SdkModelRefusalFallbackMessage";
  static auto fields(msgs::SdkModelRefusalFallbackMessage& r) {
    return std::array{
        rec::required("trigger", r.trigger),
        rec::optional("scope", r.scope),
        rec::required("direction", r.direction),
        rec::required("original_model", r.original_model),
        rec::required("fallback_model", r.fallback_model),
        rec::optional("request_id", r.request_id),
        rec::optional("api_refusal_category", r.api_refusal_category),
        rec::optional("api_refusal_explanation", r.api_refusal_explanation),
        rec::optional("retracted_message_uuids", r.retracted_message_uuids),
        rec::optional("refused_user_message_uuid", r.refused_user_message_uuid),
        rec::required("content", r.content),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkLocalCommandOutputMessage> {
  static constexpr std::string_view name = "SdkLocalCommandOutputMessage";
  static auto fields(msgs::SdkLocalCommandOutputMessage& r) {
    return std::array{
        rec::required("content", r.content),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkHookStartedMessage> {
  static constexpr std::string_view name = "SdkHookStartedMessage";
  static auto fields(msgs::SdkHookStartedMessage& r) {
    return std::array{
        rec::required("hook_id", r.hook_id),
        rec::required("hook_name", r.hook_name),
        rec::required("hook_event", r.hook_event),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkHookProgressMessage> {
  static constexpr std::string_view name = "SdkHookProgressMessage";
  static auto fields(msgs::SdkHookProgressMessage& r) {
    return std::array{
        rec::required("hook_id", r.hook_id),
        rec::required("hook_name", r.hook_name),
        rec::required("hook_event", r.hook_event),
        rec::required("stdout", r.stdout_text),
        rec::required("stderr", r.stderr_text),
        rec::required("output", r.output),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkPluginInstallMessage> {
  static constexpr std::string_view name = "SdkPluginInstallMessage";
  static auto fields(msgs::SdkPluginInstallMessage& r) {
    return std::array{
        rec::required("status", r.status),
        rec::optional("name", r.name),
        rec::optional("error", r.error),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkTaskUsage> {
  static constexpr std::string_view name = "SdkTaskUsage";
  static auto fields(msgs::SdkTaskUsage& r) {
    return std::array{
        rec::required("total_tokens", r.total_tokens),
        rec::required("tool_uses", r.tool_uses),
        rec::required("duration_ms", r.duration_ms),
    };
  }
};

template <>
struct Layout<msgs::SdkTaskUpdatedPatch> {
  static constexpr std::string_view name = "SdkTaskUpdatedPatch";
  static auto fields(msgs::SdkTaskUpdatedPatch& r) {
    return std::array{
        default_none("status", r.status),
        default_none("description", r.description),
        default_none("end_time", r.end_time),
        default_none("total_paused_ms", r.total_paused_ms),
        default_none("error", r.error),
        default_none("is_backgrounded", r.is_backgrounded),
    };
  }
};

template <>
struct Layout<msgs::SdkTaskStartedMessage> {
  static constexpr std::string_view name = "SdkTaskStartedMessage";
  static auto fields(msgs::SdkTaskStartedMessage& r) {
    return std::array{
        rec::required("task_id", r.task_id),
        rec::optional("run_id", r.run_id),
        rec::optional("tool_use_id", r.tool_use_id),
        rec::required("description", r.description),
        rec::optional("subagent_type", r.subagent_type),
        rec::optional("task_type", r.task_type),
        rec::optional("workflow_name", r.workflow_name),
        rec::optional("prompt", r.prompt),
        rec::optional("skip_transcript", r.skip_transcript),
        rec::optional("is_backgrounded", r.is_backgrounded),
        rec::optional("spawn_depth", r.spawn_depth),
        rec::optional("parent_task_id", r.parent_task_id),
        rec::optional("ambient", r.ambient),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkTaskProgressMessage> {
  static constexpr std::string_view name = "SdkTaskProgressMessage";
  static auto fields(msgs::SdkTaskProgressMessage& r) {
    return std::array{
        rec::required("task_id", r.task_id),
        rec::optional("run_id", r.run_id),
        rec::optional("tool_use_id", r.tool_use_id),
        rec::required("description", r.description),
        rec::optional("subagent_type", r.subagent_type),
        rec::required("usage", r.usage, &read_record<msgs::SdkTaskUsage>),
        rec::optional("last_tool_name", r.last_tool_name),
        rec::optional("summary", r.summary),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkTaskUpdatedMessage> {
  static constexpr std::string_view name = "SdkTaskUpdatedMessage";
  static auto fields(msgs::SdkTaskUpdatedMessage& r) {
    return std::array{
        rec::required("task_id", r.task_id),
        rec::optional("run_id", r.run_id),
        rec::required("patch", r.patch, &read_record<msgs::SdkTaskUpdatedPatch>),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkTaskNotificationMessage> {
  static constexpr std::string_view name = "SdkTaskNotificationMessage";
  static auto fields(msgs::SdkTaskNotificationMessage& r) {
    return std::array{
        rec::required("task_id", r.task_id),
        rec::optional("run_id", r.run_id),
        rec::optional("tool_use_id", r.tool_use_id),
        rec::required("status", r.status),
        rec::required("output_file", r.output_file),
        rec::required("summary", r.summary),
        rec::optional("usage", r.usage, &read_record<msgs::SdkTaskUsage>),
        rec::optional("skip_transcript", r.skip_transcript),
        rec::optional("reason", r.reason),
        rec::optional("resource_links", r.resource_links),
        rec::optional("ambient", r.ambient),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkBackgroundTask> {
  static constexpr std::string_view name = "SdkBackgroundTask";
  static auto fields(msgs::SdkBackgroundTask& r) {
    return std::array{
        rec::required("task_id", r.task_id),
        rec::optional("run_id", r.run_id),
        rec::required("task_type", r.task_type),
        rec::optional("subagent_type", r.subagent_type),
        rec::required("description", r.description),
        default_none("parent_task_id", r.parent_task_id),
        default_none("ambient", r.ambient),
    };
  }
};

template <>
struct Layout<msgs::SdkBackgroundTasksChangedMessage> {
  static constexpr std::string_view name = "SdkBackgroundTasksChangedMessage";
  static auto fields(msgs::SdkBackgroundTasksChangedMessage& r) {
    return std::array{
        rec::required("tasks", r.tasks, &read_records<msgs::SdkBackgroundTask>),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkRecalledMemory> {
  static constexpr std::string_view name = "SdkRecalledMemory";
  static auto fields(msgs::SdkRecalledMemory& r) {
    return std::array{
        rec::required("path", r.path),
        rec::required("scope", r.scope),
        default_none("content", r.content),
    };
  }
};

template <>
struct Layout<msgs::SdkMemoryRecallMessage> {
  static constexpr std::string_view name = "SdkMemoryRecallMessage";
  static auto fields(msgs::SdkMemoryRecallMessage& r) {
    return std::array{
        rec::required("mode", r.mode),
        rec::required("memories", r.memories, &read_records<msgs::SdkRecalledMemory>),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkPersistedFile> {
  static constexpr std::string_view name = "SdkPersistedFile";
  static auto fields(msgs::SdkPersistedFile& r) {
    return std::array{rec::required("filename", r.filename), rec::required("file_id", r.file_id)};
  }
};

template <>
struct Layout<msgs::SdkPersistFailedFile> {
  static constexpr std::string_view name = "SdkPersistFailedFile";
  static auto fields(msgs::SdkPersistFailedFile& r) {
    return std::array{rec::required("filename", r.filename), rec::required("error", r.error)};
  }
};

template <>
struct Layout<msgs::SdkFilesPersistedEvent> {
  static constexpr std::string_view name = "SdkFilesPersistedEvent";
  static auto fields(msgs::SdkFilesPersistedEvent& r) {
    return std::array{
        rec::required("files", r.files, &read_records<msgs::SdkPersistedFile>),
        rec::required("failed", r.failed, &read_records<msgs::SdkPersistFailedFile>),
        rec::required("processed_at", r.processed_at),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkSessionStateChangedMessage> {
  static constexpr std::string_view name = "SdkSessionStateChangedMessage";
  static auto fields(msgs::SdkSessionStateChangedMessage& r) {
    return std::array{
        rec::required("state", r.state),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkSlashCommand> {
  static constexpr std::string_view name = "SdkSlashCommand";
  static auto fields(msgs::SdkSlashCommand& r) {
    return std::array{
        rec::required("name", r.name),
        rec::required("description", r.description),
        rec::defaulted("argumentHint", r.argument_hint),
        default_none("aliases", r.aliases),
    };
  }
};

template <>
struct Layout<msgs::SdkCommandsChangedMessage> {
  static constexpr std::string_view name = "SdkCommandsChangedMessage";
  static auto fields(msgs::SdkCommandsChangedMessage& r) {
    return std::array{
        rec::required("commands", r.commands, &read_records<msgs::SdkSlashCommand>),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkThinkingTokensMessage> {
  static constexpr std::string_view name = "SdkThinkingTokensMessage";
  static auto fields(msgs::SdkThinkingTokensMessage& r) {
    return std::array{
        rec::required("estimated_tokens", r.estimated_tokens),
        rec::required("estimated_tokens_delta", r.estimated_tokens_delta),
        rec::optional("user_message_uuid", r.user_message_uuid),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkWorkerShuttingDownMessage> {
  static constexpr std::string_view name = "SdkWorkerShuttingDownMessage";
  static auto fields(msgs::SdkWorkerShuttingDownMessage& r) {
    return std::array{
        rec::required("reason", r.reason),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkPermissionDeniedMessage> {
  static constexpr std::string_view name = "SdkPermissionDeniedMessage";
  static auto fields(msgs::SdkPermissionDeniedMessage& r) {
    return std::array{
        rec::required("tool_name", r.tool_name),
        rec::required("tool_use_id", r.tool_use_id),
        rec::optional("agent_id", r.agent_id),
        rec::optional("decision_reason_type", r.decision_reason_type),
        rec::optional("decision_reason", r.decision_reason),
        rec::required("message", r.message),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkElicitationCompleteMessage> {
  static constexpr std::string_view name = "SdkElicitationCompleteMessage";
  static auto fields(msgs::SdkElicitationCompleteMessage& r) {
    return std::array{
        rec::required("mcp_server_name", r.mcp_server_name),
        rec::required("elicitation_id", r.elicitation_id),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkMirrorErrorKey> {
  static constexpr std::string_view name = "SdkMirrorErrorKey";
  static auto fields(msgs::SdkMirrorErrorKey& r) {
    return std::array{
        rec::required("projectKey", r.project_key),
        rec::required("sessionId", r.session_id),
        default_none("subpath", r.subpath),
    };
  }
};

template <>
struct Layout<msgs::SdkMirrorErrorMessage> {
  static constexpr std::string_view name = "SdkMirrorErrorMessage";
  static auto fields(msgs::SdkMirrorErrorMessage& r) {
    return std::array{
        rec::required("error", r.error),
        rec::required("key", r.key, &read_record<msgs::SdkMirrorErrorKey>),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkControlRequestProgressMessage> {
  static constexpr std::string_view name = "SdkControlRequestProgressMessage";
  static auto fields(msgs::SdkControlRequestProgressMessage& r) {
    return std::array{
        rec::required("request_id", r.request_id),
        rec::required("status", r.status),
        rec::optional("attempt", r.attempt),
        rec::optional("max_retries", r.max_retries),
        rec::optional("retry_delay_ms", r.retry_delay_ms),
        rec::optional("error_status", r.error_status),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkModelRefusalNoFallbackMessage> {
  static constexpr std::string_view name = "SdkModelRefusalNoFallbackMessage";
  static auto fields(msgs::SdkModelRefusalNoFallbackMessage& r) {
    return std::array{
        rec::required("original_model", r.original_model),
        rec::optional("request_id", r.request_id),
        rec::optional("api_refusal_category", r.api_refusal_category),
        rec::optional("api_refusal_explanation", r.api_refusal_explanation),
        rec::optional("refused_user_message_uuid", r.refused_user_message_uuid),
        rec::required("content", r.content),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkNotificationMessage> {
  static constexpr std::string_view name = "SdkNotificationMessage";
  static auto fields(msgs::SdkNotificationMessage& r) {
    return std::array{
        rec::required("key", r.key),
        rec::required("text", r.text),
        rec::required("priority", r.priority),
        rec::optional("color", r.color),
        rec::optional("timeout_ms", r.timeout_ms),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkInformationalMessage> {
  static constexpr std::string_view name = "SdkInformationalMessage";
  static auto fields(msgs::SdkInformationalMessage& r) {
    return std::array{
        rec::required("content", r.content),
        rec::required("level", r.level),
        rec::optional("tool_use_id", r.tool_use_id),
        rec::optional("prevent_continuation", r.prevent_continuation),
        rec::optional("tag", r.tag),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

}  // namespace claude_agent_sdk::protocol::reading

namespace claude_agent_sdk::protocol::messages {

namespace {

constexpr std::array<std::string_view, system_subtype_count> system_subtype_names = {
    "init",
    "compact_boundary",
    "status",
    "api_retry",
    "model_refusal_fallback",
    "local_command_output",
    "hook_started",
    "hook_progress",
    "hook_response",
    "plugin_install",
    "task_notification",
    "task_started",
    "task_updated",
    "task_progress",
    "thinking_tokens",
    "session_state_changed",
    "commands_changed",
    "notification",
    "files_persisted",
    "memory_recall",
    "elicitation_complete",
    "permission_denied",
    "mirror_error",
    "control_request_progress",
    "model_refusal_no_fallback",
    "background_tasks_changed",
    "worker_shutting_down",
    "informational",
};

using SystemRecord = SdkSystemMessage::Record;
using SystemKindReader = Result<SystemRecord> (*)(const Json&, const rec::Rest&);

template <std::size_t I>
Result<SystemRecord> read_system_kind(const Json& value, const rec::Rest& rest) {
  using T = std::variant_alternative_t<I, SystemRecord>;
  auto r = reading::record<T>(value, rest);
  if (!r) return std::unexpected(std::move(r.error()));
  return SystemRecord(std::in_place_index<I>, std::move(*r));
}

template <std::size_t... I>
constexpr std::array<SystemKindReader, sizeof...(I)> system_kind_table(std::index_sequence<I...>) {
  return {&read_system_kind<I>...};
}

constexpr auto system_kind_readers = system_kind_table(std::make_index_sequence<system_subtype_count>{});

constexpr std::array<std::string_view, 2> system_taken_keys = {"type", "subtype"};

}  // namespace

std::string_view system_subtype_name(std::size_t index) { return system_subtype_names.at(index); }

std::string_view SdkSystemMessage::subtype() const { return system_subtype_names[record.index()]; }

// Shared with the line dispatch, where "subtype" follows "type" in the array form.
Result<SdkSystemMessage> read_system_message(const Json& value, std::size_t offset) {
  auto tag = rec::tag(value, "subtype", "SdkSystemMessage", offset);
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto index = rec::variant_identifier(**tag, system_subtype_names, {.indices = true});
  if (!index) return std::unexpected(std::move(index.error()));
  auto r = system_kind_readers[*index](value, rec::Rest{system_taken_keys, offset + 1});
  if (!r) return std::unexpected(std::move(r.error()));
  return SdkSystemMessage{std::move(*r)};
}

Result<SdkSystemMessage> SdkSystemMessage::from_json(const Json& value) { return read_system_message(value, 0); }

#define CLAUDE_SYSTEM_RECORD_READER(T) \
  Result<T> T::from_json(const Json& value) { return reading::read_record<T>(value); }
CLAUDE_SYSTEM_RECORD_READER(McpServerStatus)
CLAUDE_SYSTEM_RECORD_READER(PluginInfo)
CLAUDE_SYSTEM_RECORD_READER(SystemInit)
CLAUDE_SYSTEM_RECORD_READER(CompactMetadata)
CLAUDE_SYSTEM_RECORD_READER(CompactBoundary)
CLAUDE_SYSTEM_RECORD_READER(StatusUpdate)
CLAUDE_SYSTEM_RECORD_READER(HookResponse)
CLAUDE_SYSTEM_RECORD_READER(SdkApiRetryNoResponse)
CLAUDE_SYSTEM_RECORD_READER(SdkApiRetryMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkModelRefusalFallbackMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkLocalCommandOutputMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkHookStartedMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkHookProgressMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkPluginInstallMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkTaskUsage)
CLAUDE_SYSTEM_RECORD_READER(SdkTaskUpdatedPatch)
CLAUDE_SYSTEM_RECORD_READER(SdkTaskStartedMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkTaskProgressMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkTaskUpdatedMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkTaskNotificationMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkBackgroundTask)
CLAUDE_SYSTEM_RECORD_READER(SdkBackgroundTasksChangedMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkRecalledMemory)
CLAUDE_SYSTEM_RECORD_READER(SdkMemoryRecallMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkPersistedFile)
CLAUDE_SYSTEM_RECORD_READER(SdkPersistFailedFile)
CLAUDE_SYSTEM_RECORD_READER(SdkFilesPersistedEvent)
CLAUDE_SYSTEM_RECORD_READER(SdkSessionStateChangedMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkSlashCommand)
CLAUDE_SYSTEM_RECORD_READER(SdkCommandsChangedMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkThinkingTokensMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkWorkerShuttingDownMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkPermissionDeniedMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkElicitationCompleteMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkMirrorErrorKey)
CLAUDE_SYSTEM_RECORD_READER(SdkMirrorErrorMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkControlRequestProgressMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkModelRefusalNoFallbackMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkNotificationMessage)
CLAUDE_SYSTEM_RECORD_READER(SdkInformationalMessage)
#undef CLAUDE_SYSTEM_RECORD_READER

}  // namespace claude_agent_sdk::protocol::messages
