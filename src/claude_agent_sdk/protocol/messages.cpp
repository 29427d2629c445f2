// The conversation records (user, assistant, result, usage, rate limit, stream,
// progress, status, goal and reset messages) and the dispatch of a conversation
// line by its `type`.
#include "claude_agent_sdk/protocol/messages.h"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <string>
#include <utility>

#include "claude_agent_sdk/protocol/reading.h"
#include "platform/json_text.h"
#include "platform/record_table.h"

namespace claude_agent_sdk::protocol::messages::conversation_detail {

// Turns JSON conversation lines into typed records and some records back into JSON. Each record
// has a constexpr member table that drives both its reading and its writing.
// SdkMessage::from_wire_value tries KnownSdkMessage::from_json, which looks up `type` in a name
// list and calls the reader at the same index; results go through a second choice by `subtype`.
// Failures travel up as error values, and a line no reader accepts is kept raw. The name lists run
// parallel to enums, to the record union and to the reader array, so their orders must change
// together.
constexpr std::array<std::string_view, 13> assistant_error_names = {
    "authentication_failed", "oauth_org_not_allowed",  "billing_error", "rate_limit",        "overloaded",
    "invalid_request",       "model_not_found",        "server_error",  "max_output_tokens", "account_on_hold",
    "verification_required", "cloud_credential_error", "unknown"};

// Indexed by UserMessagePriority in to_string and matched by read_priority, so the position is the
// enumerator's value: 0 is "now", 1 is "next", 2 is "later".
constexpr std::array<std::string_view, 3> priority_names = {"now", "next", "later"};

// The nineteen listed reasons; Other, the twentieth, has no name of its own.
constexpr std::array<std::string_view, 19> terminal_reason_names = {"blocking_limit",
                                                                    "rapid_refill_breaker",
                                                                    "prompt_too_long",
                                                                    "image_error",
                                                                    "model_error",
                                                                    "api_error",
                                                                    "malformed_tool_use_exhausted",
                                                                    "aborted_streaming",
                                                                    "aborted_tools",
                                                                    "stop_hook_prevented",
                                                                    "hook_stopped",
                                                                    "tool_deferred",
                                                                    "max_turns",
                                                                    "background_requested",
                                                                    "completed",
                                                                    "budget_exhausted",
                                                                    "structured_output_retry_exhausted",
                                                                    "tool_deferred_unavailable",
                                                                    "turn_setup_failed"};

// Position 0 has to stay "success": read_result_message casts the matched index to ResultSubtype
// and compares it with Success to choose the body type.
constexpr std::array<std::string_view, 5> result_subtype_names = {"success", "error_during_execution",
                                                                  "error_max_turns", "error_max_budget_usd",
                                                                  "error_max_structured_output_retries"};

// Parallel to known_kind_readers and to the alternatives of KnownSdkMessage::Record. For example
// "rate_limit_event" is at 8, as are its reader and SdkRateLimitEvent.
constexpr std::array<std::string_view, 12> message_type_names = {"assistant",        "user",
                                                                 "result",           "system",
                                                                 "stream_event",     "tool_progress",
                                                                 "auth_status",      "prompt_suggestion",
                                                                 "rate_limit_event", "tool_use_summary",
                                                                 "active_goal",      "conversation_reset"};

// Uses the shared enum rules unchanged. Unlike the terminal reason and the assistant error, a
// priority has no catch-all enumerator to name as `other`.
Result<UserMessagePriority> read_priority(const Json& v) {
  return reading::enumeration<UserMessagePriority>(v, priority_names, reading::body_enum_rules);
}

// Reads one of the nineteen listed names. The fallback is Other, whose value 19 lies just past the
// last list index, 18. Since the result is a bare enum, it cannot carry the text of an unlisted
// reason.
Result<TerminalReason> read_terminal_reason(const Json& v) {
  // A copy, so that setting `other` does not touch the rules the other enum readers share.
  rec::VariantRules rules = reading::body_enum_rules;
  rules.other = static_cast<std::size_t>(TerminalReason::Other);
  return reading::enumeration<TerminalReason>(v, terminal_reason_names, rules);
}

}  // namespace claude_agent_sdk::protocol::messages::conversation_detail

namespace claude_agent_sdk::protocol::messages {
namespace {

namespace cd = conversation_detail;

// A named constant, because rec::constant takes it as a template argument and a string literal
// cannot be one.
constexpr std::string_view user_type = "user";

// Serves three paths: from_json, the dispatch by `type`, and the two writers, to_json and
// append_compact. A key changed here therefore changes what is accepted and what is sent. It is
// the only table here with an entry for `type`, since a user message is also read and written on
// its own, outside the dispatch that takes that key away.
constexpr rec::Member user_message_members[] = {
    // The `type` key of the user message where it is still in the object: "user".
    rec::constant<user_type, reading::body_enum_rules>("type", rec::Presence::Default),
    rec::required<&SdkUserMessage::message>("message"),
    rec::optional<&SdkUserMessage::parent_tool_use_id>("parent_tool_use_id").always(),
    rec::optional<&SdkUserMessage::is_synthetic>("isSynthetic").also("is_synthetic"),
    rec::optional<&SdkUserMessage::tool_use_result>("tool_use_result"),
    rec::optional<&SdkUserMessage::uuid>("uuid"),
    rec::required<&SdkUserMessage::session_id>("session_id"),
    rec::defaulted<&SdkUserMessage::is_replay>("isReplay").also("is_replay"),
    rec::defaulted<&SdkUserMessage::client_composed>("client_composed"),
    rec::defaulted<&SdkUserMessage::agent_id>("agent_id"),
    rec::defaulted<&SdkUserMessage::priority, &cd::read_priority>("priority"),
    rec::defaulted<&SdkUserMessage::should_query>("shouldQuery"),
};
// The string is the record's name and the array its members. Both are constexpr at namespace
// scope, which lets the table itself be a template argument of read_known_kind.
constexpr rec::Table<SdkUserMessage> user_message_table{{"SdkUserMessage"}, user_message_members};

// Only the message, uuid and session_id are required, so a line without any of the turn, subagent
// or usage details still reads. `error` has a reader of its own because it is an enum with a
// catch-all value.
constexpr rec::Member assistant_message_members[] = {
    rec::required<&SdkAssistantMessage::message>("message"),
    rec::optional<&SdkAssistantMessage::parent_tool_use_id>("parent_tool_use_id"),
    rec::optional<&SdkAssistantMessage::error, &read_assistant_message_error>("error"),
    rec::optional<&SdkAssistantMessage::user_message_uuid>("user_message_uuid"),
    rec::optional<&SdkAssistantMessage::user_message_uuids>("user_message_uuids"),
    rec::optional<&SdkAssistantMessage::resume_reason>("resume_reason"),
    rec::optional<&SdkAssistantMessage::aborted>("aborted"),
    rec::optional<&SdkAssistantMessage::timestamp>("timestamp"),
    rec::optional<&SdkAssistantMessage::context_usage>("context_usage"),
    rec::optional<&SdkAssistantMessage::usage_report>("usage_report"),
    rec::optional<&SdkAssistantMessage::agent_id>("agent_id"),
    rec::optional<&SdkAssistantMessage::subagent_type>("subagent_type"),
    rec::optional<&SdkAssistantMessage::task_description>("task_description"),
    rec::required<&SdkAssistantMessage::uuid>("uuid"),
    rec::required<&SdkAssistantMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkAssistantMessage> assistant_message_table{{"SdkAssistantMessage"}, assistant_message_members};

// Shared by Usage::from_json, Usage::to_json and both result records, which nest this table under
// "usage". A key made required here becomes required in every result line too.
constexpr rec::Member usage_members[] = {
    rec::required<&Usage::input_tokens>("input_tokens"),
    rec::required<&Usage::output_tokens>("output_tokens"),
    rec::optional<&Usage::cache_read_input_tokens>("cache_read_input_tokens").always(),
    rec::optional<&Usage::cache_creation_input_tokens>("cache_creation_input_tokens").always(),
};
constexpr rec::Table<Usage> usage_table{{"Usage"}, usage_members};

// The keys are camelCase here, while the same counts in the Usage table are snake_case:
// "inputTokens" against "input_tokens". The two tables cannot stand in for each other. The seven
// keys up to contextWindow are required, the five after it may be absent.
constexpr rec::Member model_usage_members[] = {
    rec::required<&ModelUsage::input_tokens>("inputTokens"),
    rec::required<&ModelUsage::output_tokens>("outputTokens"),
    rec::required<&ModelUsage::cache_read_input_tokens>("cacheReadInputTokens"),
    rec::required<&ModelUsage::cache_creation_input_tokens>("cacheCreationInputTokens"),
    rec::required<&ModelUsage::web_search_requests>("webSearchRequests"),
    rec::required<&ModelUsage::cost_usd>("costUSD"),
    rec::required<&ModelUsage::context_window>("contextWindow"),
    rec::defaulted<&ModelUsage::max_output_tokens>("maxOutputTokens"),
    rec::defaulted<&ModelUsage::thinking_tokens>("thinkingTokens"),
    rec::defaulted<&ModelUsage::canonical_model>("canonicalModel"),
    rec::defaulted<&ModelUsage::provider>("provider"),
    rec::defaulted<&ModelUsage::cost_basis>("costBasis"),
};
constexpr rec::Table<ModelUsage> model_usage_table{{"ModelUsage"}, model_usage_members};

// All three keys are required, so one incomplete entry in a result's "permission_denials" fails
// that nested read.
constexpr rec::Member permission_denial_members[] = {
    rec::required<&PermissionDenial::tool_name>("tool_name"),
    rec::required<&PermissionDenial::tool_use_id>("tool_use_id"),
    rec::required<&PermissionDenial::tool_input>("tool_input"),
};
constexpr rec::Table<PermissionDenial> permission_denial_table{{"PermissionDenial"}, permission_denial_members};

// The seven turn fields, read and written flat among the result record's own keys.
constexpr std::array<rec::Member, 7> result_turn_members = {
    rec::optional<&ResultTurnFields::user_message_uuid>("user_message_uuid"),
    rec::optional<&ResultTurnFields::user_message_uuids>("user_message_uuids"),
    rec::optional<&ResultTurnFields::resume_reason>("resume_reason"),
    rec::optional<&ResultTurnFields::queued_turn_count>("queued_turn_count"),
    rec::optional<&ResultTurnFields::result_index>("result_index"),
    rec::optional<&ResultTurnFields::fast_mode_disabled_reason>("fast_mode_disabled_reason"),
    rec::optional<&ResultTurnFields::startup_failure_reason>("startup_failure_reason"),
};

// Joins the record's fourteen own members with the seven turn members, giving 21 keys at one level
// of the JSON. rec::within redirects the turn members into the `turn` field, so the C++ nesting
// does not show on the wire. `is_error` is read as its own field and is not compared with the
// subtype here.
constexpr auto result_success_members = rec::join(
    std::to_array<rec::Member>({
        rec::required<&ResultSuccess::duration_ms>("duration_ms"),
        rec::required<&ResultSuccess::duration_api_ms>("duration_api_ms"),
        rec::required<&ResultSuccess::is_error>("is_error"),
        rec::optional<&ResultSuccess::api_error_status>("api_error_status"),
        rec::required<&ResultSuccess::num_turns>("num_turns"),
        rec::required<&ResultSuccess::result>("result"),
        rec::required<&ResultSuccess::total_cost_usd>("total_cost_usd"),
        rec::required<&ResultSuccess::usage, rec::Nested<usage_table>{}>("usage"),
        rec::required<&ResultSuccess::model_usage, rec::Nested<model_usage_table>{}>("modelUsage"),
        rec::required<&ResultSuccess::permission_denials, rec::Nested<permission_denial_table>{}>("permission_denials"),
        rec::optional<&ResultSuccess::structured_output>("structured_output"),
        rec::optional<&ResultSuccess::terminal_reason, &cd::read_terminal_reason>("terminal_reason"),
        rec::required<&ResultSuccess::uuid>("uuid"),
        rec::required<&ResultSuccess::session_id>("session_id"),
    }),
    rec::within<&ResultSuccess::turn>(result_turn_members));
// Switches the positional form off for the result body, unlike the tables that pass a name only.
// Designated initializers are needed to reach that setting.
constexpr rec::Table<ResultSuccess> result_success_table{{.name = "ResultSuccess", .positional = false},
                                                         result_success_members};

// Differs from the success record in having `errors` and in lacking `result`, `api_error_status`
// and `structured_output`. That leaves twelve own members, or 19 keys with the turn members. A key
// common to both outcomes has to be added to both lists, or to result_turn_members if it belongs
// to the turn.
constexpr auto result_error_members = rec::join(
    std::to_array<rec::Member>({
        rec::required<&ResultError::duration_ms>("duration_ms"),
        rec::required<&ResultError::duration_api_ms>("duration_api_ms"),
        rec::required<&ResultError::is_error>("is_error"),
        rec::required<&ResultError::num_turns>("num_turns"),
        rec::required<&ResultError::total_cost_usd>("total_cost_usd"),
        rec::required<&ResultError::usage, rec::Nested<usage_table>{}>("usage"),
        rec::required<&ResultError::model_usage, rec::Nested<model_usage_table>{}>("modelUsage"),
        rec::required<&ResultError::permission_denials, rec::Nested<permission_denial_table>{}>("permission_denials"),
        rec::required<&ResultError::errors>("errors"),
        rec::optional<&ResultError::terminal_reason, &cd::read_terminal_reason>("terminal_reason"),
        rec::required<&ResultError::uuid>("uuid"),
        rec::required<&ResultError::session_id>("session_id"),
    }),
    rec::within<&ResultError::turn>(result_turn_members));
constexpr rec::Table<ResultError> result_error_table{{.name = "ResultError", .positional = false},
                                                     result_error_members};

// `status` alone is required; everything else is defaulted, so {"status": "x"} is a complete
// object for this table. The keys are camelCase although the event around it uses snake_case.
constexpr rec::Member rate_limit_info_members[] = {
    rec::required<&SdkRateLimitInfo::status>("status"),
    rec::defaulted<&SdkRateLimitInfo::resets_at>("resetsAt"),
    rec::defaulted<&SdkRateLimitInfo::rate_limit_type>("rateLimitType"),
    rec::defaulted<&SdkRateLimitInfo::utilization>("utilization"),
    rec::defaulted<&SdkRateLimitInfo::overage_status>("overageStatus"),
    rec::defaulted<&SdkRateLimitInfo::overage_resets_at>("overageResetsAt"),
    rec::defaulted<&SdkRateLimitInfo::overage_disabled_reason>("overageDisabledReason"),
    rec::defaulted<&SdkRateLimitInfo::is_using_overage>("isUsingOverage"),
    rec::defaulted<&SdkRateLimitInfo::overage_in_use>("overageInUse"),
    rec::defaulted<&SdkRateLimitInfo::overage_enabled>("overageEnabled"),
    rec::defaulted<&SdkRateLimitInfo::surpassed_threshold>("surpassedThreshold"),
    rec::defaulted<&SdkRateLimitInfo::limit_scope>("limitScope"),
    rec::defaulted<&SdkRateLimitInfo::error_code>("errorCode"),
    rec::defaulted<&SdkRateLimitInfo::can_user_purchase_credits>("canUserPurchaseCredits"),
    rec::defaulted<&SdkRateLimitInfo::has_chargeable_saved_payment_method>("hasChargeableSavedPaymentMethod"),
};
constexpr rec::Table<SdkRateLimitInfo> rate_limit_info_table{{"SdkRateLimitInfo"}, rate_limit_info_members};

// Nests the table above under "rate_limit_info", so the same member list serves this event and
// SdkRateLimitInfo::from_json.
constexpr rec::Member rate_limit_event_members[] = {
    rec::required<&SdkRateLimitEvent::rate_limit_info, rec::Nested<rate_limit_info_table>{}>("rate_limit_info"),
    rec::required<&SdkRateLimitEvent::uuid>("uuid"),
    rec::required<&SdkRateLimitEvent::session_id>("session_id"),
};
constexpr rec::Table<SdkRateLimitEvent> rate_limit_event_table{{"SdkRateLimitEvent"}, rate_limit_event_members};

// `event` is required but has no nested table or reader named for it, so this table says nothing
// about the keys inside it.
constexpr rec::Member stream_event_members[] = {
    rec::required<&SdkStreamEvent::event>("event"),
    rec::optional<&SdkStreamEvent::parent_tool_use_id>("parent_tool_use_id"),
    rec::required<&SdkStreamEvent::uuid>("uuid"),
    rec::required<&SdkStreamEvent::session_id>("session_id"),
};
constexpr rec::Table<SdkStreamEvent> stream_event_table{{"SdkStreamEvent"}, stream_event_members};

// The tool's id, its name and the elapsed time are required along with uuid and session_id.
// Heartbeat and subagent details are optional, so a plain progress line reads without them.
constexpr rec::Member tool_progress_message_members[] = {
    rec::required<&SdkToolProgressMessage::tool_use_id>("tool_use_id"),
    rec::required<&SdkToolProgressMessage::tool_name>("tool_name"),
    rec::optional<&SdkToolProgressMessage::parent_tool_use_id>("parent_tool_use_id"),
    rec::required<&SdkToolProgressMessage::elapsed_time_seconds>("elapsed_time_seconds"),
    rec::optional<&SdkToolProgressMessage::heartbeat>("heartbeat"),
    rec::optional<&SdkToolProgressMessage::subagent_type>("subagent_type"),
    rec::optional<&SdkToolProgressMessage::subagent_retry>("subagent_retry"),
    rec::required<&SdkToolProgressMessage::uuid>("uuid"),
    rec::required<&SdkToolProgressMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkToolProgressMessage> tool_progress_message_table{{"SdkToolProgressMessage"},
                                                                         tool_progress_message_members};

// All four keys are required, including the list of tool use ids that the summary covers.
constexpr rec::Member tool_use_summary_message_members[] = {
    rec::required<&SdkToolUseSummaryMessage::summary>("summary"),
    rec::required<&SdkToolUseSummaryMessage::preceding_tool_use_ids>("preceding_tool_use_ids"),
    rec::required<&SdkToolUseSummaryMessage::uuid>("uuid"),
    rec::required<&SdkToolUseSummaryMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkToolUseSummaryMessage> tool_use_summary_message_table{{"SdkToolUseSummaryMessage"},
                                                                              tool_use_summary_message_members};

// "isAuthenticating" is camelCase among snake_case keys. The spelling is the wire's, so it must
// not be evened out to match the field name.
constexpr rec::Member auth_status_message_members[] = {
    rec::required<&SdkAuthStatusMessage::is_authenticating>("isAuthenticating"),
    rec::required<&SdkAuthStatusMessage::output>("output"),
    rec::optional<&SdkAuthStatusMessage::error>("error"),
    rec::required<&SdkAuthStatusMessage::uuid>("uuid"),
    rec::required<&SdkAuthStatusMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkAuthStatusMessage> auth_status_message_table{{"SdkAuthStatusMessage"},
                                                                     auth_status_message_members};

constexpr rec::Member prompt_suggestion_message_members[] = {
    rec::required<&SdkPromptSuggestionMessage::suggestion>("suggestion"),
    rec::required<&SdkPromptSuggestionMessage::uuid>("uuid"),
    rec::required<&SdkPromptSuggestionMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkPromptSuggestionMessage> prompt_suggestion_message_table{{"SdkPromptSuggestionMessage"},
                                                                                 prompt_suggestion_message_members};

// `last_reason` is the only key that may be absent; the other four are required whenever a goal is
// present.
constexpr rec::Member active_goal_members[] = {
    rec::required<&SdkActiveGoal::condition>("condition"),
    rec::required<&SdkActiveGoal::iterations>("iterations"),
    rec::required<&SdkActiveGoal::set_at>("set_at"),
    rec::required<&SdkActiveGoal::tokens_at_start>("tokens_at_start"),
    rec::defaulted<&SdkActiveGoal::last_reason>("last_reason"),
};
constexpr rec::Table<SdkActiveGoal> active_goal_table{{"SdkActiveGoal"}, active_goal_members};

// The goal is optional while uuid and session_id are not, so a line without a goal is still a
// valid message. When `value` holds a goal, the required keys of active_goal_table apply to it.
constexpr rec::Member active_goal_message_members[] = {
    rec::optional<&SdkActiveGoalMessage::value, rec::Nested<active_goal_table>{}>("value"),
    rec::required<&SdkActiveGoalMessage::uuid>("uuid"),
    rec::required<&SdkActiveGoalMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkActiveGoalMessage> active_goal_message_table{{"SdkActiveGoalMessage"},
                                                                     active_goal_message_members};

// Both new_conversation_id and session_id are required, and they are separate fields: neither is
// filled from the other.
constexpr rec::Member conversation_reset_message_members[] = {
    rec::required<&SdkConversationResetMessage::new_conversation_id>("new_conversation_id"),
    rec::optional<&SdkConversationResetMessage::trigger>("trigger"),
    rec::optional<&SdkConversationResetMessage::user_message_uuid>("user_message_uuid"),
    rec::optional<&SdkConversationResetMessage::timestamp>("timestamp"),
    rec::required<&SdkConversationResetMessage::uuid>("uuid"),
    rec::required<&SdkConversationResetMessage::session_id>("session_id"),
};
constexpr rec::Table<SdkConversationResetMessage> conversation_reset_message_table{{"SdkConversationResetMessage"},
                                                                                   conversation_reset_message_members};

}  // namespace

// Indexes without a bounds check, so the enumerators must stay in the order of the name list and a
// cast from an unchecked number must not be passed. The view refers to static text and does not
// expire.
std::string_view to_string(AssistantMessageError error) {
  return cd::assistant_error_names[static_cast<std::size_t>(error)];
}

// Names Unknown as the rules' `other` value. Unlike TerminalReason::Other, it has a place in the
// list, "unknown" at index 12, which is why to_string needs no special case for it.
Result<AssistantMessageError> read_assistant_message_error(const Json& value) {
  rec::VariantRules rules = reading::body_enum_rules;
  rules.other = static_cast<std::size_t>(AssistantMessageError::Unknown);
  return reading::enumeration<AssistantMessageError>(value, cd::assistant_error_names, rules);
}

// Depends on the enumerators keeping the list's order; the index is not checked.
std::string_view to_string(UserMessagePriority priority) {
  return cd::priority_names[static_cast<std::size_t>(priority)];
}

// Other must be handled before the lookup: its value 19 would index past the end of a 19-entry
// array. The word "other" is made up here and is not one of the listed wire names.
std::string_view to_string(TerminalReason reason) {
  if (reason == TerminalReason::Other) return "other";
  return cd::terminal_reason_names[static_cast<std::size_t>(reason)];
}

// Covers all five subtypes, so the four kinds of error that share the ResultError body can still
// be told apart by name.
std::string_view to_string(ResultSubtype subtype) {
  return cd::result_subtype_names[static_cast<std::size_t>(subtype)];
}

// ---- user message ----

SdkUserMessage SdkUserMessage::text(std::string prompt) {
  // Only `message` is set below. The session id, uuid, priority and the rest keep the values a
  // fresh SdkUserMessage has, so a caller that needs them must set them afterwards.
  SdkUserMessage m;
  Json message = Json::object();
  message["role"] = "user";
  // The prompt becomes a plain JSON string, not an array of content blocks. It is moved, so
  // `prompt` must not be used after this line. For "hi" the message is {"role": "user", "content":
  // "hi"}.
  message["content"] = std::move(prompt);
  m.message = JsonValue(std::move(message));
  return m;
}

// Passes no rec::Rest, so no key counts as already taken. A `type` key is still in the object and
// is met by the table's constant entry.
Result<SdkUserMessage> SdkUserMessage::from_json(const Json& value) { return rec::read(value, user_message_table); }

Json SdkUserMessage::to_json() const { return rec::to_json(user_message_table, *this); }

// Appends to `out` and leaves clearing it to the caller, so several pieces can be gathered in one
// buffer. It uses the same table as to_json, which keeps the two outputs on the same set of
// members.
void SdkUserMessage::append_compact(std::string& out) const { rec::write_text(out, user_message_table, *this); }

// ---- the other records ----

#define CLAUDE_MESSAGE_RECORD_READER(T, TABLE) \
  Result<T> T::from_json(const Json& value) { return rec::read(value, TABLE); }
// Each line defines T::from_json over the whole value, with no keys marked as taken. The success
// and error bodies are not in the list because choosing between them needs the subtype first;
// read_result_message does that.
CLAUDE_MESSAGE_RECORD_READER(SdkAssistantMessage, assistant_message_table)
CLAUDE_MESSAGE_RECORD_READER(Usage, usage_table)
CLAUDE_MESSAGE_RECORD_READER(ModelUsage, model_usage_table)
CLAUDE_MESSAGE_RECORD_READER(PermissionDenial, permission_denial_table)
CLAUDE_MESSAGE_RECORD_READER(SdkRateLimitInfo, rate_limit_info_table)
CLAUDE_MESSAGE_RECORD_READER(SdkRateLimitEvent, rate_limit_event_table)
CLAUDE_MESSAGE_RECORD_READER(SdkStreamEvent, stream_event_table)
CLAUDE_MESSAGE_RECORD_READER(SdkToolProgressMessage, tool_progress_message_table)
CLAUDE_MESSAGE_RECORD_READER(SdkToolUseSummaryMessage, tool_use_summary_message_table)
CLAUDE_MESSAGE_RECORD_READER(SdkAuthStatusMessage, auth_status_message_table)
CLAUDE_MESSAGE_RECORD_READER(SdkPromptSuggestionMessage, prompt_suggestion_message_table)
CLAUDE_MESSAGE_RECORD_READER(SdkActiveGoal, active_goal_table)
CLAUDE_MESSAGE_RECORD_READER(SdkActiveGoalMessage, active_goal_message_table)
CLAUDE_MESSAGE_RECORD_READER(SdkConversationResetMessage, conversation_reset_message_table)
#undef CLAUDE_MESSAGE_RECORD_READER

Json Usage::to_json() const { return rec::to_json(usage_table, *this); }
// Writes through the table it is read with, so the output has the camelCase keys, such as
// "resetsAt".
Json SdkRateLimitInfo::to_json() const { return rec::to_json(rate_limit_info_table, *this); }

// ---- the result message ----

namespace {

// Keys the result's body reader is told are already dealt with. Neither body table has a member
// for them.
constexpr std::array<std::string_view, 2> result_taken_keys = {"type", "subtype"};

// `offset`: where "subtype" stands in the array form (after "type" in a line).
Result<SdkResultMessage> read_result_message(const Json& value, std::size_t offset) {
  // Fetches the subtype before any body key, since it decides which table applies. The Result has
  // to be checked before it is dereferenced; `**tag` below unwraps first the Result and then what
  // it holds.
  auto tag = rec::tag(value, "subtype", "SdkResultMessage", offset);
  if (!tag) return std::unexpected(std::move(tag.error()));
  // Accepts the subtype by name or by index, unlike the message type. "error_max_turns" and 2 both
  // lead to index 2.
  auto index = rec::variant_identifier(**tag, cd::result_subtype_names, {.indices = true});
  if (!index) return std::unexpected(std::move(index.error()));
  // The body starts one place after the subtype. Read on its own, the offset is 0 and the rest
  // starts at 1; read as a line with `type` in front, the offset is 1 and the rest starts at 2.
  const rec::Rest rest{result_taken_keys, offset + 1};
  SdkResultMessage out;
  // The cast is valid because the index came from matching result_subtype_names, whose order is
  // that of the enum.
  out.subtype = static_cast<ResultSubtype>(*index);
  // One subtype leads to the success body and the remaining four share the error body. `subtype`
  // and `body` must agree, and setting both here keeps them so.
  if (out.subtype == ResultSubtype::Success) {
    auto r = rec::read(value, result_success_table, rest);
    if (!r) return std::unexpected(std::move(r.error()));
    out.body = std::move(*r);
  } else {
    // The error body does not record which of the four kinds it was; only out.subtype does.
    auto r = rec::read(value, result_error_table, rest);
    if (!r) return std::unexpected(std::move(r.error()));
    out.body = std::move(*r);
  }
  return out;
}

}  // namespace

// Offset 0: here the subtype is the first element, with no `type` before it. The dispatch below
// calls the same function with 1.
Result<SdkResultMessage> SdkResultMessage::from_json(const Json& value) { return read_result_message(value, 0); }

// ---- dispatch of a conversation line ----

Result<SdkSystemMessage> read_system_message(const Json& value, std::size_t offset);

namespace {

using KnownRecord = KnownSdkMessage::Record;
using KindReader = Result<KnownRecord> (*)(const Json&, const rec::Rest&);

// Gives every plain record a reader with the one signature KindReader needs, so that they fit in a
// single array. The table is a reference template argument, which ties each record type to its
// table at compile time: a table for another T does not compile.
template <class T, const rec::Table<T>& Table>
Result<KnownRecord> read_known_kind(const Json& value, const rec::Rest& rest) {
  auto r = rec::read(value, Table, rest);
  if (!r) return std::unexpected(std::move(r.error()));
  // Names the alternative by type, so the record lands at T's position in the union whatever that
  // position is. KnownSdkMessage::type() later reads that position back.
  return KnownRecord(std::in_place_type<T>, std::move(*r));
}

// Ignores the given rest, which accounts for `type` only. A result must also skip its subtype, so
// read_result_message builds its own rest from offset 1.
Result<KnownRecord> read_known_result(const Json& value, const rec::Rest&) {
  auto r = read_result_message(value, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  return KnownRecord(std::in_place_type<SdkResultMessage>, std::move(*r));
}

// Like the result reader, passes offset 1 because the line's `type` comes first, and leaves the
// choice among system records to read_system_message.
Result<KnownRecord> read_known_system(const Json& value, const rec::Rest&) {
  auto r = read_system_message(value, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  return KnownRecord(std::in_place_type<SdkSystemMessage>, std::move(*r));
}

// Called by the index that matched in message_type_names, so the entry order is a contract. With
// two entries swapped the code would still compile, but a line would be read with the wrong table.
// The fixed size 12 rejects an extra entry, while a dropped one would leave a null pointer at the
// end.
constexpr std::array<KindReader, 12> known_kind_readers = {
    &read_known_kind<SdkAssistantMessage, assistant_message_table>,
    &read_known_kind<SdkUserMessage, user_message_table>,
    &read_known_result,
    &read_known_system,
    &read_known_kind<SdkStreamEvent, stream_event_table>,
    &read_known_kind<SdkToolProgressMessage, tool_progress_message_table>,
    &read_known_kind<SdkAuthStatusMessage, auth_status_message_table>,
    &read_known_kind<SdkPromptSuggestionMessage, prompt_suggestion_message_table>,
    &read_known_kind<SdkRateLimitEvent, rate_limit_event_table>,
    &read_known_kind<SdkToolUseSummaryMessage, tool_use_summary_message_table>,
    &read_known_kind<SdkActiveGoalMessage, active_goal_message_table>,
    &read_known_kind<SdkConversationResetMessage, conversation_reset_message_table>,
};

// Only `type` has been consumed when a kind reader runs, and the rest therefore starts at position
// 1.
constexpr std::array<std::string_view, 1> message_taken_keys = {"type"};

}  // namespace

// Derives the name from the alternative held and stores no string. A record at position 3,
// SdkSystemMessage, gives "system"; the system record's own subtype plays no part.
std::string_view KnownSdkMessage::type() const { return cd::message_type_names[record.index()]; }

Result<KnownSdkMessage> KnownSdkMessage::from_json(const Json& value) {
  auto tag = rec::tag(value, "type", "KnownSdkMessage");
  // A value without a usable `type` ends here with an error, which from_wire_value turns into a
  // raw message.
  if (!tag) return std::unexpected(std::move(tag.error()));
  // The type is a name only; the index form of tags is not taken here.
  auto index = rec::variant_identifier(**tag, cd::message_type_names);
  // A type outside the twelve names stops here, before the reader array is indexed. This check is
  // what keeps *index within its bounds.
  if (!index) return std::unexpected(std::move(index.error()));
  // Hands over the whole value, not a copy with `type` removed; the rest tells the reader which
  // key and position to pass over.
  auto r = known_kind_readers[*index](value, rec::Rest{message_taken_keys, 1});
  if (!r) return std::unexpected(std::move(r.error()));
  return KnownSdkMessage{std::move(*r)};
}

// Finds a label for a line that could not be read as a known message, and must therefore cope with
// any JSON. {"type": "x"} gives "x"; {"type": 5}, an object without the key, an array and null all
// give "unknown".
std::string raw_message_type(const Json& value) {
  if (value.is_object()) {
    // get_ref throws on a type mismatch, so the is_object test has to come first.
    const auto& members = value.get_ref<const Json::object_t&>();
    for (const auto& [key, member] : members) {
      // Returns a copy of the string, so the result stays valid after the caller moves the JSON
      // away. The first `type` key settles the answer, even when its value is not a string.
      if (key == "type") return member.is_string() ? member.get_ref<const Json::string_t&>() : "unknown";
    }
  }
  return "unknown";
}

// For a known message the view refers to static text; for a raw one it points into this object's
// message_type and lasts only as long as that string is unchanged. A raw message can also report a
// known name: an "assistant" line without its uuid stays raw but still says "assistant". Test
// known(), not the name, before relying on the typed record.
std::string_view SdkMessage::type() const {
  if (const auto* k = known()) return k->type();
  return std::get<RawSdkMessage>(message).message_type;
}

// Cannot report failure: the reader's error is dropped and the line is kept whole as a raw
// message, so a new or malformed kind does not stop the stream.
SdkMessage SdkMessage::from_wire_value(Json&& value) {
  // Reads through a const reference, so `value` is still intact for the raw path if this fails.
  auto known = KnownSdkMessage::from_json(value);
  if (known) return SdkMessage{std::move(*known)};
  // Has to run before the move on the next line, since it looks into `value`.
  std::string type = raw_message_type(value);
  return SdkMessage{RawSdkMessage{std::move(type), JsonValue(std::move(value))}};
}

}  // namespace claude_agent_sdk::protocol::messages
