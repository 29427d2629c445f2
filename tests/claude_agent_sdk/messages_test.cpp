// The conversation records: user, assistant, result, usage, rate limit, stream
// events, progress, status, active goal and conversation reset.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "claude_agent_sdk/protocol.h"
#include "platform/json_text.h"

namespace {

namespace protocol = claude_agent_sdk::protocol;
namespace messages = claude_agent_sdk::protocol::messages;
using Json = nlohmann::ordered_json;

// The line read through the dispatch.
messages::SdkMessage sdk_line(const std::string& line) {
  auto parsed = protocol::parse_stdout_line(line);
  // A non-fatal check is needed because GoogleTest's ASSERT macros only work in functions
  // returning void.
  EXPECT_TRUE(parsed) << line;
  // After a failed parse there is nothing to dereference, so a raw message of type "none" stands
  // in. A table case then reports "raw:none" as a mismatch and the run goes on.
  if (!parsed || !parsed->sdk()) return messages::SdkMessage{messages::RawSdkMessage{"none", {}}};
  return *parsed->sdk();
}

// "ok" when the line reads as its known kind, else the raw message type.
std::string reads(const std::string& line) {
  // A record that breaks its kind's rules is not an error of the line: it falls back to a raw
  // message that keeps the type name. The tables below therefore compare against "ok" or "raw:"
  // and that name.
  auto m = sdk_line(line);
  return m.known() ? "ok" : "raw:" + m.raw()->message_type;
}

template <class T>
T known(const std::string& line) {
  auto m = sdk_line(line);
  // The pointer refers into the local `m`, so the record is returned by copy. On a mismatch the
  // test is marked failed and a default `T` is returned, which keeps the caller from dereferencing
  // null.
  const T* record = m.as<T>();
  EXPECT_NE(record, nullptr) << line;
  return record ? *record : T{};
}

// A line of `type` with the members of `body` and the closing uuid and session id.
std::string line_of(std::string_view type, std::string_view body) {
  // The doubled brace is fmt's escape for a literal one. The closing brace is added by the last
  // line, so `body` must be bare members without braces of its own.
  std::string out = fmt::format(R"({{"type":"{}")", type);
  // The comma is added only when there is a body. An empty one gives
  // `{"type":"active_goal","uuid":"u-1","session_id":"s-1"}`, which is still valid JSON.
  if (!body.empty()) out += "," + std::string(body);
  return out + R"(,"uuid":"u-1","session_id":"s-1"})";
}

// ---- user message ----

TEST(UserMessage, ReadsWithAliasesAndOptionalKeys) {
  auto m =
      known<messages::SdkUserMessage>(R"({"type":"user","message":{"role":"user","content":"hi"},"session_id":"s"})");
  EXPECT_EQ(*m.message, Json::parse(R"({"role":"user","content":"hi"})"));
  EXPECT_EQ(m.session_id, "s");
  // The uuid and the flags are optional; only their absence is checked here, while `message` and
  // `session_id` are required, as the fallback table shows.
  EXPECT_FALSE(m.uuid);
  EXPECT_FALSE(m.is_synthetic);
  EXPECT_FALSE(m.priority);

  // The input spells two flags in snake case, and writing uses `isSynthetic` and `isReplay`. Both
  // spellings reach the same field.
  auto alias = known<messages::SdkUserMessage>(
      R"({"type":"user","message":null,"session_id":"s","is_synthetic":true,"is_replay":false,"priority":"next","shouldQuery":true,"parent_tool_use_id":"toolu_1","tool_use_result":{"stdout":"ok"}})");
  // A null message counts as present and is kept as a JSON null, unlike a missing one, which makes
  // the record fall back to raw.
  EXPECT_TRUE(alias.message->is_null());
  EXPECT_EQ(alias.is_synthetic, true);
  // The optional flag holds false, which is not the same as being unset; the written form below
  // keeps `"isReplay":false`.
  EXPECT_EQ(alias.is_replay, false);
  EXPECT_EQ(alias.priority, messages::UserMessagePriority::Next);
  // Keys are written in the record's own order, not the input's: `session_id` came third in the
  // line but is written after `tool_use_result`. The unset uuid is left out.
  EXPECT_EQ(
      alias.to_json().dump(),
      R"({"type":"user","message":null,"parent_tool_use_id":"toolu_1","isSynthetic":true,)"
      R"("tool_use_result":{"stdout":"ok"},"session_id":"s","isReplay":false,"priority":"next","shouldQuery":true})");
}

TEST(UserMessage, Fallbacks) {
  struct Case {
    const char* line;
    const char* outcome;
  };
  // Giving a flag in both spellings is refused even when the values agree. An unknown priority is
  // refused, while null means unset and `{"later":{}}` is accepted as another way to write a name.
  // In the array form the first "user" selects the record and the second fills its own type
  // position. An array that cannot be read reports "unknown" and not "user".
  const Case cases[] = {
      {R"({"type":"user","message":{}})", "raw:user"},
      {R"({"type":"user","session_id":"s"})", "raw:user"},
      {R"({"type":"user","message":{},"session_id":"s","isReplay":true,"is_replay":true})", "raw:user"},
      {R"({"type":"user","message":{},"session_id":"s","isSynthetic":true,"is_synthetic":false})", "raw:user"},
      {R"({"type":"user","message":{},"session_id":"s","priority":"soon"})", "raw:user"},
      {R"({"type":"user","message":{},"session_id":"s","priority":null})", "ok"},
      {R"({"type":"user","message":{},"session_id":"s","priority":{"later":{}}})", "ok"},
      {R"({"type":"user","message":{},"session_id":"s","isSynthetic":"yes"})", "raw:user"},
      // Positions up to session_id must be present; the rest may be left off.
      {R"(["user","user",{},null,null,null,null,"s"])", "ok"},
      {R"(["user","user",{},null,null,null,null,"s",true,null,null,"later",false])", "ok"},
      {R"(["user","user",{},null,null,null,null])", "raw:unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(reads(c.line), c.outcome) << c.line;
}

TEST(UserMessage, TextPromptsAndWriting) {
  // An empty prompt is still a full message. The unset parent id is written as null, whereas an
  // unset uuid is left out of the output.
  auto empty = messages::SdkUserMessage::text("");
  EXPECT_EQ(empty.to_json().dump(),
            R"({"type":"user","message":{"role":"user","content":""},"parent_tool_use_id":null,"session_id":""})");

  // A record read and written back, then read again, is the same record.
  auto full = known<messages::SdkUserMessage>(
      R"({"type":"user","message":[1],"session_id":"s","uuid":"u","agent_id":"a","client_composed":true,"priority":"now","isSynthetic":false})");
  auto again = messages::SdkUserMessage::from_json(full.to_json());
  // This check must be fatal, since the next line dereferences `again`.
  ASSERT_TRUE(again) << again.error();
  // The false `isSynthetic` and the array message take part in the comparison, so losing either on
  // the way through JSON would show up here.
  EXPECT_EQ(*again, full);

  // Read directly, the "type" must say user.
  EXPECT_EQ(
      messages::SdkUserMessage::from_json(Json::parse(R"({"type":"assistant","message":1,"session_id":"s"})")).error(),
      "unknown variant `assistant`, expected `user`");
}

// ---- assistant message ----

TEST(AssistantMessage, ReadsAndRefuses) {
  // The unknown key "later" is ignored and does not make the record fall back.
  auto m = known<messages::SdkAssistantMessage>(
      R"({"type":"assistant","message":{"id":"msg_1","content":[]},"error":"overloaded","user_message_uuids":[],)"
      R"("context_usage":null,"usage_report":{"n":1},"agent_id":"agent-7","later":{"x":1},"uuid":"u","session_id":"s"})");
  EXPECT_EQ(m.error, messages::AssistantMessageError::Overloaded);
  // An empty list and an absent one are different values: the optional is set and holds no
  // elements. The null `context_usage` below, by contrast, reads as unset.
  ASSERT_TRUE(m.user_message_uuids);
  EXPECT_TRUE(m.user_message_uuids->empty());
  EXPECT_FALSE(m.context_usage);
  ASSERT_TRUE(m.usage_report);
  EXPECT_EQ(m.agent_id, "agent-7");

  struct Case {
    const char* body;
    const char* outcome;
  };
  // `message` may be null but not missing. An error name that is not known is still accepted,
  // whereas a number, list or boolean in its place is refused. List elements are checked too, so
  // one number among the uuids sends the whole record to raw. Timestamps must be strings and
  // `aborted` a real boolean.
  const Case cases[] = {
      {R"("message":null)", "ok"},
      {R"("parent_tool_use_id":"p")", "raw:assistant"},  // no message
      {R"("message":{},"error":"Overloaded")", "ok"},
      {R"("message":{},"error":"brand_new_error")", "ok"},
      {R"("message":{},"error":3)", "raw:assistant"},
      {R"("message":{},"error":[])", "raw:assistant"},
      {R"("message":{},"error":true)", "raw:assistant"},
      {R"("message":{},"error":{"rate_limit":{}})", "ok"},
      {R"("message":{},"error":{"rate_limit":1})", "raw:assistant"},
      {R"("message":{},"user_message_uuids":null)", "ok"},
      {R"("message":{},"user_message_uuids":["a",1])", "raw:assistant"},
      {R"("message":{},"timestamp":1700000000)", "raw:assistant"},
      {R"("message":{},"aborted":"true")", "raw:assistant"},
  };
  for (const auto& c : cases) EXPECT_EQ(reads(line_of("assistant", c.body)), c.outcome) << c.body;

  // The input has no "type" either, yet the complaint is about `session_id`: read directly, this
  // record does not ask for its type.
  EXPECT_EQ(messages::SdkAssistantMessage::from_json(Json::parse(R"({"message":{},"uuid":"u"})")).error(),
            "missing field `session_id`");
}

TEST(AssistantMessageError, NamesAndCatchAll) {
  struct Case {
    const char* json;
    messages::AssistantMessageError kind;
  };
  using E = messages::AssistantMessageError;
  // Names match by exact case, so "OVERLOADED" falls to the catch-all like any new name. The
  // object form names the kind by its single key, with null or an empty object as the value.
  const Case cases[] = {
      {R"("authentication_failed")", E::AuthenticationFailed},
      {R"("overloaded")", E::Overloaded},
      {R"("cloud_credential_error")", E::CloudCredentialError},
      {R"("unknown")", E::Unknown},
      {R"("OVERLOADED")", E::Unknown},
      {R"("something_new")", E::Unknown},
      {R"({"billing_error":null})", E::BillingError},
      {R"({"billing_error":{}})", E::BillingError},
  };
  for (const auto& c : cases) {
    auto r = messages::read_assistant_message_error(Json::parse(c.json));
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(*r, c.kind) << c.json;
  }
  // The catch-all covers unknown strings only. Other JSON types are refused, as is an object with
  // no key, with two keys, or with a list as the value of its one key.
  for (const char* bad : {"null", "4", "true", "[]", R"({})", R"({"a":null,"b":null})", R"({"rate_limit":[]})"}) {
    EXPECT_FALSE(messages::read_assistant_message_error(Json::parse(bad))) << bad;
  }
  EXPECT_EQ(messages::to_string(E::VerificationRequired), "verification_required");
}

// ---- result message ----

constexpr const char* usage_json = R"({"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":5})";
// The integer cost of 0 is deliberate input for a floating-point field. This text is passed to fmt
// as an argument, so its braces need no doubling.
constexpr const char* model_usage_json =
    R"({"claude-x":{"inputTokens":10,"outputTokens":20,"cacheReadInputTokens":0,"cacheCreationInputTokens":0,)"
    R"("webSearchRequests":0,"costUSD":0,"contextWindow":200000}})";

std::string success_line(std::string_view extra) {
  // `extra` goes after the fixed members, so a key it repeats replaces the earlier value. The
  // cases below rely on this: adding `"num_turns":4294967296` overrides the 3 and makes the record
  // unreadable.
  return fmt::format(
      R"({{"type":"result","subtype":"success","duration_ms":1200,"duration_api_ms":900,"is_error":false,)"
      R"("num_turns":3,"result":"done","total_cost_usd":0.0123,"usage":{},"modelUsage":{},)"
      R"("permission_denials":[],"uuid":"u","session_id":"s"{}}})",
      usage_json, model_usage_json, extra.empty() ? "" : "," + std::string(extra));
}

std::string error_line(std::string_view subtype, std::string_view extra) {
  // The usage and the empty `modelUsage` are written into the format string itself, so their
  // braces are doubled; `extra` can override them in the same way as in a success line.
  return fmt::format(
      R"({{"type":"result","subtype":"{}","duration_ms":5,"duration_api_ms":0,"is_error":true,"num_turns":1,)"
      R"("total_cost_usd":0,"usage":{{"input_tokens":1,"output_tokens":2}},"modelUsage":{{}},)"
      R"("permission_denials":[],"errors":["boom"],"uuid":"u","session_id":"s"{}}})",
      subtype, extra.empty() ? "" : "," + std::string(extra));
}

TEST(ResultMessage, SuccessReadsWithItsNestedRecords) {
  // `errors` belongs to the error records, and a success line that carries it anyway must still
  // read as a success.
  auto r = known<messages::SdkResultMessage>(success_line(
      R"("errors":["stray"],"api_error_status":429,"terminal_reason":"completed","queued_turn_count":2,"user_message_uuids":[])"));
  ASSERT_EQ(r.subtype, messages::ResultSubtype::Success);
  const auto* s = r.success();
  // `success()` gives a pointer, so it is checked with a fatal assertion before the fields are
  // read through it.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->duration_ms, 1200u);
  EXPECT_EQ(s->num_turns, 3u);
  EXPECT_EQ(s->result, "done");
  EXPECT_DOUBLE_EQ(s->total_cost_usd, 0.0123);
  EXPECT_EQ(s->api_error_status, 429);
  EXPECT_EQ(s->terminal_reason, messages::TerminalReason::Completed);
  EXPECT_EQ(s->usage.cache_read_input_tokens, 5u);
  // The count is asserted first because `at` throws on a missing key.
  ASSERT_EQ(s->model_usage.count("claude-x"), 1u);
  EXPECT_EQ(s->model_usage.at("claude-x").context_window, 200000u);
  // The turn fields form a nested struct in C++, but in the JSON they stand at the top level
  // beside `duration_ms`, with no "turn" object around them.
  EXPECT_EQ(s->turn.queued_turn_count, 2u);
  ASSERT_TRUE(s->turn.user_message_uuids);
  EXPECT_TRUE(s->turn.user_message_uuids->empty());
  EXPECT_FALSE(s->structured_output);
}

TEST(ResultMessage, ErrorSubtypesAndFallbacks) {
  using S = messages::ResultSubtype;
  // The names serve in both directions: they are put into the line to be read and compared with
  // what `to_string` gives back.
  const std::pair<const char*, S> subtypes[] = {
      {"error_during_execution", S::ErrorDuringExecution},
      {"error_max_turns", S::ErrorMaxTurns},
      {"error_max_budget_usd", S::ErrorMaxBudgetUsd},
      {"error_max_structured_output_retries", S::ErrorMaxStructuredOutputRetries},
  };
  for (const auto& [name, subtype] : subtypes) {
    // `result` and `structured_output` are keys of a success; on an error line they are tolerated
    // and do not change which record is read.
    auto r = known<messages::SdkResultMessage>(error_line(name, R"("result":"x","structured_output":{})"));
    EXPECT_EQ(r.subtype, subtype);
    ASSERT_NE(r.error(), nullptr);
    EXPECT_EQ(r.error()->errors, std::vector<std::string>{"boom"});
    EXPECT_EQ(messages::to_string(subtype), name);
  }

  struct Case {
    std::string line;
    const char* outcome;
  };
  // An unknown subtype falls back to raw, since it decides which record to read, while an unknown
  // terminal reason string is accepted. Counts are range checked: 4294967296 is 2^32, one more
  // than 32 unsigned bits can hold, and -1 and 12.5 are refused as well. A null is fine for
  // optional fields such as `terminal_reason` and `structured_output`, but not for `usage` or
  // `result`.
  const std::vector<Case> cases = {
      {error_line("error_max_turns", R"("is_error":false)"), "ok"},
      {error_line("error_unknown", ""), "raw:result"},
      {R"({"type":"result","duration_ms":1})", "raw:result"},
      {error_line("error_max_turns", R"("terminal_reason":"a_new_reason")"), "ok"},
      {error_line("error_max_turns", R"("terminal_reason":5)"), "raw:result"},
      {error_line("error_max_turns", R"("terminal_reason":null)"), "ok"},
      {error_line("error_max_turns", R"("queued_turn_count":-1)"), "raw:result"},
      {success_line(R"("structured_output":null)"), "ok"},
      {success_line(R"("api_error_status":"429")"), "raw:result"},
      {success_line(R"("num_turns":4294967296)"), "raw:result"},
      {success_line(R"("duration_ms":12.5)"), "raw:result"},
      {success_line(R"("total_cost_usd":0)"), "ok"},
      {success_line(R"("usage":null)"), "raw:result"},
      {success_line(R"("modelUsage":[])"), "raw:result"},
      {success_line(R"("modelUsage":"none")"), "raw:result"},
      {success_line(R"("result":null)"), "raw:result"},
  };
  for (const auto& c : cases) EXPECT_EQ(reads(c.line), c.outcome) << c.line;

  // The subtype may also be given as its index.
  Json indexed_value = Json::parse(error_line("error_max_turns", ""));
  // Index 2 must stay tied to `ErrorMaxTurns`; reordering the variants would change what this
  // number means. Valid indices run from 0 to 4, as the message for 9 further down shows.
  indexed_value["subtype"] = 2;
  auto indexed = messages::SdkResultMessage::from_json(indexed_value);
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_EQ(indexed->subtype, S::ErrorMaxTurns);

  // The turn fields stand anywhere among the record's own keys.
  Json early = Json::parse(R"({"result_index":7})");
  const Json whole = Json::parse(success_line(""));
  // Copying the other members in after `result_index` leaves it first, because `ordered_json`
  // keeps insertion order. That puts a turn field ahead of even the subtype.
  for (const auto& [k, v] : whole.items()) early[k] = v;
  auto turn_first = messages::SdkResultMessage::from_json(early);
  ASSERT_TRUE(turn_first) << turn_first.error();
  EXPECT_EQ(turn_first->success()->turn.result_index, 7u);

  // With only a subtype given, the first required key found missing is the one named.
  EXPECT_EQ(messages::SdkResultMessage::from_json(Json::parse(R"({"subtype":"success"})")).error(),
            "missing field `duration_ms`");
  // A bad subtype is reported before any missing field: this object lacks `duration_ms` too, but
  // the message speaks of the index.
  EXPECT_EQ(messages::SdkResultMessage::from_json(Json::parse(R"({"subtype":9})")).error(),
            "invalid value: integer `9`, expected variant index 0 <= i < 5");
}

TEST(ResultMessage, TerminalReasonCatchAllKeepsNoText) {
  auto r = known<messages::SdkResultMessage>(error_line("error_during_execution", R"("terminal_reason":"sunspots")"));
  // An unknown reason becomes the plain `Other` value, so the word "sunspots" cannot be recovered
  // from the field afterwards.
  EXPECT_EQ(r.error()->terminal_reason, messages::TerminalReason::Other);
  EXPECT_EQ(messages::to_string(messages::TerminalReason::TurnSetupFailed), "turn_setup_failed");
  EXPECT_EQ(messages::to_string(messages::TerminalReason::BlockingLimit), "blocking_limit");
}

// ---- usage, model usage, permission denials ----

TEST(Usage, ReadsAndWritesFourKeys) {
  // Input order does not matter and the unknown `server_tool_use` is dropped, so it does not come
  // back when the record is written.
  auto u = messages::Usage::from_json(
      Json::parse(R"({"output_tokens":2,"input_tokens":1,"cache_read_input_tokens":null,"server_tool_use":{"x":1}})"));
  ASSERT_TRUE(u) << u.error();
  EXPECT_FALSE(u->cache_read_input_tokens);
  // Unset counters are written as null here, unlike in the rate limit info, where unset keys are
  // left out. Readers of this output can count on four keys.
  EXPECT_EQ(
      platform::json::compact(u->to_json()),
      R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":null,"cache_creation_input_tokens":null})");
  u->cache_creation_input_tokens = 9;
  EXPECT_EQ(platform::json::compact(u->to_json()),
            R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":null,"cache_creation_input_tokens":9})");

  EXPECT_EQ(messages::Usage::from_json(Json::parse(R"({"input_tokens":1})")).error(), "missing field `output_tokens`");
  EXPECT_EQ(messages::Usage::from_json(Json::parse(R"({"input_tokens":-1,"output_tokens":1})")).error(),
            "invalid value: integer `-1`, expected u64");
  // The array form has no optional tail: `[1,2]` is refused for its length, and unset counters
  // must be spelled out as null, as in the next check.
  EXPECT_EQ(messages::Usage::from_json(Json::parse(R"([1,2])")).error(),
            "invalid length 2, expected struct Usage with 4 elements");
  EXPECT_TRUE(messages::Usage::from_json(Json::parse(R"([1,2,null,null])")));
}

TEST(ModelUsage, RequiredKeysFloatsAndTrailingPositions) {
  auto m = messages::ModelUsage::from_json(Json::parse(
      R"({"inputTokens":1,"outputTokens":2,"cacheReadInputTokens":3,"cacheCreationInputTokens":4,)"
      R"("webSearchRequests":0,"costUSD":0,"contextWindow":200000,"maxOutputTokens":64000,"provider":"firstParty"})"));
  ASSERT_TRUE(m) << m.error();
  // The cost was given as the integer 0, which a floating-point field accepts. The reverse does
  // not hold: 1.5 for `contextWindow` is refused below.
  EXPECT_EQ(m->cost_usd, 0.0);
  EXPECT_EQ(m->max_output_tokens, 64000u);
  EXPECT_EQ(m->provider, "firstParty");

  EXPECT_EQ(
      messages::ModelUsage::from_json(
          Json::parse(
              R"({"inputTokens":1,"outputTokens":2,"cacheReadInputTokens":3,"cacheCreationInputTokens":4,"webSearchRequests":0,"costUSD":1})"))
          .error(),
      "missing field `contextWindow`");
  EXPECT_EQ(
      messages::ModelUsage::from_json(
          Json::parse(
              R"({"inputTokens":1,"outputTokens":2,"cacheReadInputTokens":3,"cacheCreationInputTokens":4,"webSearchRequests":0,"contextWindow":1.5,"costUSD":1})"))
          .error(),
      "invalid type: floating point `1.5`, expected u64");
  // The array form may end after contextWindow.
  EXPECT_TRUE(messages::ModelUsage::from_json(Json::parse(R"([1,2,3,4,0,0.5,100])")));
  // Nine positions are accepted too, with null in the eighth. Six are too few, because
  // `contextWindow` is the seventh and is required.
  EXPECT_TRUE(messages::ModelUsage::from_json(Json::parse(R"([1,2,3,4,0,0.5,100,null,7])")));
  EXPECT_FALSE(messages::ModelUsage::from_json(Json::parse(R"([1,2,3,4,0,0.5])")));

  // The same model twice: the later entry.
  auto r = known<messages::SdkResultMessage>(error_line(
      "error_max_turns",
      R"("modelUsage":{"m":{"inputTokens":1,"outputTokens":1,"cacheReadInputTokens":0,"cacheCreationInputTokens":0,"webSearchRequests":0,"costUSD":1,"contextWindow":1},)"
      R"("m":{"inputTokens":2,"outputTokens":2,"cacheReadInputTokens":0,"cacheCreationInputTokens":0,"webSearchRequests":0,"costUSD":2,"contextWindow":2}})"));
  // Two repeats are at work: the added `modelUsage` replaces the empty one of the base line, and
  // inside it the second "m" replaces the first. One entry is left, with 2 input tokens.
  ASSERT_EQ(r.error()->model_usage.size(), 1u);
  EXPECT_EQ(r.error()->model_usage.at("m").input_tokens, 2u);
}

TEST(PermissionDenial, ToolInputAnyJsonButRequired) {
  // Null is on the list because it is a value like the others; what is refused is leaving the key
  // out, as the last check shows.
  for (const char* input : {"{}", "[1]", "\"rm -rf /\"", "3", "true", "null"}) {
    // In the format string the single `{}` takes the input, and the doubled braces around the
    // members become the object's own.
    auto d = messages::PermissionDenial::from_json(
        Json::parse(fmt::format(R"({{"tool_name":"Bash","tool_use_id":"t","tool_input":{}}})", input)));
    ASSERT_TRUE(d) << input;
    EXPECT_EQ(*d->tool_input, Json::parse(input));
  }
  EXPECT_EQ(messages::PermissionDenial::from_json(Json::parse(R"({"tool_name":"Bash","tool_use_id":"t"})")).error(),
            "missing field `tool_input`");
}

// ---- rate limit ----

TEST(RateLimit, ReadsAndWritesInTableOrder) {
  // The keys are shuffled on purpose, `utilization` is an integer, `isUsingOverage` comes twice,
  // first null and then false, and `brand_new` is unknown. The output below must have the fixed
  // order, the later false and no unknown key.
  auto e = known<messages::SdkRateLimitEvent>(line_of(
      "rate_limit_event",
      R"("rate_limit_info":{"hasChargeableSavedPaymentMethod":false,"utilization":1,"status":"allowed_warning",)"
      R"("resetsAt":1760000000,"rateLimitType":"five_hour","isUsingOverage":null,"overageStatus":"rejected",)"
      R"("overageResetsAt":1760003600,"overageDisabledReason":"org_level_disabled","overageInUse":false,)"
      R"("overageEnabled":true,"surpassedThreshold":0.75,"limitScope":"org","errorCode":"E1",)"
      R"("canUserPurchaseCredits":true,"isUsingOverage":false,"brand_new":1})"));
  const auto& info = e.rate_limit_info;
  EXPECT_EQ(info.utilization, 1.0);
  // The utilization read from 1 is written as 1.0, since the field is floating point.
  EXPECT_EQ(
      platform::json::compact(info.to_json()),
      R"({"status":"allowed_warning","resetsAt":1760000000,"rateLimitType":"five_hour","utilization":1.0,)"
      R"("overageStatus":"rejected","overageResetsAt":1760003600,"overageDisabledReason":"org_level_disabled",)"
      R"("isUsingOverage":false,"overageInUse":false,"overageEnabled":true,"surpassedThreshold":0.75,)"
      R"("limitScope":"org","errorCode":"E1","canUserPurchaseCredits":true,"hasChargeableSavedPaymentMethod":false})");

  auto bare = known<messages::SdkRateLimitEvent>(
      line_of("rate_limit_event", R"("rate_limit_info":{"status":"allowed","isUsingOverage":null})"));
  // A null on input counts as unset, and unset keys are left out on output, so only the status
  // remains.
  EXPECT_EQ(platform::json::compact(bare.rate_limit_info.to_json()), R"({"status":"allowed"})");

  // In order: no status, a fractional reset time, a null info and no info at all. The status is
  // the one key the info cannot do without.
  const char* refused[] = {
      R"("rate_limit_info":{"resetsAt":1})",
      R"("rate_limit_info":{"status":"allowed","resetsAt":1.5})",
      R"("rate_limit_info":null)",
      R"("x":1)",
  };
  for (const char* body : refused) EXPECT_EQ(reads(line_of("rate_limit_event", body)), "raw:rate_limit_event") << body;
  // Written out by hand because `line_of` would add the `session_id` whose absence is being
  // tested.
  EXPECT_EQ(reads(R"({"type":"rate_limit_event","rate_limit_info":{"status":"a"},"uuid":"u"})"),
            "raw:rate_limit_event");

  // The array form of the info may end after any position from status on.
  EXPECT_TRUE(messages::SdkRateLimitInfo::from_json(Json::parse(R"(["allowed"])")));
  // Positions follow the written key order: status, `resetsAt`, `rateLimitType`, `utilization`.
  EXPECT_TRUE(messages::SdkRateLimitInfo::from_json(Json::parse(R"(["allowed",17,"seven_day",0.5])")));
  // The short form is allowed for the info only. The event around it still needs its session id,
  // so two positions are not enough.
  EXPECT_FALSE(messages::SdkRateLimitEvent::from_json(Json::parse(R"([["allowed"],"u"])")));
}

// ---- stream events, progress, status ----

TEST(StreamAndStatus, Tables) {
  struct Case {
    std::string line;
    const char* outcome;
  };
  // A stream event takes any JSON as its event, null included, but the key must be there. A null
  // heartbeat is unset, while 1 is not taken for true. `is_authenticating` is refused, so the
  // snake case spellings of the user flags are no general rule. In the array form an unset parent
  // id must be given as null; leaving it out shifts the uuid and session id one place forward and
  // the record cannot be read.
  const std::vector<Case> cases = {
      {line_of("stream_event", R"("event":null)"), "ok"},
      {line_of("stream_event", R"("event":[1,{"a":[[]]}],"parent_tool_use_id":null)"), "ok"},
      {line_of("stream_event", R"("parent_tool_use_id":"p")"), "raw:stream_event"},
      {line_of("tool_progress", R"("tool_use_id":"t","tool_name":"Bash","elapsed_time_seconds":3)"), "ok"},
      {line_of("tool_progress", R"("tool_use_id":"t","tool_name":"Bash","elapsed_time_seconds":"3")"),
       "raw:tool_progress"},
      {line_of("tool_progress", R"("tool_use_id":"t","tool_name":"Bash","elapsed_time_seconds":1,"heartbeat":null)"),
       "ok"},
      {line_of("tool_progress", R"("tool_use_id":"t","tool_name":"Bash","elapsed_time_seconds":1,"heartbeat":1)"),
       "raw:tool_progress"},
      {line_of("tool_use_summary", R"("summary":"","preceding_tool_use_ids":[])"), "ok"},
      {line_of("tool_use_summary", R"("summary":"s")"), "raw:tool_use_summary"},
      {line_of("tool_use_summary", R"("summary":"s","preceding_tool_use_ids":[1])"), "raw:tool_use_summary"},
      {line_of("auth_status", R"("isAuthenticating":true,"output":[])"), "ok"},
      {line_of("auth_status", R"("isAuthenticating":"true","output":[])"), "raw:auth_status"},
      {line_of("auth_status", R"("is_authenticating":true,"output":[])"), "raw:auth_status"},
      {line_of("auth_status", R"("isAuthenticating":false)"), "raw:auth_status"},
      {line_of("prompt_suggestion", R"("suggestion":"")"), "ok"},
      {R"({"type":"prompt_suggestion","suggestion":"x","session_id":"s"})", "raw:prompt_suggestion"},
      {R"(["stream_event",{"e":1},null,"u","s"])", "ok"},
      {R"(["stream_event",{"e":1},"u","s"])", "raw:unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(reads(c.line), c.outcome) << c.line;

  auto p = known<messages::SdkToolProgressMessage>(
      line_of("tool_progress",
              R"("tool_use_id":"t","tool_name":"Bash","elapsed_time_seconds":7,"subagent_retry":{"attempt":2})"));
  EXPECT_EQ(p.elapsed_time_seconds, 7.0);
  EXPECT_FALSE(p.heartbeat);
  ASSERT_TRUE(p.subagent_retry);
  // Two steps are needed to reach the value: the optional is dereferenced first, then the JSON
  // wrapper inside it.
  EXPECT_EQ((*p.subagent_retry)->at("attempt"), 2);

  EXPECT_EQ(messages::SdkStreamEvent::from_json(Json::parse(R"({"uuid":"u","session_id":"s"})")).error(),
            "missing field `event`");
  // The output list is required even if there is nothing to show; the table above accepts it when
  // empty.
  EXPECT_EQ(
      messages::SdkAuthStatusMessage::from_json(Json::parse(R"({"isAuthenticating":true,"uuid":"u","session_id":"s"})"))
          .error(),
      "missing field `output`");
}

// ---- active goal and conversation reset ----

TEST(GoalAndReset, Tables) {
  struct Case {
    std::string line;
    const char* outcome;
  };
  // `last_reason` is left out so that the checks at the end can show it is optional.
  const char* goal = R"("value":{"condition":"tests pass","iterations":2,"set_at":1700000000,"tokens_at_start":900})";
  // A null `value` and a missing one both read, but an empty object does not, since a goal must
  // have its condition. Iterations must be a whole number of zero or more, while `set_at` may have
  // a fraction, as 2.5 in the array form `["c",1,2.5,3]` shows. A reset needs its new conversation
  // id; its trigger is free text, and its timestamp must be a string or null.
  const std::vector<Case> cases = {
      {line_of("active_goal", R"("value":null)"), "ok"},
      {line_of("active_goal", ""), "ok"},
      {line_of("active_goal", goal), "ok"},
      {line_of("active_goal", R"("value":{})"), "raw:active_goal"},
      {line_of("active_goal", R"("value":{"condition":"c","iterations":-1,"set_at":1,"tokens_at_start":1})"),
       "raw:active_goal"},
      {line_of("active_goal", R"("value":{"condition":"c","iterations":1.5,"set_at":1,"tokens_at_start":1})"),
       "raw:active_goal"},
      {line_of("active_goal", R"("value":{"condition":"c","iterations":1,"set_at":"now","tokens_at_start":1})"),
       "raw:active_goal"},
      {line_of("active_goal", R"("value":["c",1,2.5,3])"), "ok"},
      {line_of("conversation_reset", R"("new_conversation_id":"c2")"), "ok"},
      {line_of("conversation_reset", R"("new_conversation_id":"c2","trigger":"anything at all","timestamp":null)"),
       "ok"},
      {line_of("conversation_reset", R"("new_conversation_id":"c2","timestamp":17)"), "raw:conversation_reset"},
      {line_of("conversation_reset", R"("trigger":"clear")"), "raw:conversation_reset"},
  };
  for (const auto& c : cases) EXPECT_EQ(reads(c.line), c.outcome) << c.line;

  auto g = known<messages::SdkActiveGoalMessage>(line_of("active_goal", goal));
  ASSERT_TRUE(g.value);
  // The whole number from the line is held as a double, which represents 1700000000 exactly, so
  // plain equality is enough.
  EXPECT_EQ(g.value->set_at, 1700000000.0);
  EXPECT_FALSE(g.value->last_reason);
  // Of the several keys missing from an empty goal, the condition is the one reported.
  EXPECT_EQ(messages::SdkActiveGoal::from_json(Json::parse(R"({})")).error(), "missing field `condition`");
}

}  // namespace
