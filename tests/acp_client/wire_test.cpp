// Lines, errors, opening records, updates and permission requests as the client
// reads and writes them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include <fmt/format.h>

#include "acp_client/wire.h"

namespace acp_client_test {
namespace wire_tests {

using acp_client::wire::Json;
namespace wire = acp_client::wire;

// Json::parse throws on malformed text, so a typo in a fixture fails the test instead of reading
// as null. It also folds repeated keys into one, so duplicate-key cases have to reach the reader
// as raw text.
Json j(std::string_view text) { return Json::parse(text); }

TEST(WireTest, ClassifiesLines) {
  struct Case {
    std::string line;
    std::string expect;  // "none", "request", "notification", "reply", "error"
  };
  // An id without a method is a reply even with no result, but a result without an id is nothing.
  // A null id counts as absent, which turns a request into a notification. When result and error
  // are both present the error wins, and a malformed error voids the whole line rather than
  // falling back to a plain reply. Repeated keys, a second value on the line, an array at the top
  // and a byte order mark are refused, while outer whitespace is trimmed and the jsonrpc version
  // is not checked.
  const Case cases[] = {
      {"", "none"},
      {"   \t ", "none"},
      {"\xEF\xBB\xBF{\"id\":1}", "none"},
      {"  {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":null}  \r\n", "reply"},
      {"{\"id\":5}", "reply"},
      {"{\"result\":1}", "none"},
      {"{\"id\":null,\"method\":\"m\"}", "notification"},
      {"{\"id\":\"x\",\"method\":\"m\",\"params\":[1]}", "request"},
      {"{\"id\":1,\"result\":1,\"error\":{\"code\":1,\"message\":\"m\"}}", "error"},
      {"{\"id\":1,\"error\":{\"code\":1}}", "none"},
      {"{\"id\":1,\"error\":{\"code\":1.5,\"message\":\"m\"}}", "none"},
      {"{\"method\":5}", "none"},
      {"{\"method\":\"a\",\"method\":\"b\"}", "none"},
      {"{\"id\":1} {\"id\":2}", "none"},
      {"[{\"id\":1}]", "none"},
      {"Starting agent...", "none"},
      {"{\"jsonrpc\":\"1.0\",\"id\":2}", "reply"},
  };
  for (const auto& c : cases) {
    auto got = wire::classify(c.line);
    // The kind stays "none" when classify gives nothing, so refused lines go through the same
    // comparison as accepted ones.
    std::string kind = "none";
    if (got) {
      if (std::holds_alternative<wire::Request>(*got)) kind = "request";
      if (std::holds_alternative<wire::Notification>(*got)) kind = "notification";
      if (auto* reply = std::get_if<wire::Reply>(&*got)) {
        // Success and failure share the Reply type and differ only in the alternative that outcome
        // holds.
        kind = std::holds_alternative<wire::RpcError>(reply->outcome) ? "error" : "reply";
      }
    }
    EXPECT_EQ(kind, c.expect) << c.line;
  }
  auto request = wire::classify("{\"id\":\"x\",\"method\":\"m\",\"params\":[1]}");
  // This reference points into request, which must stay alive until the last use of call. The id
  // is echoed as the string "x", not converted to a number, and a null result is written out
  // rather than omitted.
  const auto& call = std::get<wire::Request>(*request);
  EXPECT_EQ(wire::reply(*call.id, Json(nullptr)).dump(), R"({"jsonrpc":"2.0","id":"x","result":null})");
  auto notice = wire::classify("{\"id\":null,\"method\":\"m\"}");
  // The line has no params, yet the field can be dereferenced and holds JSON null.
  EXPECT_TRUE(std::get<wire::Notification>(*notice).params->is_null());
}

TEST(WireTest, DeepNestingAndIds) {
  // This prefix is 17 characters long, which is the index used by the insert calls below. Changing
  // its text means changing that number as well.
  std::string deep = "{\"id\":1,\"result\":";
  for (int i = 0; i < 126; ++i) deep += "[";
  for (int i = 0; i < 126; ++i) deep += "]";
  EXPECT_TRUE(wire::classify(deep + "}")) << "127 levels, the frame included";
  // The extra bracket lands right after the colon and "]}" closes it and the frame. That makes 127
  // arrays inside one object, 128 levels, one more than is accepted.
  EXPECT_FALSE(wire::classify(std::string(deep).insert(17, "[") + "]}"));
  // read_frame reports why a line was refused, where classify only reports that it was.
  auto too_deep = wire::read_frame(std::string(deep).insert(17, "[") + "]}");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded");
  auto trailing = wire::read_frame(R"({"id":1} {"id":2})");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error(), "trailing characters");
  EXPECT_TRUE(wire::id_is(j("1"), 1));
  // An id matches by type as well as value: the string "1" and the float 1.0 are both different
  // from the integer 1.
  EXPECT_FALSE(wire::id_is(j("\"1\""), 1));
  EXPECT_FALSE(wire::id_is(j("1.0"), 1));
  EXPECT_FALSE(wire::id_is(j("-1"), 1));
}

TEST(WireTest, BuildsMessagesInKeyOrder) {
  // Id 0 is a real id and must be written, not treated as missing.
  EXPECT_EQ(wire::request(0, "m", j(R"({"a":1})")).dump(), R"({"jsonrpc":"2.0","id":0,"method":"m","params":{"a":1}})");
  EXPECT_EQ(wire::notification("n", j("{}")).dump(), R"({"jsonrpc":"2.0","method":"n","params":{}})");
  auto error = wire::RpcError::method_not_found("fs/read_text_file");
  // Passing an RpcError makes reply write an "error" member in place of "result". The negative id
  // is echoed unchanged.
  EXPECT_EQ(wire::reply(j("-7"), error).dump(),
            R"({"jsonrpc":"2.0","id":-7,"error":{"code":-32601,"message":"method not found: fs/read_text_file"}})");
}

// The result is dereferenced without a check, so the text passed in must be a readable error.
wire::RpcError error_of(std::string_view text) { return *wire::read_rpc_error(j(text)); }

TEST(WireTest, ErrorReadings) {
  // Code 429 is enough whatever the message says. With another code the message decides, ignoring
  // case and accepting a space or an underscore between the words. Neither "quota exhausted" in
  // the message nor "usage limit" inside data counts.
  EXPECT_TRUE(error_of(R"({"code":429,"message":"x"})").limited());
  EXPECT_TRUE(error_of(R"({"code":1,"message":"Rate Limit exceeded"})").limited());
  EXPECT_TRUE(error_of(R"({"code":1,"message":"RATE_LIMIT"})").limited());
  EXPECT_FALSE(error_of(R"({"code":1,"message":"quota exhausted","data":{"message":"usage limit"}})").limited());

  EXPECT_TRUE(error_of(R"({"code":1,"message":"m","data":{"retryable":true}})").retryable());
  // Data may also be an array that lists the fields by position, so [true] reads like
  // {"retryable":true}. With a second element, as in [true,false] below, it no longer does.
  EXPECT_TRUE(error_of(R"({"code":1,"message":"m","data":[true]})").retryable());
  for (const char* data : {R"({"retryable":"true"})", R"({"retryable":null})", "{}", "[true,false]", "\"x\""}) {
    // Doubled braces are literal braces to fmt and the single pair is the slot for data. Only a
    // JSON true makes an error retryable, not the string "true".
    EXPECT_FALSE(error_of(fmt::format(R"({{"code":1,"message":"m","data":{}}})", data)).retryable()) << data;
  }
  EXPECT_FALSE(error_of(R"({"code":1,"message":"m"})").retryable());

  struct Case {
    const char* error;
    const char* reason;
  };
  // The reason joins the message with the text found in data. A data string that itself holds JSON
  // is parsed, which gives "quota". If one text contains the other, only the longer is kept: "rate
  // limit" gives way to "a rate limit here". Otherwise they are joined with a colon, as in
  // "Internal error: Connection reset". One final full stop is removed but the space before it
  // stays, hence "Limit reached ".
  const Case cases[] = {
      {R"({"code":1,"message":""})", ""},
      {R"({"code":1,"message":"","data":"{\"message\":\"quota\"}"})", "quota"},
      {R"({"code":1,"message":"Upstream failed.","data":{"error":{"message":"Upstream failed: rate limit hit"}}})",
       "Upstream failed: rate limit hit"},
      {R"({"code":1,"message":"Internal error","data":{"details":"Connection reset."}})",
       "Internal error: Connection reset"},
      {R"({"code":1,"message":"Limit reached .","data":{"message":"Limit"}})", "Limit reached "},
      {R"({"code":1,"message":"rate limit","data":{"message":"a rate limit here"}})", "a rate limit here"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.error).reason(), c.reason) << c.error;

  std::vector<std::string> out;
  // The output follows a fixed order of keys, message before error before detail, not the order
  // stored in the object.
  wire::collect_messages(j(R"({"detail":"d","message":"m","error":"e"})"), 0, out);
  EXPECT_EQ(out, (std::vector<std::string>{"m", "e", "d"}));
  out.clear();
  // Both calls append to the same vector, so a single "42" at the end shows that the array added
  // nothing. It also shows that a string which would parse as a number is kept as text.
  wire::collect_messages(j(R"(["a","b"])"), 0, out);
  wire::collect_messages(j(R"("42")"), 0, out);
  EXPECT_EQ(out, (std::vector<std::string>{"42"}));
  // A chain of "data": depth 6 is read, depth 7 is not.
  auto chain = [](int depth) {
    // The innermost object is a level of its own, so chain(5) is six objects deep and chain(6) is
    // seven.
    Json v = Json::object();
    v["message"] = "deep";
    for (int i = 0; i < depth; ++i) {
      Json outer = Json::object();
      outer["data"] = std::move(v);
      // Each pass moves v into outer and then outer back into v, adding one wrapper without
      // copying the tree. Assigning to the moved-from v is valid.
      v = std::move(outer);
    }
    return v;
  };
  out.clear();
  wire::collect_messages(chain(5), 0, out);
  EXPECT_EQ(out, (std::vector<std::string>{"deep"}));
  out.clear();
  wire::collect_messages(chain(6), 0, out);
  EXPECT_TRUE(out.empty());
}

TEST(WireTest, InitializedAndOpened) {
  auto init = wire::read_initialized(j(R"({"protocolVersion":1})"));
  ASSERT_TRUE(init);
  EXPECT_FALSE(init->agent_capabilities.load_session);
  EXPECT_TRUE(init->auth_methods.empty());
  EXPECT_FALSE(init->agent_info);
  // An array is read by position, with the protocol version first. Trailing fields may be left
  // out.
  EXPECT_EQ(wire::read_initialized(j("[1]"))->protocol_version, 1u);
  auto full = wire::read_initialized(
      j(R"({"protocolVersion":1,"agentInfo":null,"authMethods":[{"id":"a","name":"A"}],"agentCapabilities":{}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->auth_methods.at(0).id, "a");
  // The version is required and must be a non-negative integer. For agentCapabilities, loadSession
  // and authMethods null is an error although leaving them out is fine, whereas a null agentInfo
  // above is read as absent.
  for (const char* bad : {R"({"agentCapabilities":{}})", R"({"protocolVersion":"1"})", R"({"protocolVersion":-1})",
                          R"({"protocolVersion":1.5})", R"({"protocolVersion":null})",
                          R"({"protocolVersion":1,"agentCapabilities":null})",
                          R"({"protocolVersion":1,"agentCapabilities":{"loadSession":null}})",
                          R"({"protocolVersion":1,"authMethods":null})", R"({"protocolVersion":1,"authMethods":[{}]})",
                          "null", "[]", "[1,{},[],null,5]"}) {
    EXPECT_FALSE(wire::read_initialized(j(bad))) << bad;
  }
  // Absent optional fields are written as null, not dropped, so the object has the same keys each
  // time.
  EXPECT_EQ(wire::to_json(wire::AgentInfo{"n", std::nullopt, std::nullopt}).dump(),
            R"({"name":"n","title":null,"version":null})");

  auto empty = wire::read_opened(j("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->session_id, "");
  EXPECT_FALSE(empty->model());
  // The modes and configOptions members may be missing, but once present they must be well formed:
  // modes needs its current id, and options are checked down to the nested choices.
  for (const char* bad : {"null", R"({"modes":{"availableModes":[]}})", R"({"configOptions":null})",
                          R"({"configOptions":[{}]})", R"({"configOptions":[{"id":"x","options":[{}]}]})"}) {
    EXPECT_FALSE(wire::read_opened(j(bad))) << bad;
  }
  auto modes = wire::read_opened(j(R"({"modes":{"currentModeId":"code"},"models":{"currentModelId":null}})"));
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->modes->current_mode_id, "code");
  // Two kinds of absence are kept apart here: models exists, but its current id is empty.
  EXPECT_TRUE(modes->models && !modes->models->current_model_id);

  struct Case {
    const char* opened;
    std::optional<std::string> model;
  };
  // A matching config option takes precedence over models, giving "m2" in the first case. In the
  // second, the option with id "model" is chosen but has no value, so the answer falls back to
  // "m3" and the later option is not tried. The category comparison is case sensitive, so "Model"
  // matches nothing.
  const Case cases[] = {
      {R"({"configOptions":[{"id":"a","category":"b","currentValue":"x"},{"id":"c","category":"model","currentValue":"m2"}],"models":{"currentModelId":"m3"}})",
       "m2"},
      {R"({"configOptions":[{"id":"model"},{"id":"c","category":"model","currentValue":"m2"}],"models":{"currentModelId":"m3"}})",
       "m3"},
      {R"({"configOptions":[{"id":"c","category":"Model","currentValue":"m2"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto opened = wire::read_opened(j(c.opened));
    ASSERT_TRUE(opened) << c.opened;
    auto model = opened->model();
    EXPECT_EQ(model ? std::optional<std::string>(*model) : std::nullopt, c.model) << c.opened;
  }
}

TEST(WireTest, PromptedReplies) {
  auto done = wire::read_prompted(j(R"({"stopReason":"end_turn","usage":{"totalTokens":10}})"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->stop_reason, wire::StopReason::EndTurn);
  EXPECT_EQ(done->usage->total_tokens, 10u);
  EXPECT_FALSE(done->usage->input_tokens);
  // An unfamiliar stop reason is still a finished prompt and maps to Unknown. A missing, null or
  // numeric one fails the read, as the loop below checks.
  EXPECT_EQ(wire::read_prompted(j(R"({"stopReason":"paused"})"))->stop_reason, wire::StopReason::Unknown);
  EXPECT_FALSE(wire::read_prompted(j(R"({"stopReason":"end_turn","usage":null})"))->usage);
  for (const char* bad : {"{}", R"({"stopReason":null})", R"({"stopReason":1})",
                          R"({"stopReason":"end_turn","usage":{"inputTokens":-1}})",
                          R"({"stopReason":"end_turn","usage":{"inputTokens":2.5}})"}) {
    EXPECT_FALSE(wire::read_prompted(j(bad))) << bad;
  }
}

// The update of a "session/update" params text, or none.
std::optional<wire::Update> update_of(std::string_view params) {
  auto parsed = wire::parse_update(j(params));
  // Empty means the update was refused. An update of an unfamiliar kind is not refused; it comes
  // back as Other.
  if (!parsed) return std::nullopt;
  return std::move(parsed->second);
}

TEST(WireTest, SessionUpdates) {
  auto hello = wire::parse_update(j(
      R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"}}})"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->first, "s1");
  EXPECT_EQ(std::get<wire::update::AgentMessage>(hello->second).text, "Hello");
  // An update may also be a pair of kind and body, and here the text content carries no "type".
  EXPECT_EQ(std::get<wire::update::AgentThought>(*update_of(R"({"update":["agent_thought_chunk",{"text":"t"}]})")).text,
            "t");

  // One bad field drops the whole update rather than leaving it partly filled. An explicit null
  // title or entries list is refused although both may be omitted, a plan entry needs its content,
  // and a cost needs its amount.
  const char* dropped[] = {
      R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image"}}})",
      R"({"update":{"sessionUpdate":"agent_message_chunk"}})",
      R"({"sessionId":5,"update":{"sessionUpdate":"plan"}})",
      R"({"sessionId":"s"})",
      R"({"update":{"content":{}}})",
      R"({"update":{"sessionUpdate":7}})",
      R"({"update":{"sessionUpdate":"tool_call","title":null}})",
      R"({"update":{"sessionUpdate":"plan","entries":null}})",
      R"({"update":{"sessionUpdate":"plan","entries":[{"status":"x"}]}})",
      R"({"update":{"sessionUpdate":"usage_update","cost":{"currency":"USD"}}})",
      R"({"update":{"sessionUpdate":"usage_update","used":-1}})",
      R"({"update":{"sessionUpdate":"usage_update","used":1.5}})",
      R"({"update":{"sessionUpdate":"current_mode_update"}})",
      "null",
  };
  for (const char* params : dropped) EXPECT_FALSE(update_of(params)) << params;

  EXPECT_TRUE(std::holds_alternative<wire::update::Other>(
      *update_of(R"({"update":{"sessionUpdate":"available_commands_update","x":[1]}})")));
  // A null sessionId is read as absent and the update is still delivered, unlike the numeric one
  // in the list above.
  EXPECT_FALSE(wire::parse_update(j(R"({"sessionId":null,"update":{"sessionUpdate":"x"}})"))->first);

  auto call =
      std::get<wire::update::ToolCall>(*update_of(R"({"update":{"sessionUpdate":"tool_call","toolCallId":"t1"}})"));
  EXPECT_EQ(call.id, "t1");
  EXPECT_EQ(call.title, "");
  EXPECT_EQ(call.kind, "other");
  EXPECT_EQ(call.status, "pending");
  // A tool call without input holds JSON null here, while a tool call update leaves raw_input
  // empty instead.
  EXPECT_TRUE(call.raw_input->is_null());
  EXPECT_FALSE(call.tool);
  EXPECT_EQ(std::get<wire::update::ToolCall>(
                *update_of(R"({"update":{"sessionUpdate":"tool_call","_meta":{"tool":"Bash"}}})"))
                .tool,
            "Bash");

  auto texts = std::get<wire::update::ToolCallUpdate>(*update_of(
      R"({"update":{"sessionUpdate":"tool_call_update","content":[{"content":{"text":"a"}},{"type":"diff"},{"content":{"text":""}}],"rawInput":{}}})"));
  // Texts are joined with a newline between them. The diff item is skipped, but the empty text
  // still counts as a part, so "a" and "" give "a\n". The empty rawInput object is treated as no
  // input.
  EXPECT_EQ(texts.text, "a\n");
  EXPECT_FALSE(texts.raw_input);
  auto output = std::get<wire::update::ToolCallUpdate>(
      *update_of(R"({"update":{"sessionUpdate":"tool_call_update","rawOutput":"done","rawInput":{"a":1}}})"));
  EXPECT_EQ(output.text, "done");
  EXPECT_EQ((*output.raw_input)->dump(), R"({"a":1})");
  // Only a string rawOutput becomes text; an object leaves the text empty.
  EXPECT_FALSE(std::get<wire::update::ToolCallUpdate>(
                   *update_of(R"({"update":{"sessionUpdate":"tool_call_update","rawOutput":{"x":1},"rawInput":"s"}})"))
                   .text);

  EXPECT_TRUE(std::get<wire::update::Plan>(*update_of(R"({"update":{"sessionUpdate":"plan"}})")).entries.empty());
  auto plan = std::get<wire::update::Plan>(
      *update_of(R"({"update":{"sessionUpdate":"plan","entries":[{"content":"Write tests","priority":"high"}]}})"));
  // The priority is not carried over, and the missing status is written as null.
  EXPECT_EQ(wire::to_json(plan.entries.at(0)).dump(), R"({"content":"Write tests","status":null})");

  const std::string vendor(wire::devin_vendor);
  // The vendor-prefixed count wins over the plain one, so input is 120 and not 100, while output
  // falls back to the plain 7. A cost without a currency is taken as dollars.
  auto usage = std::get<wire::update::Usage>(*update_of(fmt::format(
      R"({{"update":{{"sessionUpdate":"usage_update","used":3,"cost":{{"amount":2}},"_meta":{{"{0}/inputTokens":120,"inputTokens":100,"outputTokens":7,"{0}/subagent_context":{{}}}}}}}})",
      vendor)));
  EXPECT_EQ(usage.input_tokens, 120u);
  EXPECT_EQ(usage.output_tokens, 7u);
  EXPECT_EQ(usage.cost_usd, 2.0);
  EXPECT_TRUE(usage.subagent);
  auto euro = std::get<wire::update::Usage>(*update_of(fmt::format(
      R"({{"update":{{"sessionUpdate":"usage_update","used":1,"cost":{{"amount":1.5,"currency":"EUR"}},"_meta":{{"{}/subagent_context":null}}}}}})",
      vendor)));
  // An amount in another currency is left out rather than converted, and the rest of the update is
  // kept. A null subagent_context does not mark a subagent, while the empty object above does.
  EXPECT_FALSE(euro.cost_usd);
  EXPECT_EQ(euro.used, 1u);
  EXPECT_FALSE(euro.subagent);
  EXPECT_EQ(
      std::get<wire::update::SessionInfo>(*update_of(R"({"update":{"sessionUpdate":"session_info_update"}})")).title,
      "");
}

TEST(WireTest, PermissionRequests) {
  auto bare = wire::read_permission_request(j(R"({"sessionId":"s"})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->allow() || bare->allow_once() || bare->reject());
  // An unfamiliar kind such as "Allow_Once" does not fail the read, unlike a kind that is not a
  // string.
  auto allow = wire::read_permission_request(j(
      R"({"options":[{"optionId":"always","kind":"allow_always"},{"optionId":"once","kind":"allow_once"},{"optionId":"odd","kind":"Allow_Once"},{"optionId":"r1","kind":"reject_always"},{"optionId":"r2","kind":"reject_once"}]})"));
  ASSERT_TRUE(allow);
  EXPECT_EQ(allow->allow(), "always");
  EXPECT_EQ(allow->allow_once(), "once");
  EXPECT_EQ(allow->reject(), "r1");
  for (const char* bad :
       {R"({"options":[{"optionId":"a"},{"kind":"allow_once"}]})", R"({"options":{}})", R"({"toolCall":null})",
        R"({"toolCall":{"locations":null}})", R"({"toolCall":{"locations":[{"path":null}]}})",
        R"({"options":[{"optionId":"a","kind":1}]})", R"({"options":[],"options":[]})"}) {
    // The last text repeats a key, which j would fold into one before the reader could see it, so
    // these go through wire::read_json.
    EXPECT_FALSE(wire::read_permission_request(*wire::read_json(bad))) << bad;
  }
  auto edit = wire::read_permission_request(j(
      R"({"toolCall":{"kind":"edit","locations":[{"path":"a"},{"path":""},{"path":"a"}],"rawInput":{"path":"a","file_path":"b","filePath":3}}})"));
  // The empty path and the numeric filePath add nothing, and file_path adds "b". Paths can repeat,
  // so callers must not expect a set.
  EXPECT_EQ(edit->tool_call.written_paths(), (std::vector<std::string>{"a", "a", "b"}));
  // A read yields no written paths even with a location, and a rawInput that is not an object is
  // ignored without an error.
  for (const char* quiet : {R"({"toolCall":{"kind":"read","locations":[{"path":"a"}]}})",
                            R"({"toolCall":{"kind":"move","rawInput":"x"}})"}) {
    EXPECT_TRUE(wire::read_permission_request(j(quiet))->tool_call.written_paths().empty()) << quiet;
  }
  EXPECT_EQ(wire::PermissionAnswer::cancelled().to_value().dump(), R"({"outcome":{"outcome":"cancelled"}})");
  EXPECT_EQ(wire::PermissionAnswer::select("o").to_value().dump(),
            R"({"outcome":{"outcome":"selected","optionId":"o"}})");
}

}  // namespace wire_tests
}  // namespace acp_client_test
