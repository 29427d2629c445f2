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
#include "platform/record.h"

namespace claude_agent_sdk::protocol::messages::conversation_detail {

constexpr std::array<std::string_view, 13> assistant_error_names = {
    "authentication_failed", "oauth_org_not_allowed", "billing_error", "rate_limit", "overloaded",
    "invalid_request", "model_not_found", "server_error", "max_output_tokens", "account_on_hold",
    "verification_required", "cloud_credential_error", "unknown"};

constexpr std::array<std::string_view, 3> priority_names = {"now", "next", "later"};

// The nineteen listed reasons; Other, the twentieth, has no name of its own.
constexpr std::array<std::string_view, 19> terminal_reason_names = {
    "blocking_limit", "rapid_refill_breaker", "prompt_too_long", "image_error", "model_error",
    "api_error", "malformed_tool_use_exhausted", "aborted_streaming", "aborted_tools",
    "stop_hook_prevented", "hook_stopped", "tool_deferred", "max_turns", "background_requested",
    "completed", "budget_exhausted", "structured_output_retry_exhausted", "tool_deferred_unavailable",
    "turn_setup_failed"};

constexpr std::array<std::string_view, 5> result_subtype_names = {
    "success", "error_during_execution", "error_max_turns", "error_max_budget_usd",
    "error_max_structured_output_retries"};

constexpr std::array<std::string_view, 12> message_type_names = {
    "assistant",   "user",          "result",           "system",           "stream_event",
    "tool_progress", "auth_status", "prompt_suggestion", "rate_limit_event", "tool_use_summary",
    "active_goal", "conversation_reset"};

Result<UserMessagePriority> read_priority(const Json& v) {
  return reading::enumeration<UserMessagePriority>(v, priority_names, reading::body_enum_rules);
}

Result<TerminalReason> read_terminal_reason(const Json& v) {
  rec::VariantRules rules = reading::body_enum_rules;
  rules.other = static_cast<std::size_t>(TerminalReason::Other);
  return reading::enumeration<TerminalReason>(v, terminal_reason_names, rules);
}

// The `type` key of the user message where it is still in the object: "user".
rec::Field user_type_field() {
  return {"type", rec::Presence::Default, [](const Json& v) -> Result<void> {
            constexpr std::array<std::string_view, 1> user = {"user"};
            auto r = rec::variant(v, user, reading::body_enum_rules);
            if (!r) return std::unexpected(std::move(r.error()));
            return {};
          }};
}

Result<std::map<std::string, ModelUsage>> read_model_usage_map(const Json& v) {
  auto object = rec::map(v);
  if (!object) return std::unexpected(std::move(object.error()));
  std::map<std::string, ModelUsage> out;
  for (const auto& [model, usage] : v.get_ref<const Json::object_t&>()) {
    auto r = reading::read_record<ModelUsage>(usage);
    if (!r) return std::unexpected(std::move(r.error()));
    out.insert_or_assign(model, std::move(*r));
  }
  return out;
}

}  // namespace claude_agent_sdk::protocol::messages::conversation_detail

namespace claude_agent_sdk::protocol::reading {

namespace msgs = claude_agent_sdk::protocol::messages;
namespace cd = messages::conversation_detail;

template <>
struct Layout<msgs::SdkUserMessage> {
  static constexpr std::string_view name = "SdkUserMessage";
  static auto fields(msgs::SdkUserMessage& r) {
    return std::array{
        cd::user_type_field(),
        rec::required("message", r.message),
        rec::optional("parent_tool_use_id", r.parent_tool_use_id),
        also_named(rec::optional("isSynthetic", r.is_synthetic), "is_synthetic"),
        rec::optional("tool_use_result", r.tool_use_result),
        rec::optional("uuid", r.uuid),
        rec::required("session_id", r.session_id),
        also_named(default_none("isReplay", r.is_replay), "is_replay"),
        default_none("client_composed", r.client_composed),
        default_none("agent_id", r.agent_id),
        default_none("priority", r.priority, &cd::read_priority),
        default_none("shouldQuery", r.should_query),
    };
  }
};

template <>
struct Layout<msgs::SdkAssistantMessage> {
  static constexpr std::string_view name = "SdkAssistantMessage";
  static auto fields(msgs::SdkAssistantMessage& r) {
    return std::array{
        rec::required("message", r.message),
        rec::optional("parent_tool_use_id", r.parent_tool_use_id),
        rec::optional("error", r.error, &msgs::read_assistant_message_error),
        rec::optional("user_message_uuid", r.user_message_uuid),
        rec::optional("user_message_uuids", r.user_message_uuids),
        rec::optional("resume_reason", r.resume_reason),
        rec::optional("aborted", r.aborted),
        rec::optional("timestamp", r.timestamp),
        rec::optional("context_usage", r.context_usage),
        rec::optional("usage_report", r.usage_report),
        rec::optional("agent_id", r.agent_id),
        rec::optional("subagent_type", r.subagent_type),
        rec::optional("task_description", r.task_description),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::Usage> {
  static constexpr std::string_view name = "Usage";
  static auto fields(msgs::Usage& r) {
    return std::array{
        rec::required("input_tokens", r.input_tokens),
        rec::required("output_tokens", r.output_tokens),
        rec::optional("cache_read_input_tokens", r.cache_read_input_tokens),
        rec::optional("cache_creation_input_tokens", r.cache_creation_input_tokens),
    };
  }
};

template <>
struct Layout<msgs::ModelUsage> {
  static constexpr std::string_view name = "ModelUsage";
  static auto fields(msgs::ModelUsage& r) {
    return std::array{
        rec::required("inputTokens", r.input_tokens),
        rec::required("outputTokens", r.output_tokens),
        rec::required("cacheReadInputTokens", r.cache_read_input_tokens),
        rec::required("cacheCreationInputTokens", r.cache_creation_input_tokens),
        rec::required("webSearchRequests", r.web_search_requests),
        rec::required("costUSD", r.cost_usd),
        rec::required("contextWindow", r.context_window),
        default_none("maxOutputTokens", r.max_output_tokens),
        default_none("thinkingTokens", r.thinking_tokens),
        default_none("canonicalModel", r.canonical_model),
        default_none("provider", r.provider),
        default_none("costBasis", r.cost_basis),
    };
  }
};

template <>
struct Layout<msgs::PermissionDenial> {
  static constexpr std::string_view name = "PermissionDenial";
  static auto fields(msgs::PermissionDenial& r) {
    return std::array{
        rec::required("tool_name", r.tool_name),
        rec::required("tool_use_id", r.tool_use_id),
        rec::required("tool_input", r.tool_input),
    };
  }
};

// The seven turn fields, read from the keys that the result record leaves.
std::array<rec::Field, 7> result_turn_fields(msgs::ResultTurnFields& t) {
  return std::array{
      rec::optional("user_message_uuid", t.user_message_uuid),
      rec::optional("user_message_uuids", t.user_message_uuids),
      rec::optional("resume_reason", t.resume_reason),
      rec::optional("queued_turn_count", t.queued_turn_count),
      rec::optional("result_index", t.result_index),
      rec::optional("fast_mode_disabled_reason", t.fast_mode_disabled_reason),
      rec::optional("startup_failure_reason", t.startup_failure_reason),
  };
}

template <std::size_t N>
std::array<rec::Field, N + 7> with_turn_fields(std::array<rec::Field, N> own, msgs::ResultTurnFields& t) {
  std::array<rec::Field, N + 7> out;
  auto turn = result_turn_fields(t);
  for (std::size_t i = 0; i < N; ++i) out[i] = std::move(own[i]);
  for (std::size_t i = 0; i < 7; ++i) out[N + i] = std::move(turn[i]);
  return out;
}

template <>
struct Layout<msgs::ResultSuccess> {
  static constexpr std::string_view name = "ResultSuccess";
  static constexpr bool positional = false;
  static auto fields(msgs::ResultSuccess& r) {
    return with_turn_fields(
        std::array{
            rec::required("duration_ms", r.duration_ms),
            rec::required("duration_api_ms", r.duration_api_ms),
            rec::required("is_error", r.is_error),
            rec::optional("api_error_status", r.api_error_status),
            rec::required("num_turns", r.num_turns),
            rec::required("result", r.result),
            rec::required("total_cost_usd", r.total_cost_usd),
            rec::required("usage", r.usage, &read_record<msgs::Usage>),
            rec::required("modelUsage", r.model_usage, &cd::read_model_usage_map),
            rec::required("permission_denials", r.permission_denials, &read_records<msgs::PermissionDenial>),
            rec::optional("structured_output", r.structured_output),
            rec::optional("terminal_reason", r.terminal_reason, &cd::read_terminal_reason),
            rec::required("uuid", r.uuid),
            rec::required("session_id", r.session_id),
        },
        r.turn);
  }
};

template <>
struct Layout<msgs::ResultError> {
  static constexpr std::string_view name = "ResultError";
  static constexpr bool positional = false;
  static auto fields(msgs::ResultError& r) {
    return with_turn_fields(
        std::array{
            rec::required("duration_ms", r.duration_ms),
            rec::required("duration_api_ms", r.duration_api_ms),
            rec::required("is_error", r.is_error),
            rec::required("num_turns", r.num_turns),
            rec::required("total_cost_usd", r.total_cost_usd),
            rec::required("usage", r.usage, &read_record<msgs::Usage>),
            rec::required("modelUsage", r.model_usage, &cd::read_model_usage_map),
            rec::required("permission_denials", r.permission_denials, &read_records<msgs::PermissionDenial>),
            rec::required("errors", r.errors),
            rec::optional("terminal_reason", r.terminal_reason, &cd::read_terminal_reason),
            rec::required("uuid", r.uuid),
            rec::required("session_id", r.session_id),
        },
        r.turn);
  }
};

template <>
struct Layout<msgs::SdkRateLimitInfo> {
  static constexpr std::string_view name = "SdkRateLimitInfo";
  static auto fields(msgs::SdkRateLimitInfo& r) {
    return std::array{
        rec::required("status", r.status),
        default_none("resetsAt", r.resets_at),
        default_none("rateLimitType", r.rate_limit_type),
        default_none("utilization", r.utilization),
        default_none("overageStatus", r.overage_status),
        default_none("overageResetsAt", r.overage_resets_at),
        default_none("overageDisabledReason", r.overage_disabled_reason),
        default_none("isUsingOverage", r.is_using_overage),
        default_none("overageInUse", r.overage_in_use),
        default_none("overageEnabled", r.overage_enabled),
        default_none("surpassedThreshold", r.surpassed_threshold),
        default_none("limitScope", r.limit_scope),
        default_none("errorCode", r.error_code),
        default_none("canUserPurchaseCredits", r.can_user_purchase_credits),
        default_none("hasChargeableSavedPaymentMethod", r.has_chargeable_saved_payment_method),
    };
  }
};

template <>
struct Layout<msgs::SdkRateLimitEvent> {
  static constexpr std::string_view name = "SdkRateLimitEvent";
  static auto fields(msgs::SdkRateLimitEvent& r) {
    return std::array{
        rec::required("rate_limit_info", r.rate_limit_info, &read_record<msgs::SdkRateLimitInfo>),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkStreamEvent> {
  static constexpr std::string_view name = "SdkStreamEvent";
  static auto fields(msgs::SdkStreamEvent& r) {
    return std::array{
        rec::required("event", r.event),
        rec::optional("parent_tool_use_id", r.parent_tool_use_id),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkToolProgressMessage> {
  static constexpr std::string_view name = "SdkToolProgressMessage";
  static auto fields(msgs::SdkToolProgressMessage& r) {
    return std::array{
        rec::required("tool_use_id", r.tool_use_id),
        rec::required("tool_name", r.tool_name),
        rec::optional("parent_tool_use_id", r.parent_tool_use_id),
        rec::required("elapsed_time_seconds", r.elapsed_time_seconds),
        rec::optional("heartbeat", r.heartbeat),
        rec::optional("subagent_type", r.subagent_type),
        rec::optional("subagent_retry", r.subagent_retry),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkToolUseSummaryMessage> {
  static constexpr std::string_view name = "SdkToolUseSummaryMessage";
  static auto fields(msgs::SdkToolUseSummaryMessage& r) {
    return std::array{
        rec::required("summary", r.summary),
        rec::required("preceding_tool_use_ids", r.preceding_tool_use_ids),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkAuthStatusMessage> {
  static constexpr std::string_view name = "SdkAuthStatusMessage";
  static auto fields(msgs::SdkAuthStatusMessage& r) {
    return std::array{
        rec::required("isAuthenticating", r.is_authenticating),
        rec::required("output", r.output),
        rec::optional("error", r.error),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkPromptSuggestionMessage> {
  static constexpr std::string_view name = "SdkPromptSuggestionMessage";
  static auto fields(msgs::SdkPromptSuggestionMessage& r) {
    return std::array{
        rec::required("suggestion", r.suggestion),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkActiveGoal> {
  static constexpr std::string_view name = "SdkActiveGoal";
  static auto fields(msgs::SdkActiveGoal& r) {
    return std::array{
        rec::required("condition", r.condition),
        rec::required("iterations", r.iterations),
        rec::required("set_at", r.set_at),
        rec::required("tokens_at_start", r.tokens_at_start),
        default_none("last_reason", r.last_reason),
    };
  }
};

template <>
struct Layout<msgs::SdkActiveGoalMessage> {
  static constexpr std::string_view name = "SdkActiveGoalMessage";
  static auto fields(msgs::SdkActiveGoalMessage& r) {
    return std::array{
        rec::optional("value", r.value, &read_record<msgs::SdkActiveGoal>),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

template <>
struct Layout<msgs::SdkConversationResetMessage> {
  static constexpr std::string_view name = "SdkConversationResetMessage";
  static auto fields(msgs::SdkConversationResetMessage& r) {
    return std::array{
        rec::required("new_conversation_id", r.new_conversation_id),
        rec::optional("trigger", r.trigger),
        rec::optional("user_message_uuid", r.user_message_uuid),
        rec::optional("timestamp", r.timestamp),
        rec::required("uuid", r.uuid),
        rec::required("session_id", r.session_id),
    };
  }
};

}  // namespace claude_agent_sdk::protocol::reading

namespace claude_agent_sdk::protocol::messages {

namespace cd = conversation_detail;
using reading::read_record;

std::string_view to_string(AssistantMessageError error) {
  return cd::assistant_error_names[static_cast<std::size_t>(error)];
}

Result<AssistantMessageError> read_assistant_message_error(const Json& value) {
  rec::VariantRules rules = reading::body_enum_rules;
  rules.other = static_cast<std::size_t>(AssistantMessageError::Unknown);
  return reading::enumeration<AssistantMessageError>(value, cd::assistant_error_names, rules);
}

std::string_view to_string(UserMessagePriority priority) {
  return cd::priority_names[static_cast<std::size_t>(priority)];
}

std::string_view to_string(TerminalReason reason) {
  if (reason == TerminalReason::Other) return "other";
  return cd::terminal_reason_names[static_cast<std::size_t>(reason)];
}

std::string_view to_string(ResultSubtype subtype) {
  return cd::result_subtype_names[static_cast<std::size_t>(subtype)];
}

// ---- user message ----

SdkUserMessage SdkUserMessage::text(std::string prompt) {
  SdkUserMessage m;
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(prompt);
  m.message = JsonValue(std::move(message));
  return m;
}

Result<SdkUserMessage> SdkUserMessage::from_json(const Json& value) { return read_record<SdkUserMessage>(value); }

Json SdkUserMessage::to_json() const {
  Json out = Json::object();
  out["type"] = "user";
  out["message"] = message.get();
  out["parent_tool_use_id"] = parent_tool_use_id ? Json(*parent_tool_use_id) : Json(nullptr);
  reading::put_flag(out, "isSynthetic", is_synthetic);
  reading::put_value(out, "tool_use_result", tool_use_result);
  reading::put_text(out, "uuid", uuid);
  out["session_id"] = session_id;
  reading::put_flag(out, "isReplay", is_replay);
  reading::put_flag(out, "client_composed", client_composed);
  reading::put_text(out, "agent_id", agent_id);
  if (priority) out["priority"] = to_string(*priority);
  reading::put_flag(out, "shouldQuery", should_query);
  return out;
}

void SdkUserMessage::append_compact(std::string& out) const { platform::json::append_compact(out, to_json()); }

// ---- the other records' readers ----

Result<SdkAssistantMessage> SdkAssistantMessage::from_json(const Json& value) {
  return read_record<SdkAssistantMessage>(value);
}
Result<Usage> Usage::from_json(const Json& value) { return read_record<Usage>(value); }
Result<ModelUsage> ModelUsage::from_json(const Json& value) { return read_record<ModelUsage>(value); }
Result<PermissionDenial> PermissionDenial::from_json(const Json& value) {
  return read_record<PermissionDenial>(value);
}
Result<SdkRateLimitInfo> SdkRateLimitInfo::from_json(const Json& value) {
  return read_record<SdkRateLimitInfo>(value);
}
Result<SdkRateLimitEvent> SdkRateLimitEvent::from_json(const Json& value) {
  return read_record<SdkRateLimitEvent>(value);
}
Result<SdkStreamEvent> SdkStreamEvent::from_json(const Json& value) { return read_record<SdkStreamEvent>(value); }
Result<SdkToolProgressMessage> SdkToolProgressMessage::from_json(const Json& value) {
  return read_record<SdkToolProgressMessage>(value);
}
Result<SdkToolUseSummaryMessage> SdkToolUseSummaryMessage::from_json(const Json& value) {
  return read_record<SdkToolUseSummaryMessage>(value);
}
Result<SdkAuthStatusMessage> SdkAuthStatusMessage::from_json(const Json& value) {
  return read_record<SdkAuthStatusMessage>(value);
}
Result<SdkPromptSuggestionMessage> SdkPromptSuggestionMessage::from_json(const Json& value) {
  return read_record<SdkPromptSuggestionMessage>(value);
}
Result<SdkActiveGoal> SdkActiveGoal::from_json(const Json& value) { return read_record<SdkActiveGoal>(value); }
Result<SdkActiveGoalMessage> SdkActiveGoalMessage::from_json(const Json& value) {
  return read_record<SdkActiveGoalMessage>(value);
}
Result<SdkConversationResetMessage> SdkConversationResetMessage::from_json(const Json& value) {
  return read_record<SdkConversationResetMessage>(value);
}

// ---- writers of usage and rate limits ----

Json Usage::to_json() const {
  Json out = Json::object();
  out["input_tokens"] = input_tokens;
  out["output_tokens"] = output_tokens;
  out["cache_read_input_tokens"] = cache_read_input_tokens ? Json(*cache_read_input_tokens) : Json(nullptr);
  out["cache_creation_input_tokens"] =
      cache_creation_input_tokens ? Json(*cache_creation_input_tokens) : Json(nullptr);
  return out;
}

Json SdkRateLimitInfo::to_json() const {
  Json out = Json::object();
  out["status"] = status;
  if (resets_at) out["resetsAt"] = *resets_at;
  reading::put_text(out, "rateLimitType", rate_limit_type);
  reading::put_number(out, "utilization", utilization);
  reading::put_text(out, "overageStatus", overage_status);
  if (overage_resets_at) out["overageResetsAt"] = *overage_resets_at;
  reading::put_text(out, "overageDisabledReason", overage_disabled_reason);
  reading::put_flag(out, "isUsingOverage", is_using_overage);
  reading::put_flag(out, "overageInUse", overage_in_use);
  reading::put_flag(out, "overageEnabled", overage_enabled);
  reading::put_number(out, "surpassedThreshold", surpassed_threshold);
  reading::put_text(out, "limitScope", limit_scope);
  reading::put_text(out, "errorCode", error_code);
  reading::put_flag(out, "canUserPurchaseCredits", can_user_purchase_credits);
  reading::put_flag(out, "hasChargeableSavedPaymentMethod", has_chargeable_saved_payment_method);
  return out;
}

// ---- the result message ----

namespace {

constexpr std::array<std::string_view, 2> result_taken_keys = {"type", "subtype"};

// `offset`: where "subtype" stands in the array form (after "type" in a line).
Result<SdkResultMessage> read_result_message(const Json& value, std::size_t offset) {
  auto tag = rec::tag(value, "subtype", "SdkResultMessage", offset);
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto index = rec::variant_identifier(**tag, cd::result_subtype_names, {.indices = true});
  if (!index) return std::unexpected(std::move(index.error()));
  const rec::Rest rest{result_taken_keys, offset + 1};
  SdkResultMessage out;
  out.subtype = static_cast<ResultSubtype>(*index);
  if (out.subtype == ResultSubtype::Success) {
    auto r = reading::record<ResultSuccess>(value, rest);
    if (!r) return std::unexpected(std::move(r.error()));
    out.body = std::move(*r);
  } else {
    auto r = reading::record<ResultError>(value, rest);
    if (!r) return std::unexpected(std::move(r.error()));
    out.body = std::move(*r);
  }
  return out;
}

}  // namespace

Result<SdkResultMessage> SdkResultMessage::from_json(const Json& value) { return read_result_message(value, 0); }

// ---- dispatch of a conversation line ----

Result<SdkSystemMessage> read_system_message(const Json& value, std::size_t offset);

namespace {

using KnownRecord = KnownSdkMessage::Record;
using KindReader = Result<KnownRecord> (*)(const Json&, const rec::Rest&);

template <class T>
Result<KnownRecord> read_known_kind(const Json& value, const rec::Rest& rest) {
  auto r = reading::record<T>(value, rest);
  if (!r) return std::unexpected(std::move(r.error()));
  return KnownRecord(std::in_place_type<T>, std::move(*r));
}

Result<KnownRecord> read_known_result(const Json& value, const rec::Rest&) {
  auto r = read_result_message(value, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  return KnownRecord(std::in_place_type<SdkResultMessage>, std::move(*r));
}

Result<KnownRecord> read_known_system(const Json& value, const rec::Rest&) {
  auto r = read_system_message(value, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  return KnownRecord(std::in_place_type<SdkSystemMessage>, std::move(*r));
}

constexpr std::array<KindReader, 12> known_kind_readers = {
    &read_known_kind<SdkAssistantMessage>,     &read_known_kind<SdkUserMessage>,
    &read_known_result,                        &read_known_system,
    &read_known_kind<SdkStreamEvent>,          &read_known_kind<SdkToolProgressMessage>,
    &read_known_kind<SdkAuthStatusMessage>,    &read_known_kind<SdkPromptSuggestionMessage>,
    &read_known_kind<SdkRateLimitEvent>,       &read_known_kind<SdkToolUseSummaryMessage>,
    &read_known_kind<SdkActiveGoalMessage>,    &read_known_kind<SdkConversationResetMessage>,
};

constexpr std::array<std::string_view, 1> message_taken_keys = {"type"};

}  // namespace

std::string_view KnownSdkMessage::type() const { return cd::message_type_names[record.index()]; }

Result<KnownSdkMessage> KnownSdkMessage::from_json(const Json& value) {
  auto tag = rec::tag(value, "type", "KnownSdkMessage");
  if (!tag) return std::unexpected(std::move(tag.error()));
  // The type is a name only; the index form of tags is not taken here.
  auto index = rec::variant_identifier(**tag, cd::message_type_names);
  if (!index) return std::unexpected(std::move(index.error()));
  auto r = known_kind_readers[*index](value, rec::Rest{message_taken_keys, 1});
  if (!r) return std::unexpected(std::move(r.error()));
  return KnownSdkMessage{std::move(*r)};
}

std::string raw_message_type(const Json& value) {
  if (value.is_object()) {
    const auto& members = value.get_ref<const Json::object_t&>();
    for (const auto& [key, member] : members) {
      if (key == "type") return member.is_string() ? member.get_ref<const Json::string_t&>() : "unknown";
    }
  }
  return "unknown";
}

std::string_view SdkMessage::type() const {
  if (const auto* k = known()) return k->type();
  return std::get<RawSdkMessage>(message).message_type;
}

SdkMessage SdkMessage::from_wire_value(Json&& value) {
  auto known = KnownSdkMessage::from_json(value);
  if (known) return SdkMessage{std::move(*known)};
  std::string type = raw_message_type(value);
  return SdkMessage{RawSdkMessage{std::move(type), JsonValue(std::move(value))}};
}

}  // namespace claude_agent_sdk::protocol::messages
