// The `system` event records: recognition of the kind by `subtype`, and each
// record's keys, types and array form.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "claude_agent_sdk/protocol.h"

namespace {

namespace protocol = claude_agent_sdk::protocol;
namespace messages = claude_agent_sdk::protocol::messages;
using Json = nlohmann::ordered_json;

// The system value of `subtype` with `body` and the closing uuid and session id.
Json system_value(std::string_view subtype, std::string_view body) {
  // The doubled brace is fmt's escape for a literal `{`, and the object stays open so that the
  // body and the closing keys can follow. With subtype `status` and an empty body the final text
  // is `{"type":"system","subtype":"status","uuid":"u-1","session_id":"s-1"}`.
  std::string text = fmt::format(R"({{"type":"system","subtype":"{}")", subtype);
  // `body` holds bare members without braces or outer commas. The comma is added only when there
  // is a body, since `,,` would make `Json::parse` throw before the reader under test is reached.
  if (!body.empty()) text += "," + std::string(body);
  return Json::parse(text + R"(,"uuid":"u-1","session_id":"s-1"})");
}

// "ok" or the reader's message.
std::string read_error(const Json& value) {
  // This goes through the tagged reader, which picks the record by `subtype` first, so an outcome
  // can come from the tag, from the chosen record or from a value nested in it.
  auto r = messages::SdkSystemMessage::from_json(value);
  return r ? "ok" : r.error();
}

// Reads a value that is expected to succeed and returns a copy of its record. `T` must be one of
// the alternatives of `record` and default constructible. The checks are EXPECT and not ASSERT
// because ASSERT returns without a value, which a function returning `T` cannot do. After a
// failure the caller goes on with an empty `T`, so its own checks may fail as well.
template <class T>
T record_of(std::string_view subtype, std::string_view body) {
  auto r = messages::SdkSystemMessage::from_json(system_value(subtype, body));
  EXPECT_TRUE(r) << subtype << ": " << (r ? "" : r.error());
  if (!r) return T{};
  // `get_if` gives null when the subtype selected another alternative. The pointer leads into the
  // local `r`, so the record has to be copied out before the function returns.
  const T* record = std::get_if<T>(&r->record);
  EXPECT_NE(record, nullptr) << subtype;
  return record ? *record : T{};
}

// The members that `init` cannot do without, apart from the uuid and session id that
// `system_value` adds. There is no trailing comma, so text appended to it starts with one. An
// appended key that is already here replaces the earlier value, because the JSON parser keeps the
// last of two equal keys.
const char* init_required =
    R"("apiKeySource":"none","claude_code_version":"2.1.0","cwd":"/work","tools":[],"mcp_servers":[],)"
    R"("model":"claude-x","permissionMode":"default","slash_commands":[],"output_style":"default",)"
    R"("skills":[],"plugins":[])";

TEST(SystemRecognition, SubtypeNamesIndicesAndFailures) {
  struct Case {
    Json value;
    std::string outcome;
  };
  // The tag may be a name or an index. Index 2 is `status`, the third name, and 27 is
  // `informational`, the last of 28, so 28 is the first one out of range. A negative, fractional
  // or null tag is a type error instead, reported before any other field is looked at. In the
  // array form the first element is the tag and the rest are the record's values:
  // `["worker_shutting_down"]` alone leaves length 0 of the 3 needed, while `[]` has no tag and so
  // lacks `subtype`.
  const std::vector<Case> cases = {
      {Json::parse(R"({"uuid":"u","subtype":"status","session_id":"s"})"), "ok"},
      {Json::parse(R"({"uuid":"u","session_id":"s","status":"compacting","subtype":"status"})"), "ok"},
      {Json::parse(R"({"subtype":2,"uuid":"u","session_id":"s"})"), "ok"},
      {Json::parse(R"({"subtype":27,"content":"c","level":"info","uuid":"u","session_id":"s"})"), "ok"},
      {Json::parse(R"({"subtype":28,"uuid":"u","session_id":"s"})"),
       "invalid value: integer `28`, expected variant index 0 <= i < 28"},
      {Json::parse(R"({"subtype":-1})"), "invalid type: integer `-1`, expected variant identifier"},
      {Json::parse(R"({"subtype":1.5})"), "invalid type: floating point `1.5`, expected variant identifier"},
      {Json::parse(R"({"subtype":null})"), "invalid type: null, expected variant identifier"},
      {Json::parse(R"({"uuid":"u"})"), "missing field `subtype`"},
      {Json::parse(R"([])"), "missing field `subtype`"},
      {Json::parse(R"("init")"), "invalid type: string \"init\", expected internally tagged enum SdkSystemMessage"},
      {Json::parse(R"(["worker_shutting_down","done","u","s"])"), "ok"},
      {Json::parse(R"(["worker_shutting_down"])"),
       "invalid length 0, expected struct SdkWorkerShuttingDownMessage with 3 elements"},
  };
  // EXPECT does not end the test, so each row runs even after a mismatch, and the dumped value
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.value), c.outcome) << c.value.dump();

  // The names stand in index order, and the error text repeats them in that order. Adding,
  // removing or moving a subtype changes this string, the upper bound of 28 in the table above and
  // the indices used there.
  const std::string all_names =
      "one of `init`, `compact_boundary`, `status`, `api_retry`, `model_refusal_fallback`, `local_command_output`, "
      "`hook_started`, `hook_progress`, `hook_response`, `plugin_install`, `task_notification`, `task_started`, "
      "`task_updated`, `task_progress`, `thinking_tokens`, `session_state_changed`, `commands_changed`, "
      "`notification`, `files_persisted`, `memory_recall`, `elicitation_complete`, `permission_denied`, "
      "`mirror_error`, `control_request_progress`, `model_refusal_no_fallback`, `background_tasks_changed`, "
      "`worker_shutting_down`, `informational`";
  // Names match exactly: `Init` differs in case and `init ` has a trailing space, and neither is
  // folded or trimmed. The empty string is reported as an unknown variant too, not as a missing
  // field.
  for (const char* unknown : {"Init", "init ", "", "success", "control_request"}) {
    EXPECT_EQ(read_error(Json{{"subtype", unknown}}),
              fmt::format("unknown variant `{}`, expected {}", unknown, all_names));
  }

  // Every subtype name selects the record of its index.
  for (std::size_t i = 0; i < messages::system_subtype_count; ++i) {
    auto r = messages::SdkSystemMessage::from_json(Json{{"subtype", messages::system_subtype_name(i)}});
    EXPECT_FALSE(r);  // no record reads from nothing
  }
  // A complete record ties the three views of a kind together: the name in the input, the name
  // given back by `subtype()` and the position of the alternative in the variant, which is 0 for
  // `init`.
  auto init = messages::SdkSystemMessage::from_json(system_value("init", init_required));
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ(init->subtype(), "init");
  EXPECT_EQ(init->record.index(), 0u);
}

TEST(SystemInit, RequiredOptionalAndNestedLists) {
  auto init = record_of<messages::SystemInit>("init", init_required);
  EXPECT_EQ(init.api_key_source, "none");
  EXPECT_EQ(init.permission_mode, "default");
  // Optional fields that are absent stay unset and do not turn into empty lists. The full record
  // below shows the other state, where `"agents":[]` gives a list that is present and has no
  // elements.
  EXPECT_FALSE(init.agents);
  EXPECT_FALSE(init.betas);
  EXPECT_FALSE(init.plugin_errors);
  EXPECT_FALSE(init.effort);
  EXPECT_FALSE(init.capabilities);
  EXPECT_EQ(init.session_id, "s-1");

  // The appended text repeats `permissionMode`, `cwd`, `mcp_servers` and `plugins`, so the later
  // values are the ones read: `cwd` ends as `/b`, not `/work` or `/a`. Keys are case sensitive,
  // which makes `Model` an unknown key that leaves `model` at `claude-x`. The unknown `extra`
  // inside a server entry is passed over in the same way.
  auto full = record_of<messages::SystemInit>(
      "init", std::string(init_required) +
                  R"(,"agents":[],"plugin_errors":[{"e":1},"text",3,null],"permissionMode":"","cwd":"/a","cwd":"/b",)"
                  R"("mcp_servers":[{"name":"quorb","status":"connected","extra":[1]}],)"
                  R"("plugins":[{"name":"p","path":"/p"},["q","/q","market"]],"Model":"ignored")");
  ASSERT_TRUE(full.agents);
  EXPECT_TRUE(full.agents->empty());
  ASSERT_TRUE(full.plugin_errors);
  // The elements of `plugin_errors` are kept as JSON of whatever kind: an object, a string, a
  // number and a null make 4. The null counts as an element and is reached through `->` as a JSON
  // null, so the handle itself is not empty.
  EXPECT_EQ(full.plugin_errors->size(), 4u);
  EXPECT_TRUE((*full.plugin_errors)[3]->is_null());
  // An empty mode is accepted and kept, so the field is a plain string and not checked against a
  // set of known modes.
  EXPECT_EQ(full.permission_mode, "");
  EXPECT_EQ(full.cwd, "/b");
  EXPECT_EQ(full.mcp_servers.at(0).status, "connected");
  // The second plugin is written as an array, where position decides the field: `q` is the name,
  // `/q` the path and `market` the source. It has 3 of the 4 values, which is enough because the
  // one left off is optional.
  EXPECT_EQ(full.plugins.at(1).source, "market");
  EXPECT_FALSE(full.plugins.at(0).version);
  EXPECT_EQ(full.model, "claude-x");

  struct Case {
    std::string body;
    std::string outcome;
  };
  // A `std::string` is needed here because two string literals or `const char*` values cannot be
  // joined with `+`.
  const std::string base = init_required;
  // Null is allowed for the optional `agents` but not for the required `tools`, where it replaces
  // the empty list of the base text. One bad element fails the whole record. For a plugin in array
  // form, 1 value is too few and names the struct with its 4 elements, while 5 values give a
  // different message about surplus elements. A plugin that is neither map nor array is a type
  // error naming the struct.
  const std::vector<Case> cases = {
      {base + R"(,"agents":null)", "ok"},
      {base + R"(,"agents":["a",1])", "invalid type: integer `1`, expected a string"},
      {base + R"(,"tools":null)", "invalid type: null, expected a sequence"},
      {R"("model":"m")", "missing field `apiKeySource`"},
      {base + R"(,"plugins":{})", "invalid type: map, expected a sequence"},
      {base + R"(,"mcp_servers":[{"name":"x"}])", "missing field `status`"},
      {base + R"(,"plugins":[{"name":"p","path":"/p","version":2}])", "invalid type: integer `2`, expected a string"},
      {base + R"(,"plugins":[["p"]])", "invalid length 1, expected struct PluginInfo with 4 elements"},
      {base + R"(,"plugins":[["p","/p","s","v","x"]])", "invalid length 5, expected fewer elements in array"},
      {base + R"(,"plugins":["p"])", "invalid type: string \"p\", expected struct PluginInfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(system_value("init", c.body)), c.outcome) << c.body;

  // Without tools the record names tools.
  Json no_tools = system_value("init", init_required);
  // Appended text can add or replace a key but not remove one, so the absent `tools` is made by
  // erasing it from the parsed value.
  no_tools.erase("tools");
  EXPECT_EQ(read_error(no_tools), "missing field `tools`");
  // The array form takes all 19 values.
  EXPECT_EQ(messages::SystemInit::from_json(Json::parse(R"([null])")).error(),
            "invalid length 1, expected struct SystemInit with 19 elements");
  // `from_json` of a record type takes no tag, so the length counts from the first field. Here `a`
  // fills the first of 2 fields and the second is lacking, hence length 1.
  EXPECT_EQ(messages::McpServerStatus::from_json(Json::parse(R"(["a"])")).error(),
            "invalid length 1, expected struct McpServerStatus with 2 elements");
}

TEST(CompactionStatusHookResponse, Table) {
  struct Case {
    const char* subtype;
    std::string body;
    std::string outcome;
  };
  // `pre_tokens` covers the full u64 range: 18446744073709551615 is its maximum. One more no
  // longer fits an integer, so the JSON parser stores it as a double and the reader reports a
  // floating point number. A fraction form such as `1.0` is refused although its value is whole.
  // `exit_code` is an i32, so 2147483648 is one past its maximum, while null and -1 are accepted.
  // `status` may be null or absent, but `compact_metadata` may be neither. `NotAnEvent` passes
  // because hook event names are not checked against a list.
  const std::vector<Case> cases = {
      {"compact_boundary", R"("compact_metadata":{"trigger":"auto","pre_tokens":0})", "ok"},
      {"compact_boundary", R"("compact_metadata":{"trigger":"manual","pre_tokens":18446744073709551615})", "ok"},
      {"compact_boundary", R"("compact_metadata":{"trigger":"auto","pre_tokens":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"compact_boundary", R"("compact_metadata":{"trigger":"auto","pre_tokens":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {"compact_boundary", R"("compact_metadata":{"trigger":"auto","pre_tokens":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"compact_boundary", R"("compact_metadata":["auto",5])", "ok"},
      {"compact_boundary", R"("compact_metadata":["auto"])",
       "invalid length 1, expected struct CompactMetadata with 2 elements"},
      {"compact_boundary", R"("compact_metadata":["auto",5,6])", "invalid length 3, expected fewer elements in array"},
      {"compact_boundary", R"("compact_metadata":null)", "invalid type: null, expected struct CompactMetadata"},
      {"compact_boundary", "", "missing field `compact_metadata`"},
      {"status", "", "ok"},
      {"status", R"("status":null)", "ok"},
      {"status", R"("status":5)", "invalid type: integer `5`, expected a string"},
      {"hook_response", R"("hook_name":"h","hook_event":"NotAnEvent","stdout":"","stderr":"","exit_code":-1)", "ok"},
      {"hook_response", R"("hook_name":"h","hook_event":"e","stdout":"","stderr":"","exit_code":null)", "ok"},
      {"hook_response", R"("hook_name":"h","hook_event":"e","stdout":"","stderr":"","exit_code":2147483648)",
       "invalid value: integer `2147483648`, expected i32"},
      {"hook_response", R"("hook_name":"h","hook_event":"e","output":"o","stderr":"")", "missing field `stdout`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(system_value(c.subtype, c.body)), c.outcome) << c.body;

  // `system_value` would add the uuid, so this value is written out by hand. The optional `status`
  // is absent without an error, which leaves `uuid` as the first field to be reported.
  EXPECT_EQ(read_error(Json::parse(R"({"subtype":"status"})")), "missing field `uuid`");
  EXPECT_EQ(messages::HookResponse::from_json(Json::parse(R"([null,"h"])")).error(),
            "invalid length 2, expected struct HookResponse with 10 elements");
  // Null fills the optional first field and `u` the second, so reading stops at the third. Length
  // 2 is the number of values found, not the position of a bad one.
  EXPECT_EQ(messages::StatusUpdate::from_json(Json::parse(R"([null,"u"])")).error(),
            "invalid length 2, expected struct StatusUpdate with 3 elements");
  EXPECT_EQ(messages::CompactBoundary::from_json(Json::parse(R"([["a",1]])")).error(),
            "invalid length 1, expected struct CompactBoundary with 3 elements");

  auto hook = record_of<messages::HookResponse>(
      "hook_response", R"("hook_id":"h1","hook_name":"guard","hook_event":"PreToolUse","stdout":"ok","stderr":"",)"
                       R"("exit_code":0,"outcome":"success")");
  // The member is called `stdout_text` while the key is `stdout`, a name that the C standard
  // library defines as a macro and that cannot safely name a member.
  EXPECT_EQ(hook.stdout_text, "ok");
  EXPECT_EQ(hook.exit_code, 0);
}

TEST(ApiRetryAndRefusalFallback, Table) {
  // The tail shared by most `api_retry` rows. It leaves out `attempt`, which those rows put in
  // front with their own trailing comma. Rows that vary or drop `error` spell out all their
  // members instead.
  const std::string retry = R"("max_retries":10,"retry_delay_ms":500,"error":"rate_limit")";
  struct Case {
    const char* subtype;
    std::string body;
    std::string outcome;
  };
  // The numeric limits differ by field. `attempt` is a u32, so 4294967295 passes and 4294967296
  // does not. `error_status` is a signed i64, so -1 passes and 9223372036854775808 is one too
  // large. An `error` string not known in advance is accepted, but null is not. For `no_response`,
  // null means absent, while `{}` means present and must therefore hold both of its fields. An
  // empty `retracted_message_uuids` is valid, but its elements must be strings.
  const std::vector<Case> cases = {
      {"api_retry", R"("attempt":0,)" + retry, "ok"},
      {"api_retry", R"("attempt":4294967295,)" + retry, "ok"},
      {"api_retry", R"("attempt":4294967296,)" + retry, "invalid value: integer `4294967296`, expected u32"},
      {"api_retry", R"("attempt":2.0,)" + retry, "invalid type: floating point `2.0`, expected u32"},
      {"api_retry", R"("attempt":1,"error_status":-1,)" + retry, "ok"},
      {"api_retry", R"("attempt":1,"error_status":9223372036854775808,)" + retry,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"api_retry", R"("attempt":1,"max_retries":1,"retry_delay_ms":1,"error":"new_kind")", "ok"},
      {"api_retry", R"("attempt":1,"max_retries":1,"retry_delay_ms":1)", "missing field `error`"},
      {"api_retry", R"("attempt":1,"max_retries":1,"retry_delay_ms":1,"error":null)",
       "invalid type: null, expected string or map"},
      {"api_retry", R"("attempt":1,"no_response":null,)" + retry, "ok"},
      {"api_retry", R"("attempt":1,"no_response":{},)" + retry, "missing field `waited_ms`"},
      {"api_retry", R"("attempt":1,"no_response":{"waited_ms":1},)" + retry, "missing field `retry_wait_ms`"},
      {"api_retry", R"("attempt":1,"no_response":[3000,1000],)" + retry, "ok"},
      {"api_retry", R"("uuid":"x")", "missing field `attempt`"},
      {"model_refusal_fallback",
       R"("trigger":"t","direction":"down","original_model":"a","fallback_model":"b","content":"")", "ok"},
      {"model_refusal_fallback",
       R"("trigger":"t","direction":"d","original_model":"a","fallback_model":"b","content":"c","retracted_message_uuids":[])",
       "ok"},
      {"model_refusal_fallback",
       R"("trigger":"t","direction":"d","original_model":"a","fallback_model":"b","content":"c","retracted_message_uuids":[1])",
       "invalid type: integer `1`, expected a string"},
      {"model_refusal_fallback",
       R"("trigger":"t","direction":"d","original_model":"a","fallback_model":"b","content":"c","retracted_message_uuids":"u")",
       "invalid type: string \"u\", expected a sequence"},
      {"model_refusal_fallback", R"("trigger":"t","original_model":"a","fallback_model":"b","content":"c")",
       "missing field `direction`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(system_value(c.subtype, c.body)), c.outcome) << c.body;

  // The array form of `no_response` has no keys, so these two checks fix the order of its values:
  // 3000 is `waited_ms` and 1000 is `retry_wait_ms`. Swapping the fields in the reader would still
  // parse, and only these checks would notice.
  auto r = record_of<messages::SdkApiRetryMessage>("api_retry", R"("attempt":1,"no_response":[3000,1000],)" + retry);
  EXPECT_EQ(r.error, messages::AssistantMessageError::RateLimit);
  ASSERT_TRUE(r.no_response);
  EXPECT_EQ(r.no_response->waited_ms, 3000u);
  EXPECT_EQ(r.no_response->retry_wait_ms, 1000u);
  EXPECT_EQ(messages::SdkApiRetryMessage::from_json(Json::parse(R"([1])")).error(),
            "invalid length 1, expected struct SdkApiRetryMessage with 8 elements");
  EXPECT_EQ(messages::SdkModelRefusalFallbackMessage::from_json(Json::parse(R"([])")).error(),
            "invalid length 0, expected struct SdkModelRefusalFallbackMessage with 13 elements");
}

TEST(HookCommandAndPluginEvents, Table) {
  struct Case {
    const char* subtype;
    std::string body;
    std::string outcome;
  };
  // The `hook_progress` row lists its members in another order than the other hook rows and adds
  // `exit_code` and `outcome`; neither stops the read. In `plugin_install`, `name` and `error` may
  // be null, but a value of the wrong type is still an error. For `content` an empty string is a
  // value, whereas null is not.
  const std::vector<Case> cases = {
      {"hook_started", R"("hook_id":"h","hook_name":"n","hook_event":"SomethingNew")", "ok"},
      {"hook_started", R"("hook_id":"h","hook_name":"n")", "missing field `hook_event`"},
      {"hook_progress",
       R"("output":"","stderr":"","stdout":"","hook_event":"e","hook_name":"n","hook_id":"h","exit_code":1,"outcome":"x")",
       "ok"},
      {"plugin_install", R"("status":"")", "ok"},
      {"plugin_install", R"("status":"installed","name":null,"error":null)", "ok"},
      {"plugin_install", R"("name":"p")", "missing field `status`"},
      {"plugin_install", R"("status":"s","name":3)", "invalid type: integer `3`, expected a string"},
      {"local_command_output", R"("content":null)", "invalid type: null, expected a string"},
      {"local_command_output", R"("content":"")", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(system_value(c.subtype, c.body)), c.outcome) << c.body;

  auto progress = record_of<messages::SdkHookProgressMessage>(
      "hook_progress", R"("hook_id":"h","hook_name":"n","hook_event":"e","stdout":"","stderr":"","output":"")");
  EXPECT_EQ(progress.stdout_text, "");
  auto install = record_of<messages::SdkPluginInstallMessage>("plugin_install", R"("status":"ok","name":"")");
  // `name` was given as an empty string and must stay distinct from the absent `error`, which is
  // unset.
  EXPECT_EQ(install.name, "");
  EXPECT_FALSE(install.error);
}

TEST(TaskEvents, Table) {
  // Kept as `const char*`, so the row that uses it wraps its literal in `std::string` before
  // joining the two.
  const char* usage = R"("usage":{"total_tokens":10,"tool_uses":2,"duration_ms":300})";
  struct Case {
    const char* subtype;
    std::string body;
    std::string outcome;
  };
  // `spawn_depth` is a u32 and refuses -1, 2.0 and 4294967296, each with its own message: out of
  // range integers are invalid values, and floating point numbers are invalid types. `patch`
  // itself is required and may not be null, yet `{}` is a valid patch because its fields are
  // optional. For the same reason the array `["running"]` may stop after one value. In `usage`, by
  // contrast, a single absent count fails the record.
  const std::vector<Case> cases = {
      {"task_started", R"("task_id":"t","description":"d","spawn_depth":4294967295)", "ok"},
      {"task_started", R"("task_id":"t","description":"d","spawn_depth":4294967296)",
       "invalid value: integer `4294967296`, expected u32"},
      {"task_started", R"("task_id":"t","description":"d","spawn_depth":-1)",
       "invalid value: integer `-1`, expected u32"},
      {"task_started", R"("task_id":"t","description":"d","spawn_depth":2.0)",
       "invalid type: floating point `2.0`, expected u32"},
      {"task_started", R"("task_id":"t","description":"d","is_backgrounded":null)", "ok"},
      {"task_started", R"("task_id":"t","description":"d","is_backgrounded":"true")",
       "invalid type: string \"true\", expected a boolean"},
      {"task_progress", R"("task_id":"t","description":"d")", "missing field `usage`"},
      {"task_progress", std::string(R"("task_id":"t","description":"d",)") + usage, "ok"},
      {"task_progress", R"("task_id":"t","description":"d","usage":{"total_tokens":1,"tool_uses":3.0,"duration_ms":1})",
       "invalid type: floating point `3.0`, expected u64"},
      {"task_progress", R"("task_id":"t","description":"d","usage":{"total_tokens":1,"tool_uses":3})",
       "missing field `duration_ms`"},
      {"task_updated", R"("task_id":"t","patch":{})", "ok"},
      {"task_updated", R"("task_id":"t")", "missing field `patch`"},
      {"task_updated", R"("task_id":"t","patch":null)", "invalid type: null, expected struct SdkTaskUpdatedPatch"},
      {"task_updated", R"("task_id":"t","patch":["running"])", "ok"},
      {"task_notification", R"("task_id":"t","status":"completed","output_file":"/o")", "missing field `summary`"},
      {"task_notification", R"("task_id":"t","status":"s","output_file":"/o","summary":"","usage":null)", "ok"},
      {"task_notification", R"("task_id":"t","status":"s","output_file":"/o","summary":"","resource_links":{})",
       "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(system_value(c.subtype, c.body)), c.outcome) << c.body;

  // `status` occurs twice and the later `b` is kept, and the unknown `x` is ignored. `end_time` is
  // written as an integer but compared as a floating point value: this field takes whole numbers,
  // whereas the integer fields refuse `2.0`.
  auto patch = record_of<messages::SdkTaskUpdatedMessage>(
      "task_updated", R"("task_id":"t","patch":{"status":"a","end_time":1700000000,"status":"b","x":{}})");
  EXPECT_EQ(patch.patch.status, "b");
  EXPECT_EQ(patch.patch.end_time, 1700000000.0);
  EXPECT_FALSE(patch.patch.is_backgrounded);

  auto note = record_of<messages::SdkTaskNotificationMessage>(
      "task_notification",
      R"("task_id":"t","status":"s","output_file":"/o","summary":"","resource_links":[1,"two",{"three":3}])");
  ASSERT_TRUE(note.resource_links);
  EXPECT_EQ(note.resource_links->size(), 3u);
  // Links are kept as raw JSON of mixed kinds. The inner `*` unwraps the optional list and the
  // outer one the element, so the comparison is between JSON values and not between handles.
  EXPECT_EQ(*(*note.resource_links)[2], Json::parse(R"({"three":3})"));
  EXPECT_FALSE(note.usage);

  auto empty_links = record_of<messages::SdkTaskNotificationMessage>(
      "task_notification", R"("task_id":"t","status":"s","output_file":"/o","summary":"","resource_links":[])");
  // An empty list in the input is present and empty, unlike the `usage` above, which was left out
  // and is unset.
  ASSERT_TRUE(empty_links.resource_links);
  EXPECT_TRUE(empty_links.resource_links->empty());

  // An empty array succeeds where every field may be absent. `SdkTaskUsage` below requires all 3
  // of its counts, so 2 values are too few.
  EXPECT_TRUE(messages::SdkTaskUpdatedPatch::from_json(Json::parse(R"([])")));
  EXPECT_EQ(messages::SdkTaskUsage::from_json(Json::parse(R"([1,2])")).error(),
            "invalid length 2, expected struct SdkTaskUsage with 3 elements");
}

TEST(BackgroundMemoryFiles, Table) {
  struct Case {
    const char* subtype;
    std::string body;
    std::string outcome;
  };
  // A background task in array form needs at least 5 values, since `description` is the fifth; the
  // nulls hold the places of optional fields before it, and the last two may be left off.
  // `ambient` takes a JSON boolean, so 0 is refused. A recalled memory may have null `content` or
  // end before it, but needs `scope`. `Mode` with a capital does not count as `mode`.
  const std::vector<Case> cases = {
      {"background_tasks_changed", R"("tasks":[])", "ok"},
      {"background_tasks_changed", "", "missing field `tasks`"},
      {"background_tasks_changed", R"("tasks":null)", "invalid type: null, expected a sequence"},
      {"background_tasks_changed", R"("tasks":[{"task_id":"t","task_type":"shell"}])", "missing field `description`"},
      {"background_tasks_changed", R"("tasks":[{"task_id":"t","task_type":"shell","description":"d","ambient":0}])",
       "invalid type: integer `0`, expected a boolean"},
      {"background_tasks_changed", R"("tasks":[["t",null,"shell",null,"d"],["t",null,"shell",null,"d","p",true]])",
       "ok"},
      {"background_tasks_changed", R"("tasks":[5])", "invalid type: integer `5`, expected struct SdkBackgroundTask"},
      {"memory_recall", R"("mode":"auto","memories":[])", "ok"},
      {"memory_recall", R"("mode":"auto","memories":[{"path":"/m","scope":"user","content":null}])", "ok"},
      {"memory_recall", R"("mode":"auto","memories":[{"path":"/m","scope":"user","content":1}])",
       "invalid type: integer `1`, expected a string"},
      {"memory_recall", R"("mode":"auto","memories":[{"path":"/m"}])", "missing field `scope`"},
      {"memory_recall", R"("Mode":"auto","memories":[])", "missing field `mode`"},
      {"memory_recall", R"("mode":"auto","memories":[["/m","user"]])", "ok"},
      {"files_persisted", R"("files":[],"failed":[],"processed_at":"2026-01-01T00:00:00Z")", "ok"},
      {"files_persisted", R"("files":[],"processed_at":"t")", "missing field `failed`"},
      {"files_persisted", R"("files":[],"failed":[],"processed_at":1)", "invalid type: integer `1`, expected a string"},
      {"files_persisted", R"("files":[{"filename":"a"}],"failed":[],"processed_at":"t")", "missing field `file_id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(system_value(c.subtype, c.body)), c.outcome) << c.body;

  auto tasks = record_of<messages::SdkBackgroundTasksChangedMessage>(
      "background_tasks_changed", R"("tasks":[{"task_id":"t","task_type":"shell","description":"d","ambient":false},)"
                                  R"({"task_id":"t","task_type":"agent","description":"d2"}])");
  // Both entries carry the task id `t` and both are kept, as the list is not merged by id. The
  // check is an ASSERT because indexing past the end of a vector is undefined.
  ASSERT_EQ(tasks.tasks.size(), 2u);
  // An `ambient` of false must be told apart from an absent one. Comparing with `false` looks at
  // the stored value, while the truth test on the next line asks whether there is a value at all.
  EXPECT_EQ(tasks.tasks[0].ambient, false);
  EXPECT_FALSE(tasks.tasks[1].ambient);
  EXPECT_EQ(tasks.tasks[1].task_type, "agent");

  auto files = record_of<messages::SdkFilesPersistedEvent>(
      "files_persisted",
      R"("files":[{"filename":"a.txt","file_id":"f1"}],"failed":[{"filename":"b","error":"too big"}],"processed_at":"t")");
  // `at` throws on an empty list, so if `record_of` has failed and returned an empty record, the
  // test stops with an exception instead of reading past the end. The `t` given for `processed_at`
  // passes because the field is plain text and is not parsed as a time.
  EXPECT_EQ(files.files.at(0).file_id, "f1");
  EXPECT_EQ(files.failed.at(0).error, "too big");
}

TEST(SessionCommandsThinkingShutdown, Table) {
  struct Case {
    const char* subtype;
    std::string body;
    std::string outcome;
  };
  // `argumentHint` may be left out but may not be null, unlike optional fields such as
  // `user_message_uuid`. Commands are read in order, and a fault in a later one fails the whole
  // message, as with `b`, which has no description. Both token counts are u64, the delta included,
  // so a decrease such as -5 cannot be expressed. `worker_shutting_down` ignores the extra
  // `content` and `tag`, and takes an empty `reason`.
  const std::vector<Case> cases = {
      {"session_state_changed", R"("state":"")", "ok"},
      {"session_state_changed", "", "missing field `state`"},
      {"commands_changed", R"("commands":[])", "ok"},
      {"commands_changed", "", "missing field `commands`"},
      {"commands_changed", R"("commands":null)", "invalid type: null, expected a sequence"},
      {"commands_changed", R"("commands":{})", "invalid type: map, expected a sequence"},
      {"commands_changed", R"("commands":[{"name":"review","description":"d","argumentHint":null}])",
       "invalid type: null, expected a string"},
      {"commands_changed", R"("commands":[{"name":"a","description":"d"},{"name":"b"}])",
       "missing field `description`"},
      {"commands_changed", R"("commands":[{"name":"a","description":"d","aliases":["x",1]}])",
       "invalid type: integer `1`, expected a string"},
      {"thinking_tokens", R"("estimated_tokens":18446744073709551615,"estimated_tokens_delta":0)", "ok"},
      {"thinking_tokens", R"("estimated_tokens":1,"estimated_tokens_delta":-5)",
       "invalid value: integer `-5`, expected u64"},
      {"thinking_tokens", R"("estimated_tokens":1,"estimated_tokens_delta":12.5)",
       "invalid type: floating point `12.5`, expected u64"},
      {"thinking_tokens", R"("estimated_tokens":1,"estimated_tokens_delta":1,"user_message_uuid":null)", "ok"},
      {"worker_shutting_down", R"("reason":"","content":"x","tag":"y")", "ok"},
      {"worker_shutting_down", "", "missing field `reason`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(system_value(c.subtype, c.body)), c.outcome) << c.body;

  auto commands = record_of<messages::SdkCommandsChangedMessage>(
      "commands_changed",
      R"("commands":[{"name":"a","description":"d"},{"name":"b","description":"e","aliases":[]},["c","f"]])");
  ASSERT_EQ(commands.commands.size(), 3u);
  // An absent `argumentHint` reads as an empty string, so it cannot be told from one given as
  // `""`. `aliases` does keep the difference: unset for the first command, present and empty for
  // the second.
  EXPECT_EQ(commands.commands[0].argument_hint, "");
  EXPECT_FALSE(commands.commands[0].aliases);
  ASSERT_TRUE(commands.commands[1].aliases);
  EXPECT_TRUE(commands.commands[1].aliases->empty());
  EXPECT_NE(commands.commands[0], commands.commands[1]);
  // In array form a command may stop after its name and description, leaving `aliases` unset as if
  // the key were absent.
  EXPECT_EQ(commands.commands[2].name, "c");
  EXPECT_FALSE(commands.commands[2].aliases);
}

TEST(DeniedElicitationMirror, Table) {
  struct Case {
    const char* subtype;
    std::string body;
    std::string outcome;
  };
  // The keys inside `key` are in camel case, so `project_key` and `session_id` there count as
  // unknown and the required ones as missing. Numbers in strings are not converted: `"100"` is no
  // `retry_delay_ms`. `error_status` may be negative, while `attempt`, `max_retries` and
  // `timeout_ms` may not. Priorities and levels are free text, as `soon` and `warn` show. A list
  // of content blocks is refused where `content` is a string.
  const std::vector<Case> cases = {
      {"permission_denied", R"("tool_name":"Bash","tool_use_id":"t","message":"no")", "ok"},
      {"permission_denied", R"("tool_name":"Bash","tool_use_id":"t")", "missing field `message`"},
      {"permission_denied", R"("tool_name":"Bash","tool_use_id":"t","message":"m","decision_reason_type":3)",
       "invalid type: integer `3`, expected a string"},
      {"elicitation_complete", R"("mcp_server_name":"m")", "missing field `elicitation_id`"},
      {"mirror_error", R"("error":"e","key":{"projectKey":"p","sessionId":"s"})", "ok"},
      {"mirror_error", R"("error":"e","key":{"project_key":"p","sessionId":"s"})", "missing field `projectKey`"},
      {"mirror_error", R"("error":"e","key":{"projectKey":"p","session_id":"s"})", "missing field `sessionId`"},
      {"mirror_error", R"("error":"e","key":"p/s")", "invalid type: string \"p/s\", expected struct SdkMirrorErrorKey"},
      {"mirror_error", R"("error":"e","key":["p","s"])", "ok"},
      {"control_request_progress", R"("request_id":"r","status":"retrying")", "ok"},
      {"control_request_progress", R"("request_id":"r")", "missing field `status`"},
      {"control_request_progress", R"("request_id":"r","status":"s","error_status":-1)", "ok"},
      {"control_request_progress", R"("request_id":"r","status":"s","attempt":-1)",
       "invalid value: integer `-1`, expected u32"},
      {"control_request_progress", R"("request_id":"r","status":"s","max_retries":4294967296)",
       "invalid value: integer `4294967296`, expected u32"},
      {"control_request_progress", R"("request_id":"r","status":"s","retry_delay_ms":"100")",
       "invalid type: string \"100\", expected u64"},
      {"model_refusal_no_fallback", R"("original_model":"m","request_id":null,"content":"c")", "ok"},
      {"model_refusal_no_fallback", R"("original_model":"m")", "missing field `content`"},
      {"model_refusal_no_fallback", R"("original_model":"m","content":[{"type":"text"}])",
       "invalid type: sequence, expected a string"},
      {"notification", R"("key":"k","text":"t","priority":"soon")", "ok"},
      {"notification", R"("key":"k","text":"t")", "missing field `priority`"},
      {"notification", R"("key":"k","text":"t","priority":1)", "invalid type: integer `1`, expected a string"},
      {"notification", R"("key":"k","text":"t","priority":"now","timeout_ms":null)", "ok"},
      {"notification", R"("key":"k","text":"t","priority":"now","timeout_ms":-1)",
       "invalid value: integer `-1`, expected u64"},
      {"informational", R"("content":"c")", "missing field `level`"},
      {"informational", R"("level":"info")", "missing field `content`"},
      {"informational", R"("content":"c","level":"warn")", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(system_value(c.subtype, c.body)), c.outcome) << c.body;

  auto mirror = record_of<messages::SdkMirrorErrorMessage>(
      "mirror_error", R"("error":"e","key":{"sessionId":"k-s","projectKey":"p","other":1})");
  // Two session ids meet in this message: `k-s` from inside `key` and `s-1` from the message
  // itself. Neither may overwrite the other.
  EXPECT_EQ(mirror.key.session_id, "k-s");
  EXPECT_EQ(mirror.session_id, "s-1");
  EXPECT_FALSE(mirror.key.subpath);
  auto info = record_of<messages::SdkInformationalMessage>("informational", R"("content":"c","level":"warn")");
  EXPECT_FALSE(info.prevent_continuation);
  EXPECT_FALSE(info.tool_use_id);
}

TEST(SystemLine, FailuresBecomeRawSystemMessages) {
  // The line is valid JSON but not a valid `init` record. Parsing the line still succeeds, and the
  // message arrives in raw form, so callers must check for `raw()` before expecting a typed
  // record.
  auto parsed = protocol::parse_stdout_line(R"({"type":"system","subtype":"init","plugins":{}})");
  ASSERT_TRUE(parsed);
  const auto* raw = parsed->sdk()->raw();
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->message_type, "system");
  // The raw message keeps the JSON as it came in, including the `plugins` map that a typed record
  // would refuse.
  EXPECT_EQ(raw->value->at("plugins"), Json::object());

  auto retry = protocol::parse_stdout_line(
      R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":2,"retry_delay_ms":3,"error":"x","no_response":null,"uuid":"u","session_id":"s"})");
  ASSERT_TRUE(retry);
  // This time the record is complete, so the typed view must be present. `as` returns a pointer,
  // checked before use, and `std::get` below throws if the record is of another kind. The null
  // `no_response` leaves that field unset, and the unfamiliar error `x` does not push the message
  // into raw form.
  const auto* r = retry->sdk()->as<messages::SdkSystemMessage>();
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(std::get<messages::SdkApiRetryMessage>(r->record).no_response);
}

}  // namespace
