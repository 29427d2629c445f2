#pragma once
// The conversation messages that Claude Code writes on its standard output, one
// JSON object a line, and the `system` event records: what each line of a known
// `type` is read into. `SdkMessage::from_wire_value` never fails: a line whose kind
// no record covers, or whose record fails to read, is kept whole as a raw message
// with its `type` text. The user message is also written (to Claude Code's
// standard input), and the token usage and the rate-limit state are written as JSON
// values for the repository engine.
//
// Reading rules shared by every record here: keys are matched exactly and case
// included; a key a record does not name is skipped and not kept; an optional key
// that is absent or null reads as none, a required one must hold a value of its
// type (null is a wrong type, except for a JSON value, which holds null); integers
// are JSON integers within their width (no fraction, no exponent, no digit
// string); floats take any JSON number. A record may also come as a JSON array of
// its values in declaration order (the two result records excepted); positions may
// be left off the end only where a field says so ("may be left off").
//
// Every record is a plain value that owns its texts, lists and JSON values.
// Readers and writers are pure functions; any thread may call them. The unions
// are `platform::Variant`s, instantiated in message_unions.cpp.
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

namespace claude_agent_sdk::protocol::messages {

// A reading failure: the record reader's message ("missing field `uuid`").
template <class T>
using Result = std::expected<T, std::string>;

// ---- enumerations ----

// The kind of error of an assistant message (also of an API-retry event). Any text
// outside the first twelve names reads as Unknown.
enum class AssistantMessageError {
  AuthenticationFailed,
  OauthOrgNotAllowed,
  BillingError,
  RateLimit,
  Overloaded,
  InvalidRequest,
  ModelNotFound,
  ServerError,
  MaxOutputTokens,
  AccountOnHold,
  VerificationRequired,
  CloudCredentialError,
  Unknown,
};
std::string_view to_string(AssistantMessageError error);
Result<AssistantMessageError> read_assistant_message_error(const Json& value);

// A user message's place in Claude Code's queue: "now", "next", "later"; no other.
enum class UserMessagePriority { Now, Next, Later };
std::string_view to_string(UserMessagePriority priority);

// Why a turn ended. A reason outside the nineteen names reads as Other, its text
// not kept.
enum class TerminalReason {
  BlockingLimit,
  RapidRefillBreaker,
  PromptTooLong,
  ImageError,
  ModelError,
  ApiError,
  MalformedToolUseExhausted,
  AbortedStreaming,
  AbortedTools,
  StopHookPrevented,
  HookStopped,
  ToolDeferred,
  MaxTurns,
  BackgroundRequested,
  Completed,
  BudgetExhausted,
  StructuredOutputRetryExhausted,
  ToolDeferredUnavailable,
  TurnSetupFailed,
  Other,
};
// The wire name; "other" stands for Other, which has none of its own.
std::string_view to_string(TerminalReason reason);

// ---- the user message (both directions) ----

struct SdkUserMessage {
  JsonValue message;  // required; any JSON, null included
  std::optional<std::string> parent_tool_use_id;
  std::optional<bool> is_synthetic;  // "isSynthetic", also read as "is_synthetic"
  std::optional<JsonValue> tool_use_result;
  std::optional<std::string> uuid;
  std::string session_id;
  // These five may be left off the end of the array form.
  std::optional<bool> is_replay;  // "isReplay", also read as "is_replay"
  std::optional<bool> client_composed;
  std::optional<std::string> agent_id;
  std::optional<UserMessagePriority> priority;
  std::optional<bool> should_query;  // "shouldQuery"

  // A prompt: `message` is {"role":"user","content":prompt}, the session id empty,
  // nothing else set.
  static SdkUserMessage text(std::string prompt);

  // Reads the object with or without its "type" (which must then be "user").
  static Result<SdkUserMessage> from_json(const Json& value);
  // "type" "user", "message", "parent_tool_use_id" (null when none), then the keys
  // that hold a value in declaration order; the camel-case names always.
  Json to_json() const;
  void append_compact(std::string& out) const;

  bool operator==(const SdkUserMessage&) const = default;
};

// ---- the assistant message ----

struct SdkAssistantMessage {
  JsonValue message;  // required; a present null is held as null
  std::optional<std::string> parent_tool_use_id;
  std::optional<AssistantMessageError> error;
  std::optional<std::string> user_message_uuid;
  std::optional<std::vector<std::string>> user_message_uuids;
  std::optional<std::string> resume_reason;
  std::optional<bool> aborted;
  std::optional<std::string> timestamp;
  std::optional<JsonValue> context_usage;
  std::optional<JsonValue> usage_report;
  std::optional<std::string> agent_id;
  std::optional<std::string> subagent_type;
  std::optional<std::string> task_description;
  std::string uuid;
  std::string session_id;

  static Result<SdkAssistantMessage> from_json(const Json& value);
  bool operator==(const SdkAssistantMessage&) const = default;
};

// ---- token usage, model usage, permission denials ----

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;

  static Result<Usage> from_json(const Json& value);
  // Exactly the four keys in this order, an absent cache count as null.
  Json to_json() const;
  bool operator==(const Usage&) const = default;
};

struct ModelUsage {
  std::uint64_t input_tokens = 0;                 // "inputTokens"
  std::uint64_t output_tokens = 0;                // "outputTokens"
  std::uint64_t cache_read_input_tokens = 0;      // "cacheReadInputTokens"
  std::uint64_t cache_creation_input_tokens = 0;  // "cacheCreationInputTokens"
  std::uint64_t web_search_requests = 0;          // "webSearchRequests"
  double cost_usd = 0;                            // "costUSD"
  std::uint64_t context_window = 0;               // "contextWindow"
  // These five may be left off the end of the array form.
  std::optional<std::uint64_t> max_output_tokens;  // "maxOutputTokens"
  std::optional<std::uint64_t> thinking_tokens;    // "thinkingTokens"
  std::optional<std::string> canonical_model;      // "canonicalModel"
  std::optional<std::string> provider;
  std::optional<std::string> cost_basis;  // "costBasis"

  static Result<ModelUsage> from_json(const Json& value);
  bool operator==(const ModelUsage&) const = default;
};

struct PermissionDenial {
  std::string tool_name;
  std::string tool_use_id;
  JsonValue tool_input;  // required; null is held as null

  static Result<PermissionDenial> from_json(const Json& value);
  bool operator==(const PermissionDenial&) const = default;
};

// ---- the result message ----

// The turn fields that both result records carry beside their own keys.
struct ResultTurnFields {
  std::optional<std::string> user_message_uuid;
  std::optional<std::vector<std::string>> user_message_uuids;
  std::optional<std::string> resume_reason;
  std::optional<std::uint64_t> queued_turn_count;
  std::optional<std::uint64_t> result_index;
  std::optional<std::string> fast_mode_disabled_reason;
  std::optional<std::string> startup_failure_reason;
  bool operator==(const ResultTurnFields&) const = default;
};

struct ResultSuccess {
  std::uint64_t duration_ms = 0;
  std::uint64_t duration_api_ms = 0;
  bool is_error = false;
  std::optional<std::int64_t> api_error_status;
  std::uint32_t num_turns = 0;
  std::string result;
  double total_cost_usd = 0;
  Usage usage;
  std::map<std::string, ModelUsage> model_usage;  // "modelUsage", by model name
  std::vector<PermissionDenial> permission_denials;
  std::optional<JsonValue> structured_output;
  std::optional<TerminalReason> terminal_reason;
  std::string uuid;
  std::string session_id;
  ResultTurnFields turn;
  bool operator==(const ResultSuccess&) const = default;
};

struct ResultError {
  std::uint64_t duration_ms = 0;
  std::uint64_t duration_api_ms = 0;
  bool is_error = false;
  std::uint32_t num_turns = 0;
  double total_cost_usd = 0;
  Usage usage;
  std::map<std::string, ModelUsage> model_usage;
  std::vector<PermissionDenial> permission_denials;
  std::vector<std::string> errors;
  std::optional<TerminalReason> terminal_reason;
  std::string uuid;
  std::string session_id;
  ResultTurnFields turn;
  bool operator==(const ResultError&) const = default;
};

// How a turn ended: "success" holds a ResultSuccess, the four error subtypes a
// ResultError. Read only from objects.
enum class ResultSubtype {
  Success,
  ErrorDuringExecution,
  ErrorMaxTurns,
  ErrorMaxBudgetUsd,
  ErrorMaxStructuredOutputRetries,
};
std::string_view to_string(ResultSubtype subtype);

struct SdkResultMessage {
  ResultSubtype subtype = ResultSubtype::Success;
  using Body = platform::Variant<ResultSuccess, ResultError>;
  Body body;

  const ResultSuccess* success() const { return std::get_if<ResultSuccess>(&body); }
  const ResultError* error() const { return std::get_if<ResultError>(&body); }

  // The object with its "subtype" (a name, or an index below 5), "type" skipped.
  static Result<SdkResultMessage> from_json(const Json& value);
  bool operator==(const SdkResultMessage&) const = default;
};

// ---- rate limits ----

struct SdkRateLimitInfo {
  std::string status;
  // The rest may be left off the end of the array form.
  std::optional<std::int64_t> resets_at;       // "resetsAt", seconds since the Unix epoch
  std::optional<std::string> rate_limit_type;  // "rateLimitType"
  std::optional<double> utilization;
  std::optional<std::string> overage_status;                // "overageStatus"
  std::optional<std::int64_t> overage_resets_at;            // "overageResetsAt"
  std::optional<std::string> overage_disabled_reason;       // "overageDisabledReason"
  std::optional<bool> is_using_overage;                     // "isUsingOverage"
  std::optional<bool> overage_in_use;                       // "overageInUse"
  std::optional<bool> overage_enabled;                      // "overageEnabled"
  std::optional<double> surpassed_threshold;                // "surpassedThreshold"
  std::optional<std::string> limit_scope;                   // "limitScope"
  std::optional<std::string> error_code;                    // "errorCode"
  std::optional<bool> can_user_purchase_credits;            // "canUserPurchaseCredits"
  std::optional<bool> has_chargeable_saved_payment_method;  // "hasChargeableSavedPaymentMethod"

  static Result<SdkRateLimitInfo> from_json(const Json& value);
  // "status" first, then each key that holds a value, in declaration order.
  Json to_json() const;
  bool operator==(const SdkRateLimitInfo&) const = default;
};

struct SdkRateLimitEvent {
  SdkRateLimitInfo rate_limit_info;
  std::string uuid;
  std::string session_id;

  static Result<SdkRateLimitEvent> from_json(const Json& value);
  bool operator==(const SdkRateLimitEvent&) const = default;
};

// ---- stream events, progress and status ----

struct SdkStreamEvent {
  JsonValue event;  // required; not interpreted, null held as null
  std::optional<std::string> parent_tool_use_id;
  std::string uuid;
  std::string session_id;

  static Result<SdkStreamEvent> from_json(const Json& value);
  bool operator==(const SdkStreamEvent&) const = default;
};

struct SdkToolProgressMessage {
  std::string tool_use_id;
  std::string tool_name;
  std::optional<std::string> parent_tool_use_id;
  double elapsed_time_seconds = 0;
  std::optional<bool> heartbeat;
  std::optional<std::string> subagent_type;
  std::optional<JsonValue> subagent_retry;
  std::string uuid;
  std::string session_id;

  static Result<SdkToolProgressMessage> from_json(const Json& value);
  bool operator==(const SdkToolProgressMessage&) const = default;
};

struct SdkToolUseSummaryMessage {
  std::string summary;
  std::vector<std::string> preceding_tool_use_ids;
  std::string uuid;
  std::string session_id;

  static Result<SdkToolUseSummaryMessage> from_json(const Json& value);
  bool operator==(const SdkToolUseSummaryMessage&) const = default;
};

struct SdkAuthStatusMessage {
  bool is_authenticating = false;  // "isAuthenticating"
  std::vector<std::string> output;
  std::optional<std::string> error;
  std::string uuid;
  std::string session_id;

  static Result<SdkAuthStatusMessage> from_json(const Json& value);
  bool operator==(const SdkAuthStatusMessage&) const = default;
};

struct SdkPromptSuggestionMessage {
  std::string suggestion;
  std::string uuid;
  std::string session_id;

  static Result<SdkPromptSuggestionMessage> from_json(const Json& value);
  bool operator==(const SdkPromptSuggestionMessage&) const = default;
};

// ---- active goal and conversation reset ----

struct SdkActiveGoal {
  std::string condition;
  std::uint64_t iterations = 0;
  double set_at = 0;
  std::uint64_t tokens_at_start = 0;
  std::optional<std::string> last_reason;  // may be left off the end of the array form

  static Result<SdkActiveGoal> from_json(const Json& value);
  bool operator==(const SdkActiveGoal&) const = default;
};

struct SdkActiveGoalMessage {
  std::optional<SdkActiveGoal> value;  // none when there is no active goal
  std::string uuid;
  std::string session_id;

  static Result<SdkActiveGoalMessage> from_json(const Json& value);
  bool operator==(const SdkActiveGoalMessage&) const = default;
};

struct SdkConversationResetMessage {
  std::string new_conversation_id;
  std::optional<std::string> trigger;
  std::optional<std::string> user_message_uuid;
  std::optional<std::string> timestamp;
  std::string uuid;
  std::string session_id;

  static Result<SdkConversationResetMessage> from_json(const Json& value);
  bool operator==(const SdkConversationResetMessage&) const = default;
};

// ---- system events: the session init record ----

struct McpServerStatus {
  std::string name;
  std::string status;
  static Result<McpServerStatus> from_json(const Json& value);
  bool operator==(const McpServerStatus&) const = default;
};

struct PluginInfo {
  std::string name;
  std::string path;
  // These two may be left off the end of the array form.
  std::optional<std::string> source;
  std::optional<std::string> version;
  static Result<PluginInfo> from_json(const Json& value);
  bool operator==(const PluginInfo&) const = default;
};

struct SystemInit {
  std::optional<std::vector<std::string>> agents;
  std::string api_key_source;  // "apiKeySource"
  std::optional<std::vector<std::string>> betas;
  std::string claude_code_version;
  std::string cwd;
  std::vector<std::string> tools;
  std::vector<McpServerStatus> mcp_servers;
  std::string model;
  std::string permission_mode;  // "permissionMode", as sent
  std::vector<std::string> slash_commands;
  std::string output_style;
  std::vector<std::string> skills;
  std::vector<PluginInfo> plugins;
  std::optional<std::vector<JsonValue>> plugin_errors;
  std::optional<std::string> effort;
  std::optional<std::string> fast_mode_disabled_reason;
  std::optional<std::vector<std::string>> capabilities;
  std::string uuid;
  std::string session_id;
  static Result<SystemInit> from_json(const Json& value);
  bool operator==(const SystemInit&) const = default;
};

// ---- compaction, status, hook response ----

struct CompactMetadata {
  std::string trigger;
  std::uint64_t pre_tokens = 0;
  static Result<CompactMetadata> from_json(const Json& value);
  bool operator==(const CompactMetadata&) const = default;
};

struct CompactBoundary {
  CompactMetadata compact_metadata;
  std::string uuid;
  std::string session_id;
  static Result<CompactBoundary> from_json(const Json& value);
  bool operator==(const CompactBoundary&) const = default;
};

struct StatusUpdate {
  std::optional<std::string> status;
  std::string uuid;
  std::string session_id;
  static Result<StatusUpdate> from_json(const Json& value);
  bool operator==(const StatusUpdate&) const = default;
};

struct HookResponse {
  std::optional<std::string> hook_id;
  std::string hook_name;
  std::string hook_event;
  std::optional<std::string> output;
  std::string stdout_text;  // "stdout"
  std::string stderr_text;  // "stderr"
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> outcome;
  std::string uuid;
  std::string session_id;
  static Result<HookResponse> from_json(const Json& value);
  bool operator==(const HookResponse&) const = default;
};

// ---- API retry and model-refusal fallback ----

struct SdkApiRetryNoResponse {
  std::uint64_t waited_ms = 0;
  std::uint64_t retry_wait_ms = 0;
  static Result<SdkApiRetryNoResponse> from_json(const Json& value);
  bool operator==(const SdkApiRetryNoResponse&) const = default;
};

struct SdkApiRetryMessage {
  std::uint32_t attempt = 0;
  std::uint32_t max_retries = 0;
  std::uint64_t retry_delay_ms = 0;
  std::optional<std::int64_t> error_status;
  AssistantMessageError error = AssistantMessageError::Unknown;
  std::optional<SdkApiRetryNoResponse> no_response;
  std::string uuid;
  std::string session_id;
  static Result<SdkApiRetryMessage> from_json(const Json& value);
  bool operator==(const SdkApiRetryMessage&) const = default;
};

struct SdkModelRefusalFallbackMessage {
  std::string trigger;
  std::optional<std::string> scope;
  std::string direction;
  std::string original_model;
  std::string fallback_model;
  std::optional<std::string> request_id;
  std::optional<std::string> api_refusal_category;
  std::optional<std::string> api_refusal_explanation;
  std::optional<std::vector<std::string>> retracted_message_uuids;
  std::optional<std::string> refused_user_message_uuid;
  std::string content;
  std::string uuid;
  std::string session_id;
  static Result<SdkModelRefusalFallbackMessage> from_json(const Json& value);
  bool operator==(const SdkModelRefusalFallbackMessage&) const = default;
};

// ---- hooks, local commands, plugin installs ----

struct SdkLocalCommandOutputMessage {
  std::string content;
  std::string uuid;
  std::string session_id;
  static Result<SdkLocalCommandOutputMessage> from_json(const Json& value);
  bool operator==(const SdkLocalCommandOutputMessage&) const = default;
};

struct SdkHookStartedMessage {
  std::string hook_id;
  std::string hook_name;
  std::string hook_event;  // any text
  std::string uuid;
  std::string session_id;
  static Result<SdkHookStartedMessage> from_json(const Json& value);
  bool operator==(const SdkHookStartedMessage&) const = default;
};

struct SdkHookProgressMessage {
  std::string hook_id;
  std::string hook_name;
  std::string hook_event;
  std::string stdout_text;  // "stdout"
  std::string stderr_text;  // "stderr"
  std::string output;
  std::string uuid;
  std::string session_id;
  static Result<SdkHookProgressMessage> from_json(const Json& value);
  bool operator==(const SdkHookProgressMessage&) const = default;
};

struct SdkPluginInstallMessage {
  std::string status;
  std::optional<std::string> name;
  std::optional<std::string> error;
  std::string uuid;
  std::string session_id;
  static Result<SdkPluginInstallMessage> from_json(const Json& value);
  bool operator==(const SdkPluginInstallMessage&) const = default;
};

// ---- task events ----

struct SdkTaskUsage {
  std::uint64_t total_tokens = 0;
  std::uint64_t tool_uses = 0;
  std::uint64_t duration_ms = 0;
  static Result<SdkTaskUsage> from_json(const Json& value);
  bool operator==(const SdkTaskUsage&) const = default;
};

// Only the fields that changed; every one may be left off the end of the array form.
struct SdkTaskUpdatedPatch {
  std::optional<std::string> status;
  std::optional<std::string> description;
  std::optional<double> end_time;
  std::optional<double> total_paused_ms;
  std::optional<std::string> error;
  std::optional<bool> is_backgrounded;
  static Result<SdkTaskUpdatedPatch> from_json(const Json& value);
  bool operator==(const SdkTaskUpdatedPatch&) const = default;
};

struct SdkTaskStartedMessage {
  std::string task_id;
  std::optional<std::string> run_id;
  std::optional<std::string> tool_use_id;
  std::string description;
  std::optional<std::string> subagent_type;
  std::optional<std::string> task_type;
  std::optional<std::string> workflow_name;
  std::optional<std::string> prompt;
  std::optional<bool> skip_transcript;
  std::optional<bool> is_backgrounded;
  std::optional<std::uint32_t> spawn_depth;
  std::optional<std::string> parent_task_id;
  std::optional<bool> ambient;
  std::string uuid;
  std::string session_id;
  static Result<SdkTaskStartedMessage> from_json(const Json& value);
  bool operator==(const SdkTaskStartedMessage&) const = default;
};

struct SdkTaskProgressMessage {
  std::string task_id;
  std::optional<std::string> run_id;
  std::optional<std::string> tool_use_id;
  std::string description;
  std::optional<std::string> subagent_type;
  SdkTaskUsage usage;
  std::optional<std::string> last_tool_name;
  std::optional<std::string> summary;
  std::string uuid;
  std::string session_id;
  static Result<SdkTaskProgressMessage> from_json(const Json& value);
  bool operator==(const SdkTaskProgressMessage&) const = default;
};

struct SdkTaskUpdatedMessage {
  std::string task_id;
  std::optional<std::string> run_id;
  SdkTaskUpdatedPatch patch;
  std::string uuid;
  std::string session_id;
  static Result<SdkTaskUpdatedMessage> from_json(const Json& value);
  bool operator==(const SdkTaskUpdatedMessage&) const = default;
};

struct SdkTaskNotificationMessage {
  std::string task_id;
  std::optional<std::string> run_id;
  std::optional<std::string> tool_use_id;
  std::string status;
  std::string output_file;
  std::string summary;
  std::optional<SdkTaskUsage> usage;
  std::optional<bool> skip_transcript;
  std::optional<std::string> reason;
  std::optional<std::vector<JsonValue>> resource_links;
  std::optional<bool> ambient;
  std::string uuid;
  std::string session_id;
  static Result<SdkTaskNotificationMessage> from_json(const Json& value);
  bool operator==(const SdkTaskNotificationMessage&) const = default;
};

// ---- background tasks ----

struct SdkBackgroundTask {
  std::string task_id;
  std::optional<std::string> run_id;
  std::string task_type;
  std::optional<std::string> subagent_type;
  std::string description;
  // These two may be left off the end of the array form.
  std::optional<std::string> parent_task_id;
  std::optional<bool> ambient;
  static Result<SdkBackgroundTask> from_json(const Json& value);
  bool operator==(const SdkBackgroundTask&) const = default;
};

struct SdkBackgroundTasksChangedMessage {
  std::vector<SdkBackgroundTask> tasks;
  std::string uuid;
  std::string session_id;
  static Result<SdkBackgroundTasksChangedMessage> from_json(const Json& value);
  bool operator==(const SdkBackgroundTasksChangedMessage&) const = default;
};

// ---- memory recall and persisted files ----

struct SdkRecalledMemory {
  std::string path;
  std::string scope;
  std::optional<std::string> content;  // may be left off the end of the array form
  static Result<SdkRecalledMemory> from_json(const Json& value);
  bool operator==(const SdkRecalledMemory&) const = default;
};

struct SdkMemoryRecallMessage {
  std::string mode;
  std::vector<SdkRecalledMemory> memories;
  std::string uuid;
  std::string session_id;
  static Result<SdkMemoryRecallMessage> from_json(const Json& value);
  bool operator==(const SdkMemoryRecallMessage&) const = default;
};

struct SdkPersistedFile {
  std::string filename;
  std::string file_id;
  static Result<SdkPersistedFile> from_json(const Json& value);
  bool operator==(const SdkPersistedFile&) const = default;
};

struct SdkPersistFailedFile {
  std::string filename;
  std::string error;
  static Result<SdkPersistFailedFile> from_json(const Json& value);
  bool operator==(const SdkPersistFailedFile&) const = default;
};

struct SdkFilesPersistedEvent {
  std::vector<SdkPersistedFile> files;
  std::vector<SdkPersistFailedFile> failed;
  std::string processed_at;  // kept as text
  std::string uuid;
  std::string session_id;
  static Result<SdkFilesPersistedEvent> from_json(const Json& value);
  bool operator==(const SdkFilesPersistedEvent&) const = default;
};

// ---- session state, commands, thinking tokens, worker shutdown ----

struct SdkSessionStateChangedMessage {
  std::string state;
  std::string uuid;
  std::string session_id;
  static Result<SdkSessionStateChangedMessage> from_json(const Json& value);
  bool operator==(const SdkSessionStateChangedMessage&) const = default;
};

struct SdkSlashCommand {
  std::string name;
  std::string description;
  // These two may be left off the end of the array form.
  std::string argument_hint;  // "argumentHint"; empty when absent (null is refused)
  std::optional<std::vector<std::string>> aliases;
  static Result<SdkSlashCommand> from_json(const Json& value);
  bool operator==(const SdkSlashCommand&) const = default;
};

struct SdkCommandsChangedMessage {
  std::vector<SdkSlashCommand> commands;
  std::string uuid;
  std::string session_id;
  static Result<SdkCommandsChangedMessage> from_json(const Json& value);
  bool operator==(const SdkCommandsChangedMessage&) const = default;
};

struct SdkThinkingTokensMessage {
  std::uint64_t estimated_tokens = 0;
  std::uint64_t estimated_tokens_delta = 0;
  std::optional<std::string> user_message_uuid;
  std::string uuid;
  std::string session_id;
  static Result<SdkThinkingTokensMessage> from_json(const Json& value);
  bool operator==(const SdkThinkingTokensMessage&) const = default;
};

struct SdkWorkerShuttingDownMessage {
  std::string reason;
  std::string uuid;
  std::string session_id;
  static Result<SdkWorkerShuttingDownMessage> from_json(const Json& value);
  bool operator==(const SdkWorkerShuttingDownMessage&) const = default;
};

// ---- permission denied, elicitation complete, mirror error ----

struct SdkPermissionDeniedMessage {
  std::string tool_name;
  std::string tool_use_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> decision_reason_type;
  std::optional<std::string> decision_reason;
  std::string message;
  std::string uuid;
  std::string session_id;
  static Result<SdkPermissionDeniedMessage> from_json(const Json& value);
  bool operator==(const SdkPermissionDeniedMessage&) const = default;
};

struct SdkElicitationCompleteMessage {
  std::string mcp_server_name;
  std::string elicitation_id;
  std::string uuid;
  std::string session_id;
  static Result<SdkElicitationCompleteMessage> from_json(const Json& value);
  bool operator==(const SdkElicitationCompleteMessage&) const = default;
};

struct SdkMirrorErrorKey {
  std::string project_key;             // "projectKey"
  std::string session_id;              // "sessionId"
  std::optional<std::string> subpath;  // may be left off the end of the array form
  static Result<SdkMirrorErrorKey> from_json(const Json& value);
  bool operator==(const SdkMirrorErrorKey&) const = default;
};

struct SdkMirrorErrorMessage {
  std::string error;
  SdkMirrorErrorKey key;
  std::string uuid;
  std::string session_id;
  static Result<SdkMirrorErrorMessage> from_json(const Json& value);
  bool operator==(const SdkMirrorErrorMessage&) const = default;
};

// ---- control-request progress, refusal without fallback ----

struct SdkControlRequestProgressMessage {
  std::string request_id;
  std::string status;
  std::optional<std::uint32_t> attempt;
  std::optional<std::uint32_t> max_retries;
  std::optional<std::uint64_t> retry_delay_ms;
  std::optional<std::int64_t> error_status;
  std::string uuid;
  std::string session_id;
  static Result<SdkControlRequestProgressMessage> from_json(const Json& value);
  bool operator==(const SdkControlRequestProgressMessage&) const = default;
};

struct SdkModelRefusalNoFallbackMessage {
  std::string original_model;
  std::optional<std::string> request_id;
  std::optional<std::string> api_refusal_category;
  std::optional<std::string> api_refusal_explanation;
  std::optional<std::string> refused_user_message_uuid;
  std::string content;
  std::string uuid;
  std::string session_id;
  static Result<SdkModelRefusalNoFallbackMessage> from_json(const Json& value);
  bool operator==(const SdkModelRefusalNoFallbackMessage&) const = default;
};

// ---- notification and informational ----

struct SdkNotificationMessage {
  std::string key;
  std::string text;
  std::string priority;  // free text
  std::optional<std::string> color;
  std::optional<std::uint64_t> timeout_ms;
  std::string uuid;
  std::string session_id;
  static Result<SdkNotificationMessage> from_json(const Json& value);
  bool operator==(const SdkNotificationMessage&) const = default;
};

struct SdkInformationalMessage {
  std::string content;
  std::string level;
  std::optional<std::string> tool_use_id;
  std::optional<bool> prevent_continuation;
  std::optional<std::string> tag;
  std::string uuid;
  std::string session_id;
  static Result<SdkInformationalMessage> from_json(const Json& value);
  bool operator==(const SdkInformationalMessage&) const = default;
};

// ---- the system message union ----

// One system event, by its `subtype`; the alternatives stand in the order of the
// subtypes, so `index()` is the subtype's index.
struct SdkSystemMessage {
  using Record =
      platform::Variant<SystemInit, CompactBoundary, StatusUpdate, SdkApiRetryMessage, SdkModelRefusalFallbackMessage,
                        SdkLocalCommandOutputMessage, SdkHookStartedMessage, SdkHookProgressMessage, HookResponse,
                        SdkPluginInstallMessage, SdkTaskNotificationMessage, SdkTaskStartedMessage,
                        SdkTaskUpdatedMessage, SdkTaskProgressMessage, SdkThinkingTokensMessage,
                        SdkSessionStateChangedMessage, SdkCommandsChangedMessage, SdkNotificationMessage,
                        SdkFilesPersistedEvent, SdkMemoryRecallMessage, SdkElicitationCompleteMessage,
                        SdkPermissionDeniedMessage, SdkMirrorErrorMessage, SdkControlRequestProgressMessage,
                        SdkModelRefusalNoFallbackMessage, SdkBackgroundTasksChangedMessage,
                        SdkWorkerShuttingDownMessage, SdkInformationalMessage>;
  Record record;

  // "init" ... "informational".
  std::string_view subtype() const;
  // Reads the object (or array) of a system line: "subtype" found wherever it
  // stands (a name, or an index below 28), "type" skipped.
  static Result<SdkSystemMessage> from_json(const Json& value);
  bool operator==(const SdkSystemMessage&) const = default;
};

// The subtype names in declaration order.
inline constexpr std::size_t system_subtype_count = 28;
std::string_view system_subtype_name(std::size_t index);

// ---- the conversation message union ----

// A message of a known `type`; the alternatives stand in the order of the types.
struct KnownSdkMessage {
  using Record =
      platform::Variant<SdkAssistantMessage, SdkUserMessage, SdkResultMessage, SdkSystemMessage, SdkStreamEvent,
                        SdkToolProgressMessage, SdkAuthStatusMessage, SdkPromptSuggestionMessage, SdkRateLimitEvent,
                        SdkToolUseSummaryMessage, SdkActiveGoalMessage, SdkConversationResetMessage>;
  Record record;

  // "assistant" ... "conversation_reset".
  std::string_view type() const;
  // Reads a whole line's value: an object by its "type" (and "subtype" for
  // "result" and "system"), or an array whose first element is the type.
  static Result<KnownSdkMessage> from_json(const Json& value);
  bool operator==(const KnownSdkMessage&) const = default;
};

// A message kept as it came: of a kind no record covers, or whose record failed to
// read. `message_type` is the line's "type" when that is a string, else "unknown".
struct RawSdkMessage {
  std::string message_type;
  JsonValue value;
  bool operator==(const RawSdkMessage&) const = default;
};

struct SdkMessage {
  using Message = platform::Variant<KnownSdkMessage, RawSdkMessage>;
  Message message;

  const KnownSdkMessage* known() const { return std::get_if<KnownSdkMessage>(&message); }
  const RawSdkMessage* raw() const { return std::get_if<RawSdkMessage>(&message); }
  // The record of a known message of type T, or null.
  template <class T>
  const T* as() const {
    const KnownSdkMessage* k = known();
    return k == nullptr ? nullptr : std::get_if<T>(&k->record);
  }
  // The message's type text: the known kind's, or the raw message's.
  std::string_view type() const;

  // Never fails: what does not read as a known message is kept raw.
  static SdkMessage from_wire_value(Json&& value);
  bool operator==(const SdkMessage&) const = default;
};

// The message type of a raw message made of `value`: its "type" when that is a
// string, "unknown" otherwise (also for anything but an object).
std::string raw_message_type(const Json& value);

}  // namespace claude_agent_sdk::protocol::messages
