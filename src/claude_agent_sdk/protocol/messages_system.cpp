// The `system` event records and the recognition of their kind by `subtype`.
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>

#include "claude_agent_sdk/protocol/messages.h"
#include "claude_agent_sdk/protocol/reading.h"
#include "platform/record_table.h"

namespace claude_agent_sdk::protocol::messages {
namespace {

// Turns the JSON of `system` events into typed records by means of compile-time tables that tie
// JSON keys to struct members. Each record has a member list and a table built on it, and a table
// for a nested record is placed above the table that refers to it. For a whole event,
// read_system_message looks up the subtype in system_subtype_names and uses the resulting index to
// pick the table from system_alternatives, so these two lists and the SdkSystemMessage::Record
// variant must keep one order. Each record also has its own from_json, which reads straight
// through its table without looking at a subtype.
constexpr rec::Member mcp_server_status_members[] = {
    rec::required<&McpServerStatus::name>("name"),
    rec::required<&McpServerStatus::status>("status"),
};
// A table pairs the record's name with its member list. Being constexpr at namespace scope, it has
// static storage and needs no run-time initialisation, so it can be used as the template argument
// of rec::Nested and from any static initialiser.
constexpr rec::Table<McpServerStatus> mcp_server_status_table{{"McpServerStatus"}, mcp_server_status_members};

// Only name and path are demanded of a plugin entry; source and version are marked defaulted. In
// these tables the defaulted marking occurs only in records nested inside another one, while the
// event records themselves use required and optional.
constexpr rec::Member plugin_info_members[] = {
    rec::required<&PluginInfo::name>("name"),
    rec::required<&PluginInfo::path>("path"),
    rec::defaulted<&PluginInfo::source>("source"),
    rec::defaulted<&PluginInfo::version>("version"),
};
constexpr rec::Table<PluginInfo> plugin_info_table{{"PluginInfo"}, plugin_info_members};

// The keys here mix two spellings: apiKeySource and permissionMode are camelCase, the others
// snake_case or single words. The string is what is matched in the JSON, so it must keep the
// sender's spelling even where the C++ member is named differently, as with api_key_source. The
// mcp_servers and plugins members go through the nested tables above, so a required key missing
// from one of their entries concerns the reading of the whole init record.
constexpr rec::Member system_init_members[] = {
    rec::optional<&SystemInit::agents>("agents"),
    rec::required<&SystemInit::api_key_source>("apiKeySource"),
    rec::optional<&SystemInit::betas>("betas"),
    rec::required<&SystemInit::claude_code_version>("claude_code_version"),
    rec::required<&SystemInit::cwd>("cwd"),
    rec::required<&SystemInit::tools>("tools"),
    rec::required<&SystemInit::mcp_servers, rec::Nested<mcp_server_status_table>{}>("mcp_servers"),
    rec::required<&SystemInit::model>("model"),
    rec::required<&SystemInit::permission_mode>("permissionMode"),
    rec::required<&SystemInit::slash_commands>("slash_commands"),
    rec::required<&SystemInit::output_style>("output_style"),
    rec::required<&SystemInit::skills>("skills"),
    rec::required<&SystemInit::plugins, rec::Nested<plugin_info_table>{}>("plugins"),
    rec::optional<&SystemInit::plugin_errors>("plugin_errors"),
    rec::optional<&SystemInit::effort>("effort"),
    rec::optional<&SystemInit::fast_mode_disabled_reason>("fast_mode_disabled_reason"),
    rec::optional<&SystemInit::capabilities>("capabilities"),
    rec::required<&SystemInit::uuid>("uuid"),
    rec::required<&SystemInit::session_id>("session_id"),
};
constexpr rec::Table<SystemInit> system_init_table{{"SystemInit"}, system_init_members};

// This record is nested in the compact boundary event, which is why it carries no uuid or
// session_id of its own. Those two identifiers belong to the enclosing event.
constexpr rec::Member compact_metadata_members[] = {
    rec::required<&CompactMetadata::trigger>("trigger"),
    rec::required<&CompactMetadata::pre_tokens>("pre_tokens"),
};
constexpr rec::Table<CompactMetadata> compact_metadata_table{{"CompactMetadata"}, compact_metadata_members};

// uuid and session_id close the member list of each event record that can be chosen by subtype,
// and are required in all of them. A new event table should follow the same pattern so that
// consumers can rely on both being there.
constexpr rec::Member compact_boundary_members[] = {
    rec::required<&CompactBoundary::compact_metadata, rec::Nested<compact_metadata_table>{}>("compact_metadata"),
    rec::required<&CompactBoundary::uuid>("uuid"),
    rec::required<&CompactBoundary::session_id>("session_id"),
};
constexpr rec::Table<CompactBoundary> compact_boundary_table{{"CompactBoundary"}, compact_boundary_members};

// The status itself is optional, so an event with nothing but its identifiers still satisfies this
// list. Code that uses the record has to handle a missing status.
constexpr rec::Member status_update_members[] = {
    rec::optional<&StatusUpdate::status>("status"),
    rec::required<&StatusUpdate::uuid>("uuid"),
    rec::required<&StatusUpdate::session_id>("session_id"),
};
constexpr rec::Table<StatusUpdate> status_update_table{{"StatusUpdate"}, status_update_members};

// The members are called stdout_text and stderr_text because stdout and stderr are macros in the C
// standard library and cannot be relied on as identifiers; the JSON keys keep the short names.
// Unlike the started and progress records, this one leaves hook_id optional, so matching a
// response to its start by that id needs a fallback for when it is absent. The exit code and
// outcome are optional as well.
constexpr rec::Member hook_response_members[] = {
    rec::optional<&HookResponse::hook_id>("hook_id"),
    rec::required<&HookResponse::hook_name>("hook_name"),
    rec::required<&HookResponse::hook_event>("hook_event"),
    rec::optional<&HookResponse::output>("output"),
    rec::required<&HookResponse::stdout_text>("stdout"),
    rec::required<&HookResponse::stderr_text>("stderr"),
    rec::optional<&HookResponse::exit_code>("exit_code"),
    rec::optional<&HookResponse::outcome>("outcome"),
    rec::required<&HookResponse::uuid>("uuid"),
    rec::required<&HookResponse::session_id>("session_id"),
};
constexpr rec::Table<HookResponse> hook_response_table{{"HookResponse"}, hook_response_members};

// Nested detail of a retry event, read only when the event has a no_response member. Once it is
// present, both wait times are required, so a half-filled object does not satisfy the table.
constexpr rec::Member api_retry_no_response_members[] = {
    rec::required<&SdkApiRetryNoResponse::waited_ms>("waited_ms"),
    rec::required<&SdkApiRetryNoResponse::retry_wait_ms>("retry_wait_ms"),
};
constexpr rec::Table<SdkApiRetryNoResponse> api_retry_no_response_table{{"SdkApiRetryNoResponse"},
                                                                        api_retry_no_response_members};

// The error member is read by read_assistant_message_error instead of the default reader, which
// ties its accepted values to that function; the error members of the other tables here have no
// such reader. error_status and no_response are optional, so a retry can be reported without
// either, whereas attempt, max_retries and retry_delay_ms are always demanded.
constexpr rec::Member api_retry_message_members[] = {
    rec::required<&SdkApiRetryMessage::attempt>("attempt"),
    rec::required<&SdkApiRetryMessage::max_retries>("max_retries"),
    rec::required<&SdkApiRetryMessage::retry_delay_ms>("retry_delay_ms"),
    rec::optional<&SdkApiRetryMessage::error_status>("error_status"),
    rec::required<&SdkApiRetryMessage::error, &read_assistant_message_error>("error"),
    rec::optional<&SdkApiRetryMessage::no_response, rec::Nested<api_retry_no_response_table>{}>("no_response"),
    rec::required<&SdkApiRetryMessage::uuid>("uuid"),
    rec::required<&SdkApiRetryMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkApiRetryMessage> api_retry_message_table{{"SdkApiRetryMessage"}, api_retry_message_members};

// Both model names are required here, since the event describes a move from original_model to
// fallback_model. The details of the refusal (request id, category, explanation and the affected
// message ids) are optional, and a reader of the record must not assume that any of them is set.
constexpr rec::Member model_refusal_fallback_message_members[] = {
    rec::required<&SdkModelRefusalFallbackMessage::trigger>("trigger"),
    rec::optional<&SdkModelRefusalFallbackMessage::scope>("scope"),
    rec::required<&SdkModelRefusalFallbackMessage::direction>("direction"),
    rec::required<&SdkModelRefusalFallbackMessage::original_model>("original_model"),
    rec::required<&SdkModelRefusalFallbackMessage::fallback_model>("fallback_model"),
    rec::optional<&SdkModelRefusalFallbackMessage::request_id>("request_id"),
    rec::optional<&SdkModelRefusalFallbackMessage::api_refusal_category>("api_refusal_category"),
    rec::optional<&SdkModelRefusalFallbackMessage::api_refusal_explanation>("api_refusal_explanation"),
    rec::optional<&SdkModelRefusalFallbackMessage::retracted_message_uuids>("retracted_message_uuids"),
    rec::optional<&SdkModelRefusalFallbackMessage::refused_user_message_uuid>("refused_user_message_uuid"),
    rec::required<&SdkModelRefusalFallbackMessage::content>("content"),
    rec::required<&SdkModelRefusalFallbackMessage::uuid>("uuid"),
    rec::required<&SdkModelRefusalFallbackMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkModelRefusalFallbackMessage> model_refusal_fallback_message_table{
    {"SdkModelRefusalFallbackMessage"}, model_refusal_fallback_message_members};

// Only the content is specific to this event. Its table differs from those of other small events
// by that one key, so the subtype, not the shape of the object, is what tells them apart.
constexpr rec::Member local_command_output_message_members[] = {
    rec::required<&SdkLocalCommandOutputMessage::content>("content"),
    rec::required<&SdkLocalCommandOutputMessage::uuid>("uuid"),
    rec::required<&SdkLocalCommandOutputMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkLocalCommandOutputMessage> local_command_output_message_table{
    {"SdkLocalCommandOutputMessage"}, local_command_output_message_members};

// The three hook events share hook_id, hook_name and hook_event. Here the id is required, which
// lets later progress events be matched to this one by hook_id.
constexpr rec::Member hook_started_message_members[] = {
    rec::required<&SdkHookStartedMessage::hook_id>("hook_id"),
    rec::required<&SdkHookStartedMessage::hook_name>("hook_name"),
    rec::required<&SdkHookStartedMessage::hook_event>("hook_event"),
    rec::required<&SdkHookStartedMessage::uuid>("uuid"),
    rec::required<&SdkHookStartedMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkHookStartedMessage> hook_started_message_table{{"SdkHookStartedMessage"},
                                                                       hook_started_message_members};

// In progress events output is required alongside both streams, while in the hook response it is
// optional. The two lists look alike but are not interchangeable: an object without output fits
// the response table and not this one.
constexpr rec::Member hook_progress_message_members[] = {
    rec::required<&SdkHookProgressMessage::hook_id>("hook_id"),
    rec::required<&SdkHookProgressMessage::hook_name>("hook_name"),
    rec::required<&SdkHookProgressMessage::hook_event>("hook_event"),
    rec::required<&SdkHookProgressMessage::stdout_text>("stdout"),
    rec::required<&SdkHookProgressMessage::stderr_text>("stderr"),
    rec::required<&SdkHookProgressMessage::output>("output"),
    rec::required<&SdkHookProgressMessage::uuid>("uuid"),
    rec::required<&SdkHookProgressMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkHookProgressMessage> hook_progress_message_table{{"SdkHookProgressMessage"},
                                                                         hook_progress_message_members};

// Only status is required besides the identifiers. Name and error are optional, so an event may
// report a stage of installation without naming a plugin or a failure.
constexpr rec::Member plugin_install_message_members[] = {
    rec::required<&SdkPluginInstallMessage::status>("status"),
    rec::optional<&SdkPluginInstallMessage::name>("name"),
    rec::optional<&SdkPluginInstallMessage::error>("error"),
    rec::required<&SdkPluginInstallMessage::uuid>("uuid"),
    rec::required<&SdkPluginInstallMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkPluginInstallMessage> plugin_install_message_table{{"SdkPluginInstallMessage"},
                                                                           plugin_install_message_members};

// Shared by two events: task progress requires a usage object, while a task notification may leave
// it out. Whenever the object is there, all three counters are required, and a change to this list
// affects both events.
constexpr rec::Member task_usage_members[] = {
    rec::required<&SdkTaskUsage::total_tokens>("total_tokens"),
    rec::required<&SdkTaskUsage::tool_uses>("tool_uses"),
    rec::required<&SdkTaskUsage::duration_ms>("duration_ms"),
};
constexpr rec::Table<SdkTaskUsage> task_usage_table{{"SdkTaskUsage"}, task_usage_members};

// A patch holds changes to a task, so no member is required and all six are marked defaulted. A
// patch may therefore mention a single key, for example only status, and the other members must
// not be taken as having been sent.
constexpr rec::Member task_updated_patch_members[] = {
    rec::defaulted<&SdkTaskUpdatedPatch::status>("status"),
    rec::defaulted<&SdkTaskUpdatedPatch::description>("description"),
    rec::defaulted<&SdkTaskUpdatedPatch::end_time>("end_time"),
    rec::defaulted<&SdkTaskUpdatedPatch::total_paused_ms>("total_paused_ms"),
    rec::defaulted<&SdkTaskUpdatedPatch::error>("error"),
    rec::defaulted<&SdkTaskUpdatedPatch::is_backgrounded>("is_backgrounded"),
};
constexpr rec::Table<SdkTaskUpdatedPatch> task_updated_patch_table{{"SdkTaskUpdatedPatch"}, task_updated_patch_members};

// Only task_id and description are required besides the identifiers. The others depend on the kind
// of task or on the sender, among them the link to a parent task and the tool use that led to it.
// The same parent_task_id and ambient keys are marked defaulted in the background task record, so
// the two records do not express absence through the same marking.
constexpr rec::Member task_started_message_members[] = {
    rec::required<&SdkTaskStartedMessage::task_id>("task_id"),
    rec::optional<&SdkTaskStartedMessage::run_id>("run_id"),
    rec::optional<&SdkTaskStartedMessage::tool_use_id>("tool_use_id"),
    rec::required<&SdkTaskStartedMessage::description>("description"),
    rec::optional<&SdkTaskStartedMessage::subagent_type>("subagent_type"),
    rec::optional<&SdkTaskStartedMessage::task_type>("task_type"),
    rec::optional<&SdkTaskStartedMessage::workflow_name>("workflow_name"),
    rec::optional<&SdkTaskStartedMessage::prompt>("prompt"),
    rec::optional<&SdkTaskStartedMessage::skip_transcript>("skip_transcript"),
    rec::optional<&SdkTaskStartedMessage::is_backgrounded>("is_backgrounded"),
    rec::optional<&SdkTaskStartedMessage::spawn_depth>("spawn_depth"),
    rec::optional<&SdkTaskStartedMessage::parent_task_id>("parent_task_id"),
    rec::optional<&SdkTaskStartedMessage::ambient>("ambient"),
    rec::required<&SdkTaskStartedMessage::uuid>("uuid"),
    rec::required<&SdkTaskStartedMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkTaskStartedMessage> task_started_message_table{{"SdkTaskStartedMessage"},
                                                                       task_started_message_members};

// The usage object is required in each progress event, in contrast to the final notification. Like
// the start event, this one requires a description as well as the task id, so it can be shown
// without having kept the start event.
constexpr rec::Member task_progress_message_members[] = {
    rec::required<&SdkTaskProgressMessage::task_id>("task_id"),
    rec::optional<&SdkTaskProgressMessage::run_id>("run_id"),
    rec::optional<&SdkTaskProgressMessage::tool_use_id>("tool_use_id"),
    rec::required<&SdkTaskProgressMessage::description>("description"),
    rec::optional<&SdkTaskProgressMessage::subagent_type>("subagent_type"),
    rec::required<&SdkTaskProgressMessage::usage, rec::Nested<task_usage_table>{}>("usage"),
    rec::optional<&SdkTaskProgressMessage::last_tool_name>("last_tool_name"),
    rec::optional<&SdkTaskProgressMessage::summary>("summary"),
    rec::required<&SdkTaskProgressMessage::uuid>("uuid"),
    rec::required<&SdkTaskProgressMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkTaskProgressMessage> task_progress_message_table{{"SdkTaskProgressMessage"},
                                                                         task_progress_message_members};

// The patch object must be present even though none of its own members is required. The task it
// applies to is given by task_id outside the patch, so the two have to be kept together when the
// record is passed on.
constexpr rec::Member task_updated_message_members[] = {
    rec::required<&SdkTaskUpdatedMessage::task_id>("task_id"),
    rec::optional<&SdkTaskUpdatedMessage::run_id>("run_id"),
    rec::required<&SdkTaskUpdatedMessage::patch, rec::Nested<task_updated_patch_table>{}>("patch"),
    rec::required<&SdkTaskUpdatedMessage::uuid>("uuid"),
    rec::required<&SdkTaskUpdatedMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkTaskUpdatedMessage> task_updated_message_table{{"SdkTaskUpdatedMessage"},
                                                                       task_updated_message_members};

// Status, output_file and summary are all required here, so a notification without an output file
// key does not fit the table. Usage goes through the same nested table as in task progress but is
// optional.
constexpr rec::Member task_notification_message_members[] = {
    rec::required<&SdkTaskNotificationMessage::task_id>("task_id"),
    rec::optional<&SdkTaskNotificationMessage::run_id>("run_id"),
    rec::optional<&SdkTaskNotificationMessage::tool_use_id>("tool_use_id"),
    rec::required<&SdkTaskNotificationMessage::status>("status"),
    rec::required<&SdkTaskNotificationMessage::output_file>("output_file"),
    rec::required<&SdkTaskNotificationMessage::summary>("summary"),
    rec::optional<&SdkTaskNotificationMessage::usage, rec::Nested<task_usage_table>{}>("usage"),
    rec::optional<&SdkTaskNotificationMessage::skip_transcript>("skip_transcript"),
    rec::optional<&SdkTaskNotificationMessage::reason>("reason"),
    rec::optional<&SdkTaskNotificationMessage::resource_links>("resource_links"),
    rec::optional<&SdkTaskNotificationMessage::ambient>("ambient"),
    rec::required<&SdkTaskNotificationMessage::uuid>("uuid"),
    rec::required<&SdkTaskNotificationMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkTaskNotificationMessage> task_notification_message_table{{"SdkTaskNotificationMessage"},
                                                                                 task_notification_message_members};

// One entry of the background task list. It uses both weaker markings: run_id and subagent_type
// are optional, parent_task_id and ambient are defaulted. Keep each member's marking in step with
// its declared type when moving or copying lines between this list and the task event lists.
constexpr rec::Member background_task_members[] = {
    rec::required<&SdkBackgroundTask::task_id>("task_id"),
    rec::optional<&SdkBackgroundTask::run_id>("run_id"),
    rec::required<&SdkBackgroundTask::task_type>("task_type"),
    rec::optional<&SdkBackgroundTask::subagent_type>("subagent_type"),
    rec::required<&SdkBackgroundTask::description>("description"),
    rec::defaulted<&SdkBackgroundTask::parent_task_id>("parent_task_id"),
    rec::defaulted<&SdkBackgroundTask::ambient>("ambient"),
};
constexpr rec::Table<SdkBackgroundTask> background_task_table{{"SdkBackgroundTask"}, background_task_members};

// The event carries its tasks as nested records, and the tasks key is required, so a sender with
// no background tasks left has to state that explicitly and not by dropping the key.
constexpr rec::Member background_tasks_changed_message_members[] = {
    rec::required<&SdkBackgroundTasksChangedMessage::tasks, rec::Nested<background_task_table>{}>("tasks"),
    rec::required<&SdkBackgroundTasksChangedMessage::uuid>("uuid"),
    rec::required<&SdkBackgroundTasksChangedMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkBackgroundTasksChangedMessage> background_tasks_changed_message_table{
    {"SdkBackgroundTasksChangedMessage"}, background_tasks_changed_message_members};

// Path and scope identify the memory and are required; the content is defaulted, so an entry may
// refer to a memory without including its text.
constexpr rec::Member recalled_memory_members[] = {
    rec::required<&SdkRecalledMemory::path>("path"),
    rec::required<&SdkRecalledMemory::scope>("scope"),
    rec::defaulted<&SdkRecalledMemory::content>("content"),
};
constexpr rec::Table<SdkRecalledMemory> recalled_memory_table{{"SdkRecalledMemory"}, recalled_memory_members};

// Mode applies to the event as a whole, while scope is given for each memory by the nested table.
// The identifiers likewise sit on the event and not on its entries.
constexpr rec::Member memory_recall_message_members[] = {
    rec::required<&SdkMemoryRecallMessage::mode>("mode"),
    rec::required<&SdkMemoryRecallMessage::memories, rec::Nested<recalled_memory_table>{}>("memories"),
    rec::required<&SdkMemoryRecallMessage::uuid>("uuid"),
    rec::required<&SdkMemoryRecallMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkMemoryRecallMessage> memory_recall_message_table{{"SdkMemoryRecallMessage"},
                                                                         memory_recall_message_members};

// A stored file is known by its file_id. The failure record below shares the filename key but has
// an error in place of the id, which is why the two outcomes use separate tables instead of one
// with optional members.
constexpr rec::Member persisted_file_members[] = {
    rec::required<&SdkPersistedFile::filename>("filename"),
    rec::required<&SdkPersistedFile::file_id>("file_id"),
};
constexpr rec::Table<SdkPersistedFile> persisted_file_table{{"SdkPersistedFile"}, persisted_file_members};

constexpr rec::Member persist_failed_file_members[] = {
    rec::required<&SdkPersistFailedFile::filename>("filename"),
    rec::required<&SdkPersistFailedFile::error>("error"),
};
constexpr rec::Table<SdkPersistFailedFile> persist_failed_file_table{{"SdkPersistFailedFile"},
                                                                     persist_failed_file_members};

// Both lists are required, so an event in which nothing failed still needs its failed key, and one
// in which nothing was stored still needs files. Each list is read through its own table, and
// swapping the two would demand an error of stored files and a file_id of failed ones.
constexpr rec::Member files_persisted_event_members[] = {
    rec::required<&SdkFilesPersistedEvent::files, rec::Nested<persisted_file_table>{}>("files"),
    rec::required<&SdkFilesPersistedEvent::failed, rec::Nested<persist_failed_file_table>{}>("failed"),
    rec::required<&SdkFilesPersistedEvent::processed_at>("processed_at"),
    rec::required<&SdkFilesPersistedEvent::uuid>("uuid"),
    rec::required<&SdkFilesPersistedEvent::session_id>("session_id"),
};
constexpr rec::Table<SdkFilesPersistedEvent> files_persisted_event_table{{"SdkFilesPersistedEvent"},
                                                                         files_persisted_event_members};

// The new state is the whole payload, with no previous state beside it. Code that needs to know
// the transition has to remember the last state itself.
constexpr rec::Member session_state_changed_message_members[] = {
    rec::required<&SdkSessionStateChangedMessage::state>("state"),
    rec::required<&SdkSessionStateChangedMessage::uuid>("uuid"),
    rec::required<&SdkSessionStateChangedMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkSessionStateChangedMessage> session_state_changed_message_table{
    {"SdkSessionStateChangedMessage"}, session_state_changed_message_members};

// The key argumentHint is camelCase although the member is argument_hint, so a search for the
// member name in captured JSON will not find it. The hint and the aliases are defaulted; name and
// description must be given.
constexpr rec::Member slash_command_members[] = {
    rec::required<&SdkSlashCommand::name>("name"),
    rec::required<&SdkSlashCommand::description>("description"),
    rec::defaulted<&SdkSlashCommand::argument_hint>("argumentHint"),
    rec::defaulted<&SdkSlashCommand::aliases>("aliases"),
};
constexpr rec::Table<SdkSlashCommand> slash_command_table{{"SdkSlashCommand"}, slash_command_members};

// The nested table is applied to the commands member, so a change to the slash command list above
// alters what this event accepts too.
constexpr rec::Member commands_changed_message_members[] = {
    rec::required<&SdkCommandsChangedMessage::commands, rec::Nested<slash_command_table>{}>("commands"),
    rec::required<&SdkCommandsChangedMessage::uuid>("uuid"),
    rec::required<&SdkCommandsChangedMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkCommandsChangedMessage> commands_changed_message_table{{"SdkCommandsChangedMessage"},
                                                                               commands_changed_message_members};

// Both the estimate and its delta are required, so a consumer can use either one without working
// it out from earlier events. user_message_uuid refers to another message and is optional; uuid is
// the event's own identifier.
constexpr rec::Member thinking_tokens_message_members[] = {
    rec::required<&SdkThinkingTokensMessage::estimated_tokens>("estimated_tokens"),
    rec::required<&SdkThinkingTokensMessage::estimated_tokens_delta>("estimated_tokens_delta"),
    rec::optional<&SdkThinkingTokensMessage::user_message_uuid>("user_message_uuid"),
    rec::required<&SdkThinkingTokensMessage::uuid>("uuid"),
    rec::required<&SdkThinkingTokensMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkThinkingTokensMessage> thinking_tokens_message_table{{"SdkThinkingTokensMessage"},
                                                                             thinking_tokens_message_members};

// The reason is required, so this event cannot be reported without one.
constexpr rec::Member worker_shutting_down_message_members[] = {
    rec::required<&SdkWorkerShuttingDownMessage::reason>("reason"),
    rec::required<&SdkWorkerShuttingDownMessage::uuid>("uuid"),
    rec::required<&SdkWorkerShuttingDownMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkWorkerShuttingDownMessage> worker_shutting_down_message_table{
    {"SdkWorkerShuttingDownMessage"}, worker_shutting_down_message_members};

// The tool and the tool use are required, which lets a denial be matched to the call it concerns.
// The message is required as well, while decision_reason_type and decision_reason are each
// optional in their own right, so one may be present without the other.
constexpr rec::Member permission_denied_message_members[] = {
    rec::required<&SdkPermissionDeniedMessage::tool_name>("tool_name"),
    rec::required<&SdkPermissionDeniedMessage::tool_use_id>("tool_use_id"),
    rec::optional<&SdkPermissionDeniedMessage::agent_id>("agent_id"),
    rec::optional<&SdkPermissionDeniedMessage::decision_reason_type>("decision_reason_type"),
    rec::optional<&SdkPermissionDeniedMessage::decision_reason>("decision_reason"),
    rec::required<&SdkPermissionDeniedMessage::message>("message"),
    rec::required<&SdkPermissionDeniedMessage::uuid>("uuid"),
    rec::required<&SdkPermissionDeniedMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkPermissionDeniedMessage> permission_denied_message_table{{"SdkPermissionDeniedMessage"},
                                                                                 permission_denied_message_members};

// The elicitation is given by both the server name and elicitation_id, and both are required.
constexpr rec::Member elicitation_complete_message_members[] = {
    rec::required<&SdkElicitationCompleteMessage::mcp_server_name>("mcp_server_name"),
    rec::required<&SdkElicitationCompleteMessage::elicitation_id>("elicitation_id"),
    rec::required<&SdkElicitationCompleteMessage::uuid>("uuid"),
    rec::required<&SdkElicitationCompleteMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkElicitationCompleteMessage> elicitation_complete_message_table{
    {"SdkElicitationCompleteMessage"}, elicitation_complete_message_members};

// The session id has the camelCase key sessionId here, unlike the session_id key of the events. In
// a mirror error both occur, one inside key and one on the event itself, and they fill different
// members.
constexpr rec::Member mirror_error_key_members[] = {
    rec::required<&SdkMirrorErrorKey::project_key>("projectKey"),
    rec::required<&SdkMirrorErrorKey::session_id>("sessionId"),
    rec::defaulted<&SdkMirrorErrorKey::subpath>("subpath"),
};
constexpr rec::Table<SdkMirrorErrorKey> mirror_error_key_table{{"SdkMirrorErrorKey"}, mirror_error_key_members};

// The key member is a nested object in this event, whereas in the notification event the same JSON
// key is read directly. An error without that object does not fit the table.
constexpr rec::Member mirror_error_message_members[] = {
    rec::required<&SdkMirrorErrorMessage::error>("error"),
    rec::required<&SdkMirrorErrorMessage::key, rec::Nested<mirror_error_key_table>{}>("key"),
    rec::required<&SdkMirrorErrorMessage::uuid>("uuid"),
    rec::required<&SdkMirrorErrorMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkMirrorErrorMessage> mirror_error_message_table{{"SdkMirrorErrorMessage"},
                                                                       mirror_error_message_members};

// The retry numbers are optional here, although the API retry event requires attempt, max_retries
// and retry_delay_ms. A progress report that is not about a retry can therefore leave them out,
// and consumers should check each one before using it.
constexpr rec::Member control_request_progress_message_members[] = {
    rec::required<&SdkControlRequestProgressMessage::request_id>("request_id"),
    rec::required<&SdkControlRequestProgressMessage::status>("status"),
    rec::optional<&SdkControlRequestProgressMessage::attempt>("attempt"),
    rec::optional<&SdkControlRequestProgressMessage::max_retries>("max_retries"),
    rec::optional<&SdkControlRequestProgressMessage::retry_delay_ms>("retry_delay_ms"),
    rec::optional<&SdkControlRequestProgressMessage::error_status>("error_status"),
    rec::required<&SdkControlRequestProgressMessage::uuid>("uuid"),
    rec::required<&SdkControlRequestProgressMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkControlRequestProgressMessage> control_request_progress_message_table{
    {"SdkControlRequestProgressMessage"}, control_request_progress_message_members};

// Shares the refusal details with the fallback event but has no trigger, scope, direction,
// fallback model or retracted message ids. A change to a shared key, such as api_refusal_category,
// usually has to be made in both lists.
constexpr rec::Member model_refusal_no_fallback_message_members[] = {
    rec::required<&SdkModelRefusalNoFallbackMessage::original_model>("original_model"),
    rec::optional<&SdkModelRefusalNoFallbackMessage::request_id>("request_id"),
    rec::optional<&SdkModelRefusalNoFallbackMessage::api_refusal_category>("api_refusal_category"),
    rec::optional<&SdkModelRefusalNoFallbackMessage::api_refusal_explanation>("api_refusal_explanation"),
    rec::optional<&SdkModelRefusalNoFallbackMessage::refused_user_message_uuid>("refused_user_message_uuid"),
    rec::required<&SdkModelRefusalNoFallbackMessage::content>("content"),
    rec::required<&SdkModelRefusalNoFallbackMessage::uuid>("uuid"),
    rec::required<&SdkModelRefusalNoFallbackMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkModelRefusalNoFallbackMessage> model_refusal_no_fallback_message_table{
    {"SdkModelRefusalNoFallbackMessage"}, model_refusal_no_fallback_message_members};

// Priority is required, while color and timeout_ms are optional, so the code that shows a
// notification must choose what to do when no timeout is given.
constexpr rec::Member notification_message_members[] = {
    rec::required<&SdkNotificationMessage::key>("key"),
    rec::required<&SdkNotificationMessage::text>("text"),
    rec::required<&SdkNotificationMessage::priority>("priority"),
    rec::optional<&SdkNotificationMessage::color>("color"),
    rec::optional<&SdkNotificationMessage::timeout_ms>("timeout_ms"),
    rec::required<&SdkNotificationMessage::uuid>("uuid"),
    rec::required<&SdkNotificationMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkNotificationMessage> notification_message_table{{"SdkNotificationMessage"},
                                                                        notification_message_members};

// Content and level are always demanded. prevent_continuation is optional, so its absence has to
// be told apart from, or deliberately treated like, a value of false by the code that acts on it.
constexpr rec::Member informational_message_members[] = {
    rec::required<&SdkInformationalMessage::content>("content"),
    rec::required<&SdkInformationalMessage::level>("level"),
    rec::optional<&SdkInformationalMessage::tool_use_id>("tool_use_id"),
    rec::optional<&SdkInformationalMessage::prevent_continuation>("prevent_continuation"),
    rec::optional<&SdkInformationalMessage::tag>("tag"),
    rec::required<&SdkInformationalMessage::uuid>("uuid"),
    rec::required<&SdkInformationalMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkInformationalMessage> informational_message_table{{"SdkInformationalMessage"},
                                                                          informational_message_members};


// Position is what matters here: entry n names the alternative at index n. For example
// "task_started" is entry 11, counting from 0, and task_started_message_table is argument 11
// below. Listing more names than system_subtype_count fails to compile, but listing fewer compiles
// and leaves empty names at the end, so the count must be raised together with the list. The names
// are wire values and need not resemble the types: "status" stands for StatusUpdate and "init" for
// SystemInit.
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

// The tables follow the order of system_subtype_names, from "init" at 0 to "informational" at 27,
// not the order in which they are defined above. A new event needs an entry at the same position
// in the names, here and in the Record variant; otherwise a subtype would be read with another
// record's table or reported under another name.
constexpr auto system_alternatives = rec::alternatives<SdkSystemMessage::Record>(
    system_init_table, compact_boundary_table, status_update_table, api_retry_message_table,
    model_refusal_fallback_message_table, local_command_output_message_table, hook_started_message_table,
    hook_progress_message_table, hook_response_table, plugin_install_message_table, task_notification_message_table,
    task_started_message_table, task_updated_message_table, task_progress_message_table, thinking_tokens_message_table,
    session_state_changed_message_table, commands_changed_message_table, notification_message_table,
    files_persisted_event_table, memory_recall_message_table, elicitation_complete_message_table,
    permission_denied_message_table, mirror_error_message_table, control_request_progress_message_table,
    model_refusal_no_fallback_message_table, background_tasks_changed_message_table, worker_shutting_down_message_table,
    informational_message_table);

// Keys that the dispatch has already dealt with when a record's members are read. None of the
// tables lists them, so they are handed over separately as already taken.
constexpr std::array<std::string_view, 2> system_taken_keys = {"type", "subtype"};

}  // namespace

// Uses at() because the index comes from the caller: one beyond the table throws std::out_of_range
// instead of reading past the end. The returned view refers to a string literal and stays valid
// for the whole program.
std::string_view system_subtype_name(std::size_t index) { return system_subtype_names.at(index); }

// The subtype is not stored in the message but derived from the alternative that the record holds,
// so the two cannot drift apart. A record holding alternative 2, for instance, gives "status". The
// index is not range-checked, which relies on the variant having no more alternatives than there
// are names.
std::string_view SdkSystemMessage::subtype() const { return system_subtype_names[record.index()]; }

// Shared with the line dispatch, where "subtype" follows "type" in the array form.
Result<SdkSystemMessage> read_system_message(const Json& value, std::size_t offset) {
  // The offset is the position of the subtype when the message comes in array form, and it is 0
  // when no type precedes it. The tag has to be read first, because the table for the remaining
  // members is unknown until then.
  auto tag = rec::tag(value, "subtype", "SdkSystemMessage", offset);
  // The error is moved into a new unexpected value because the tag result and this function's
  // result hold different types; each step below hands its failure on in the same way and stops
  // there.
  if (!tag) return std::unexpected(std::move(tag.error()));
  // Looks the tag up among the subtype names to get the alternative's index. The indices option is
  // turned on for this lookup, so the order of the names matters to input as well as to the choice
  // of table. A tag that is not recognised ends the reading with an error, and no generic record
  // is produced for it.
  auto index = rec::variant_identifier(**tag, system_subtype_names, {.indices = true});
  if (!index) return std::unexpected(std::move(index.error()));
  // Reads the members with the table at the found index. In array form they start just after the
  // subtype, hence offset + 1: with the subtype at 0 they begin at 1, and with a type in front of
  // it, at 2. The taken keys cover the object form, where type and subtype sit among the members.
  auto r = rec::read_alternative<SdkSystemMessage::Record>(value, system_alternatives, *index,
                                                           rec::Rest{system_taken_keys, offset + 1});
  if (!r) return std::unexpected(std::move(r.error()));
  // Only the record is moved into the message. Its active alternative is enough for subtype() to
  // recover the name later.
  return SdkSystemMessage{std::move(*r)};
}

// Entry point for a message read on its own, with the subtype expected at position 0 in the array
// form and the members from position 1.
Result<SdkSystemMessage> SdkSystemMessage::from_json(const Json& value) { return read_system_message(value, 0); }

// Defines the from_json member of one record as a plain read through its table. No subtype is
// looked up and no keys are passed as taken, so the caller must already know which record it has.
// The tables have internal linkage, so these definitions have to stay in the same source file as
// the tables.
#define CLAUDE_SYSTEM_RECORD_READER(T, TABLE) \
  Result<T> T::from_json(const Json& value) { return rec::read(value, TABLE); }
// Nested records are listed along with the events, so each can also be read by itself.
// SdkSystemMessage is left out because it has to choose a table by subtype first. Each line must
// pair a type with its own table, and a new record needs a line here for its from_json to be
// defined; the macro is removed after the last one so that its name does not leak further.
CLAUDE_SYSTEM_RECORD_READER(McpServerStatus, mcp_server_status_table)
CLAUDE_SYSTEM_RECORD_READER(PluginInfo, plugin_info_table)
CLAUDE_SYSTEM_RECORD_READER(SystemInit, system_init_table)
CLAUDE_SYSTEM_RECORD_READER(CompactMetadata, compact_metadata_table)
CLAUDE_SYSTEM_RECORD_READER(CompactBoundary, compact_boundary_table)
CLAUDE_SYSTEM_RECORD_READER(StatusUpdate, status_update_table)
CLAUDE_SYSTEM_RECORD_READER(HookResponse, hook_response_table)
CLAUDE_SYSTEM_RECORD_READER(SdkApiRetryNoResponse, api_retry_no_response_table)
CLAUDE_SYSTEM_RECORD_READER(SdkApiRetryMessage, api_retry_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkModelRefusalFallbackMessage, model_refusal_fallback_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkLocalCommandOutputMessage, local_command_output_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkHookStartedMessage, hook_started_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkHookProgressMessage, hook_progress_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkPluginInstallMessage, plugin_install_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkTaskUsage, task_usage_table)
CLAUDE_SYSTEM_RECORD_READER(SdkTaskUpdatedPatch, task_updated_patch_table)
CLAUDE_SYSTEM_RECORD_READER(SdkTaskStartedMessage, task_started_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkTaskProgressMessage, task_progress_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkTaskUpdatedMessage, task_updated_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkTaskNotificationMessage, task_notification_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkBackgroundTask, background_task_table)
CLAUDE_SYSTEM_RECORD_READER(SdkBackgroundTasksChangedMessage, background_tasks_changed_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkRecalledMemory, recalled_memory_table)
CLAUDE_SYSTEM_RECORD_READER(SdkMemoryRecallMessage, memory_recall_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkPersistedFile, persisted_file_table)
CLAUDE_SYSTEM_RECORD_READER(SdkPersistFailedFile, persist_failed_file_table)
CLAUDE_SYSTEM_RECORD_READER(SdkFilesPersistedEvent, files_persisted_event_table)
CLAUDE_SYSTEM_RECORD_READER(SdkSessionStateChangedMessage, session_state_changed_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkSlashCommand, slash_command_table)
CLAUDE_SYSTEM_RECORD_READER(SdkCommandsChangedMessage, commands_changed_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkThinkingTokensMessage, thinking_tokens_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkWorkerShuttingDownMessage, worker_shutting_down_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkPermissionDeniedMessage, permission_denied_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkElicitationCompleteMessage, elicitation_complete_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkMirrorErrorKey, mirror_error_key_table)
CLAUDE_SYSTEM_RECORD_READER(SdkMirrorErrorMessage, mirror_error_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkControlRequestProgressMessage, control_request_progress_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkModelRefusalNoFallbackMessage, model_refusal_no_fallback_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkNotificationMessage, notification_message_table)
CLAUDE_SYSTEM_RECORD_READER(SdkInformationalMessage, informational_message_table)
#undef CLAUDE_SYSTEM_RECORD_READER

}  // namespace claude_agent_sdk::protocol::messages
