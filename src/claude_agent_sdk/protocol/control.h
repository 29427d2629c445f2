#pragma once
// The control channel of Claude Code's stdio protocol: the request, response and
// cancel lines that run beside the conversation, the union of request bodies by
// `subtype` (42 kinds and a catch-all), every body record, and the answers that
// travel as a success response's payload (hook output, tool permission result,
// elicitation result).
//
// Reading follows the protocol's rules: keys matched exactly, unknown keys skipped
// (no record refuses or keeps them), optional keys absent or null as none, the
// first missing required key in declaration order named; a record may also come as
// a JSON array of its values in declaration order, trailing positions left off
// only where a field says so; tagged unions find their tag wherever it stands.
// Failures are the record reader's messages, naming the record as "struct NAME",
// "struct NAME with N elements", "struct variant UNION::KIND" or "internally tagged
// enum UNION".
//
// Writing gives compact JSON with the keys in declaration order; a tagged union
// writes its tag first; optional keys are left out when none unless a record says
// otherwise. `to_json` and the compact text give the same keys in the same order.
// Writing never fails. Typed maps (`hooks`, `toolAliases`, ...) are unordered.
//
// Every record is a plain value that owns its texts, lists, maps and JSON values.
// Everything here is a pure function; any thread may call it. The unions are
// `platform::Variant`s, instantiated in control_unions.cpp.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "claude_agent_sdk/protocol/value.h"
#include "platform/variant.h"

namespace claude_agent_sdk::protocol::control {

template <class T>
using Result = std::expected<T, std::string>;

// ---- enumerations ----

// The permission modes: "default", "acceptEdits", "bypassPermissions", "plan",
// "dontAsk", "auto"; no other name reads.
enum class PermissionMode { Default, AcceptEdits, BypassPermissions, Plan, DontAsk, Auto };
std::string_view to_string(PermissionMode mode);
Result<PermissionMode> read_permission_mode(const Json& value);

// "allow", "deny", "ask".
enum class PermissionBehavior { Allow, Deny, Ask };
std::string_view to_string(PermissionBehavior behavior);
Result<PermissionBehavior> read_permission_behavior(const Json& value);

// Claude Code's hook events; the name is the text form and the JSON form (a key of
// the initialize request's hooks). No catch-all.
enum class HookEvent {
  PreToolUse,
  PostToolUse,
  PostToolUseFailure,
  PostToolBatch,
  Notification,
  UserPromptSubmit,
  UserPromptExpansion,
  SessionStart,
  SessionEnd,
  Stop,
  StopFailure,
  SubagentStart,
  SubagentStop,
  PreCompact,
  PostCompact,
  PreModelSwitch,
  PostModelSwitch,
  PermissionRequest,
  PermissionDenied,
  Setup,
  TeammateIdle,
  TaskCreated,
  TaskCompleted,
  Elicitation,
  ElicitationResult,
  ConfigChange,
  WorktreeCreate,
  WorktreeRemove,
  InstructionsLoaded,
  CwdChanged,
  FileChanged,
  DirectoryAdded,
  MessageDisplay,
};
inline constexpr std::size_t hook_event_count = 33;
std::string_view to_string(HookEvent event);
std::optional<HookEvent> parse_hook_event(std::string_view name);

// "accept", "decline", "cancel"; only written.
enum class ElicitationAction { Accept, Decline, Cancel };
std::string_view to_string(ElicitationAction action);

// ---- permission updates and rules ----

struct PermissionRule {
  std::string tool_name;                    // "toolName"
  std::optional<std::string> rule_content;  // "ruleContent", left out when none

  static Result<PermissionRule> from_json(const Json& value);
  Json to_json() const;
  bool operator==(const PermissionRule&) const = default;
};

// One change to the session's permissions, tagged by "type"; every field always
// written, `destination` and `mode` free texts.
struct PermissionUpdate {
  struct AddRules {
    std::vector<PermissionRule> rules;
    PermissionBehavior behavior = PermissionBehavior::Allow;
    std::string destination;
    bool operator==(const AddRules&) const = default;
  };
  struct ReplaceRules {
    std::vector<PermissionRule> rules;
    PermissionBehavior behavior = PermissionBehavior::Allow;
    std::string destination;
    bool operator==(const ReplaceRules&) const = default;
  };
  struct RemoveRules {
    std::vector<PermissionRule> rules;
    PermissionBehavior behavior = PermissionBehavior::Allow;
    std::string destination;
    bool operator==(const RemoveRules&) const = default;
  };
  struct SetMode {
    std::string mode;
    std::string destination;
    bool operator==(const SetMode&) const = default;
  };
  struct AddDirectories {
    std::vector<std::string> directories;
    std::string destination;
    bool operator==(const AddDirectories&) const = default;
  };
  struct RemoveDirectories {
    std::vector<std::string> directories;
    std::string destination;
    bool operator==(const RemoveDirectories&) const = default;
  };
  using Kind = platform::Variant<AddRules, ReplaceRules, RemoveRules, SetMode, AddDirectories, RemoveDirectories>;
  Kind update;

  // "addRules", "replaceRules", "removeRules", "setMode", "addDirectories",
  // "removeDirectories".
  std::string_view type() const;
  // How many entries the update counts toward an answer's limit: 1 for setMode,
  // otherwise 1 plus its rules or directories.
  std::size_t entries() const;

  // "type" is a name or an index from 0 to 5, found wherever it stands.
  static Result<PermissionUpdate> from_json(const Json& value);
  Json to_json() const;
  bool operator==(const PermissionUpdate&) const = default;
};

// A list of updates (the reader of `permission_suggestions`): a JSON array read
// element by element, the first failing element failing the list.
Result<std::vector<PermissionUpdate>> read_permission_updates(const Json& value);

// ---- initialize ----

struct SdkHookCallbackMatcher {
  std::optional<std::string> matcher;          // left out when none
  std::vector<std::string> hook_callback_ids;  // "hookCallbackIds", always written
  std::optional<double> timeout;               // may be left off the end of the array form

  static Result<SdkHookCallbackMatcher> from_json(const Json& value);
  Json to_json() const;
  bool operator==(const SdkHookCallbackMatcher&) const = default;
};

// Every key is optional and left out when none; an empty list or map, or false, is
// a present value and is written.
struct InitializeRequest {
  std::optional<std::map<HookEvent, std::vector<SdkHookCallbackMatcher>>> hooks;
  std::optional<std::vector<std::string>> sdk_mcp_servers;                   // "sdkMcpServers"
  std::optional<std::map<std::string, JsonValue>> sdk_mcp_server_configs;    // "sdkMcpServerConfigs"
  std::optional<std::map<std::string, JsonValue>> sdk_mcp_server_manifests;  // "sdkMcpServerManifests"
  std::optional<JsonValue> json_schema;                                      // "jsonSchema"
  std::optional<std::vector<std::string>> system_prompt;                     // "systemPrompt"
  std::optional<std::string> append_system_prompt;                           // "appendSystemPrompt"
  std::optional<bool> system_prompt_snapshot;                                // "systemPromptSnapshot"
  std::optional<std::string> plan_mode_instructions;                         // "planModeInstructions"
  std::optional<std::map<std::string, std::string>> tool_aliases;            // "toolAliases"
  std::optional<bool> exclude_dynamic_sections;                              // "excludeDynamicSections"
  std::optional<JsonValue> agents;
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> skills;
  std::optional<bool> prompt_suggestions;                          // "promptSuggestions"
  std::optional<bool> agent_progress_summaries;                    // "agentProgressSummaries"
  std::optional<bool> forward_subagent_text;                       // "forwardSubagentText"
  std::optional<std::vector<std::string>> supported_dialog_kinds;  // "supportedDialogKinds"
  std::optional<bool> per_task_stop_affordance;                    // "perTaskStopAffordance"
  std::optional<JsonValue> plugins;

  static Result<InitializeRequest> from_json(const Json& value);
  void write_keys(Json& object) const;
  bool operator==(const InitializeRequest&) const = default;
};

// ---- hook callback and hook output ----

struct HookCallbackRequest {
  std::string callback_id;
  JsonValue input;                         // required; null is a present value
  std::optional<std::string> tool_use_id;  // may be left off the end of the array form

  static Result<HookCallbackRequest> from_json(const Json& value);
  bool operator==(const HookCallbackRequest&) const = default;
};

// Claude Code's synchronous hook output; every key left out when none.
struct SyncHookJSONOutput {
  std::optional<bool> continue_;                 // "continue"
  std::optional<bool> suppress_output;           // "suppressOutput"
  std::optional<std::string> stop_reason;        // "stopReason"
  std::optional<std::string> decision;           // free text
  std::optional<std::string> system_message;     // "systemMessage"
  std::optional<std::string> terminal_sequence;  // "terminalSequence"
  std::optional<std::string> reason;
  std::optional<JsonValue> hook_specific_output;  // "hookSpecificOutput", a held null written as null

  // The object with the keys that hold a value, in the order above; {} when none.
  Json to_json() const;
  void append_compact(std::string& out) const;
  bool operator==(const SyncHookJSONOutput&) const = default;
};

struct AsyncHookJSONOutput {
  bool async = true;
  std::optional<std::uint64_t> async_timeout;  // "asyncTimeout"

  Json to_json() const;
  bool operator==(const AsyncHookJSONOutput&) const = default;
};

// A hook callback's answer, written untagged: the form's own keys only.
struct HookJSONOutput {
  using Output = platform::Variant<SyncHookJSONOutput, AsyncHookJSONOutput>;
  Output output;

  Json to_json() const;
  bool operator==(const HookJSONOutput&) const = default;
};

// ---- tool permission ----

struct CanUseToolRequest {
  std::string tool_name;
  JsonValue input;  // required; null is a present value
  std::optional<JsonValue> mcp_server;
  std::optional<std::vector<PermissionUpdate>> permission_suggestions;
  std::optional<std::string> blocked_path;
  std::optional<std::string> decision_reason;
  std::optional<std::string> decision_reason_type;
  std::optional<bool> classifier_approvable;
  std::optional<bool> suppress_always_allow_rule;
  std::optional<bool> default_to_no;
  std::optional<JsonValue> matched_ask_rule;
  std::optional<std::string> title;
  std::optional<std::string> display_name;
  std::string tool_use_id;
  // These three may be left off the end of the array form.
  std::optional<std::string> agent_id;
  std::optional<std::string> description;
  std::optional<bool> requires_user_interaction;

  static Result<CanUseToolRequest> from_json(const Json& value);
  bool operator==(const CanUseToolRequest&) const = default;
};

struct SetPermissionModeRequest {
  PermissionMode mode = PermissionMode::Default;

  static Result<SetPermissionModeRequest> from_json(const Json& value);
  bool operator==(const SetPermissionModeRequest&) const = default;
};

// The answer to a tool permission request, tagged by "behavior"; only written.
struct PermissionResult {
  struct Allow {
    JsonValue updated_input;                                           // "updatedInput", always written, null included
    std::optional<std::vector<PermissionUpdate>> updated_permissions;  // "updatedPermissions"
    std::optional<std::string> tool_use_id;                            // "toolUseID"
    std::optional<std::string> decision_classification;                // "decisionClassification"
    bool operator==(const Allow&) const = default;
  };
  struct Deny {
    std::string message;
    std::optional<bool> interrupt;
    std::optional<std::string> tool_use_id;              // "toolUseID"
    std::optional<std::string> decision_classification;  // "decisionClassification"
    bool operator==(const Deny&) const = default;
  };
  using Decision = platform::Variant<Allow, Deny>;
  Decision decision;

  // The most entries an allow answer's permission updates may count.
  static constexpr std::size_t update_entry_limit = 4096;

  static PermissionResult allow(JsonValue updated_input);
  static PermissionResult deny(std::string message);

  // The answer to send: an allow whose updates count more than the limit becomes a
  // deny that says so (keeping only the tool use id); anything else passes as it is.
  PermissionResult within_limits() &&;

  Json to_json() const;
  bool operator==(const PermissionResult&) const = default;
};

// ---- MCP requests ----

struct McpMessageRequest {
  std::string server_name;
  JsonValue message;  // required; null is a present value
  static Result<McpMessageRequest> from_json(const Json& value);
  bool operator==(const McpMessageRequest&) const = default;
};

struct McpCallRequest {
  std::string tool;
  // These may be left off the end of the array form.
  std::optional<JsonValue> arguments;
  std::optional<std::string> expires_at;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<JsonValue> input_files;
  std::optional<JsonValue> output_files;
  static Result<McpCallRequest> from_json(const Json& value);
  bool operator==(const McpCallRequest&) const = default;
};

struct McpSetServersRequest {
  JsonValue servers;  // required; null is a present value
  static Result<McpSetServersRequest> from_json(const Json& value);
  bool operator==(const McpSetServersRequest&) const = default;
};

struct McpReconnectRequest {
  std::string server_name;  // "serverName"
  static Result<McpReconnectRequest> from_json(const Json& value);
  bool operator==(const McpReconnectRequest&) const = default;
};

struct McpToggleRequest {
  std::string server_name;  // "serverName"
  bool enabled = false;
  static Result<McpToggleRequest> from_json(const Json& value);
  bool operator==(const McpToggleRequest&) const = default;
};

struct McpReadResourceRequest {
  std::string server_name;  // "serverName"
  std::string uri;
  static Result<McpReadResourceRequest> from_json(const Json& value);
  bool operator==(const McpReadResourceRequest&) const = default;
};

// ---- elicitation ----

struct ElicitationRequest {
  std::string mcp_server_name;
  std::string message;
  // These may be left off the end of the array form.
  std::optional<std::string> mode;
  std::optional<std::string> url;
  std::optional<std::string> elicitation_id;
  std::optional<JsonValue> requested_schema;
  std::optional<std::string> title;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  static Result<ElicitationRequest> from_json(const Json& value);
  bool operator==(const ElicitationRequest&) const = default;
};

struct ElicitationResult {
  ElicitationAction action = ElicitationAction::Decline;
  std::optional<JsonValue> content;  // a held null is written as null

  // "action", then "content" when held.
  Json to_json() const;
  bool operator==(const ElicitationResult&) const = default;
};

// ---- session and model control ----

struct InterruptRequest {
  std::optional<bool> cancel_queued;  // may be left off the array form
  static Result<InterruptRequest> from_json(const Json& value);
  bool operator==(const InterruptRequest&) const = default;
};

struct SetModelRequest {
  std::optional<std::string> model;  // written as null when none
  static Result<SetModelRequest> from_json(const Json& value);
  bool operator==(const SetModelRequest&) const = default;
};

struct SetMaxThinkingTokensRequest {
  std::optional<std::uint32_t> max_thinking_tokens;  // written as null when none
  static Result<SetMaxThinkingTokensRequest> from_json(const Json& value);
  bool operator==(const SetMaxThinkingTokensRequest&) const = default;
};

struct RenameSessionRequest {
  std::string title;
  static Result<RenameSessionRequest> from_json(const Json& value);
  bool operator==(const RenameSessionRequest&) const = default;
};

struct SetColorRequest {
  std::string color;
  static Result<SetColorRequest> from_json(const Json& value);
  bool operator==(const SetColorRequest&) const = default;
};

// ---- file, settings, task and dialog requests ----
// Optional keys here may be left off the end of the array form.

struct FileSuggestionsRequest {
  std::string query;
  static Result<FileSuggestionsRequest> from_json(const Json& value);
  bool operator==(const FileSuggestionsRequest&) const = default;
};

struct RewindFilesRequest {
  std::string user_message_id;
  std::optional<bool> dry_run;
  static Result<RewindFilesRequest> from_json(const Json& value);
  bool operator==(const RewindFilesRequest&) const = default;
};

struct CancelAsyncMessageRequest {
  std::string message_uuid;
  static Result<CancelAsyncMessageRequest> from_json(const Json& value);
  bool operator==(const CancelAsyncMessageRequest&) const = default;
};

struct ReadFileRequest {
  std::string path;
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::string> encoding;
  static Result<ReadFileRequest> from_json(const Json& value);
  bool operator==(const ReadFileRequest&) const = default;
};

struct SeedReadStateRequest {
  std::string path;
  double mtime = 0;  // a value that is not finite is written as null
  static Result<SeedReadStateRequest> from_json(const Json& value);
  bool operator==(const SeedReadStateRequest&) const = default;
};

struct RegisterRepoRootRequest {
  std::string directory;
  std::optional<bool> reload_claude_md;
  std::optional<bool> reload_plugins;
  std::optional<bool> reload_skills;
  static Result<RegisterRepoRootRequest> from_json(const Json& value);
  bool operator==(const RegisterRepoRootRequest&) const = default;
};

struct StopTaskRequest {
  std::string task_id;
  static Result<StopTaskRequest> from_json(const Json& value);
  bool operator==(const StopTaskRequest&) const = default;
};

struct BackgroundTasksRequest {
  std::optional<std::string> tool_use_id;
  static Result<BackgroundTasksRequest> from_json(const Json& value);
  bool operator==(const BackgroundTasksRequest&) const = default;
};

struct GetTaskOutputRequest {
  std::string task_id;
  static Result<GetTaskOutputRequest> from_json(const Json& value);
  bool operator==(const GetTaskOutputRequest&) const = default;
};

struct ApplyFlagSettingsRequest {
  JsonValue settings;  // required; null is a present value
  static Result<ApplyFlagSettingsRequest> from_json(const Json& value);
  bool operator==(const ApplyFlagSettingsRequest&) const = default;
};

struct UpdateSettingsRequest {
  std::string source;
  JsonValue settings;  // required; null is a present value
  static Result<UpdateSettingsRequest> from_json(const Json& value);
  bool operator==(const UpdateSettingsRequest&) const = default;
};

struct RequestUserDialogRequest {
  std::string dialog_kind;
  JsonValue payload;  // required; null is a present value
  std::optional<std::string> tool_use_id;
  static Result<RequestUserDialogRequest> from_json(const Json& value);
  bool operator==(const RequestUserDialogRequest&) const = default;
};

// ---- the request union ----

// The kinds that carry nothing but their subtype, and the catch-all for a subtype
// the protocol does not list (written as "Unsupported").
struct McpStatus {
  bool operator==(const McpStatus&) const = default;
};
struct GetContextUsage {
  bool operator==(const GetContextUsage&) const = default;
};
struct GetSessionCost {
  bool operator==(const GetSessionCost&) const = default;
};
struct ListModels {
  bool operator==(const ListModels&) const = default;
};
struct GetUsage {
  bool operator==(const GetUsage&) const = default;
};
struct GetBinaryVersion {
  bool operator==(const GetBinaryVersion&) const = default;
};
struct ReloadPlugins {
  bool operator==(const ReloadPlugins&) const = default;
};
struct ReloadSkills {
  bool operator==(const ReloadSkills&) const = default;
};
struct ReloadOutputStyles {
  bool operator==(const ReloadOutputStyles&) const = default;
};
struct GetSettings {
  bool operator==(const GetSettings&) const = default;
};
struct GetHooksListing {
  bool operator==(const GetHooksListing&) const = default;
};
struct ListPermissionRules {
  bool operator==(const ListPermissionRules&) const = default;
};
struct OauthTokenRefresh {
  bool operator==(const OauthTokenRefresh&) const = default;
};
struct HostAuthTokenRefresh {
  bool operator==(const HostAuthTokenRefresh&) const = default;
};
struct Unsupported {
  bool operator==(const Unsupported&) const = default;
};

// The body of a control request, tagged by "subtype". The alternatives stand in
// the order of the subtypes, so `index()` is the kind's position (42: catch-all).
struct ControlRequestData {
  using Body =
      platform::Variant<InitializeRequest, InterruptRequest, CanUseToolRequest, SetPermissionModeRequest,
                        SetModelRequest, SetMaxThinkingTokensRequest, RenameSessionRequest, SetColorRequest, McpStatus,
                        GetContextUsage, GetSessionCost, ListModels, GetUsage, GetBinaryVersion, McpCallRequest,
                        FileSuggestionsRequest, HookCallbackRequest, McpMessageRequest, RewindFilesRequest,
                        CancelAsyncMessageRequest, ReadFileRequest, SeedReadStateRequest, McpSetServersRequest,
                        RegisterRepoRootRequest, ReloadPlugins, ReloadSkills, ReloadOutputStyles, McpReconnectRequest,
                        McpToggleRequest, StopTaskRequest, BackgroundTasksRequest, GetTaskOutputRequest,
                        ApplyFlagSettingsRequest, GetSettings, GetHooksListing, UpdateSettingsRequest,
                        ElicitationRequest, RequestUserDialogRequest, ListPermissionRules, McpReadResourceRequest,
                        OauthTokenRefresh, HostAuthTokenRefresh, Unsupported>;
  Body body;

  bool is_unsupported() const { return std::holds_alternative<Unsupported>(body); }
  // The subtype's wire name; none for the catch-all.
  std::optional<std::string> subtype() const;

  // From a request line's "request": "subtype" must be a string; a name outside
  // the list selects the catch-all.
  static Result<ControlRequestData> from_json(const Json& value);
  // From buffered content (the request of a pending-list entry): "subtype" may also
  // be an index, 42 or more selecting the catch-all.
  static Result<ControlRequestData> from_buffered(const Json& value);
  // "subtype" first, then the body's keys.
  Json to_json() const;
  void append_compact(std::string& out) const;
  bool operator==(const ControlRequestData&) const = default;
};

// The wire name of the kind at `index` (0 to 41; "Unsupported" for 42).
std::string_view control_request_subtype_name(std::size_t index);

// ---- envelopes ----

// "type" "control_request": a request with an id, in either direction.
struct SdkControlRequest {
  std::string request_id;
  ControlRequestData request;

  static Result<SdkControlRequest> from_json(const Json& value);
  // As an entry of a pending list (buffered content).
  static Result<SdkControlRequest> from_buffered(const Json& value);
  // "type", "request_id", "request".
  Json to_json() const;
  void append_compact(std::string& out) const;
  bool operator==(const SdkControlRequest&) const = default;
};

// The answer union, tagged by "subtype": "success" or "error"; no catch-all.
struct ControlResponseData {
  struct Success {
    std::string request_id;
    // These may be left off the end of the array form; each left out when none.
    std::optional<JsonValue> response;  // null reads as none
    std::optional<std::vector<SdkControlRequest>> pending_permission_requests;
    std::optional<std::vector<SdkControlRequest>> pending_user_dialog_requests;
    bool operator==(const Success&) const = default;
  };
  struct Error {
    std::string request_id;
    std::string error;
    std::optional<std::vector<SdkControlRequest>> pending_permission_requests;
    std::optional<std::vector<SdkControlRequest>> pending_user_dialog_requests;
    bool operator==(const Error&) const = default;
  };
  using Answer = platform::Variant<Success, Error>;
  Answer answer;

  static Result<ControlResponseData> from_json(const Json& value);
  Json to_json() const;
  bool operator==(const ControlResponseData&) const = default;
};

// "type" "control_response".
struct SdkControlResponse {
  ControlResponseData response;

  // A success answer carrying `payload` (none: no "response" key).
  static SdkControlResponse success(std::string request_id, std::optional<JsonValue> payload);
  static SdkControlResponse error(std::string request_id, std::string message);

  static Result<SdkControlResponse> from_json(const Json& value);
  // "type", "response".
  Json to_json() const;
  void append_compact(std::string& out) const;
  bool operator==(const SdkControlResponse&) const = default;
};

// "type" "control_cancel_request": Claude Code withdraws a request; only read.
struct SdkControlCancelRequest {
  std::string request_id;

  static Result<SdkControlCancelRequest> from_json(const Json& value);
  bool operator==(const SdkControlCancelRequest&) const = default;
};

}  // namespace claude_agent_sdk::protocol::control
