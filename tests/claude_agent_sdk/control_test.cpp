// The control channel: envelopes, the request union, every body record and the
// answers written back (hook output, permission result, elicitation result).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "claude_agent_sdk/protocol.h"
#include "platform/json_text.h"

namespace {

namespace control = claude_agent_sdk::protocol::control;
using claude_agent_sdk::protocol::JsonValue;
using Json = nlohmann::ordered_json;

std::string compact(const Json& v) { return platform::json::compact(v); }

// A body read as a control request's `request`: "ok:<written back>" or the error.
std::string body_outcome(const std::string& body, bool buffered = false) {
  const Json v = Json::parse(body);
  // The two readers differ in the subtype. A direct read wants a string, while buffered content
  // may also give the kind's index: {"subtype":12} is an error in the first and get_usage in the
  // second.
  auto r = buffered ? control::ControlRequestData::from_buffered(v) : control::ControlRequestData::from_json(v);
  if (!r) return r.error();
  std::string out;
  // append_compact adds to the end of the string, so out starts empty and the "ok:" prefix is put
  // on afterwards. The prefix keeps a written body apart from an error text in the tables.
  r->append_compact(out);
  return "ok:" + out;
}

// Reads a body and returns it as the expected kind T. A read error or another kind is recorded as
// a test failure and a default T comes back, so the calling test runs on and reports its other
// checks too. T must be default constructible for that.
template <class T>
T body_of(const std::string& body) {
  auto r = control::ControlRequestData::from_json(Json::parse(body));
  EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
  if (!r) return T{};
  // get_if gives null when the body holds another kind, where std::get would throw and end the
  // test without showing the body.
  const T* b = std::get_if<T>(&r->body);
  EXPECT_NE(b, nullptr) << body;
  return b ? *b : T{};
}

// ---- envelopes ----

TEST(ControlEnvelopes, RequestReadsAndWritesBack) {
  auto r = control::SdkControlRequest::from_json(Json::parse(
      R"({"request":{"subtype":"set_model","model":"claude-x"},"extra":[1],"request_id":"r1","type":"control_request"})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->request_id, "r1");
  EXPECT_EQ(r->request.subtype(), "set_model");
  std::string line;
  r->append_compact(line);
  // The input has its keys in another order and an unknown `extra`. Writing uses a fixed order
  // (type, request_id, request) and drops what the reader didn't know.
  EXPECT_EQ(line,
            R"({"type":"control_request","request_id":"r1","request":{"subtype":"set_model","model":"claude-x"}})");
  // There are two ways to write, straight into a string and through a JSON tree. They have to
  // agree byte for byte, so a field added to one must be added to the other.
  EXPECT_EQ(compact(r->to_json()), line);
}

TEST(ControlEnvelopes, Refusals) {
  // The message is compared in full, so a change of wording in a reader shows up here.
  struct Case {
    const char* json;
    std::string message;
  };
  // Missing fields are reported in declaration order: {} names `type`, then `request_id`, then
  // `request`. Null isn't a string, so a null request_id is a type error and not a missing field.
  // The envelope may also be an array, and there the type takes a position of its own:
  // ["control_request","r"] has length 2 of 3. The map spelling of the type is refused here,
  // although pending entries inside a response accept it.
  const Case requests[] = {
      {R"({"type":"control_request","request_id":7,"request":{"subtype":"interrupt"}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"type":"control_request","request_id":null,"request":{"subtype":"interrupt"}})",
       "invalid type: null, expected a string"},
      {R"({})", "missing field `type`"},
      {R"({"type":"control_request"})", "missing field `request_id`"},
      {R"({"type":"control_request","request_id":"r"})", "missing field `request`"},
      {R"({"type":"control_response","request_id":"r","request":{"subtype":"interrupt"}})",
       "unknown variant `control_response`, expected `control_request`"},
      {R"({"type":{"control_request":{}},"request_id":"r","request":{"subtype":"interrupt"}})",
       "invalid type: map, expected unit variant"},
      {R"({"type":"control_request","request_id":"r","request":null})",
       "invalid type: null, expected internally tagged enum ControlRequestData"},
      {R"("control_request")", "invalid type: string \"control_request\", expected struct SdkControlRequest"},
      {R"(["control_request","r"])", "invalid length 2, expected struct SdkControlRequest with 3 elements"},
  };
  for (const auto& c : requests) {
    auto r = control::SdkControlRequest::from_json(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }

  // In the array form of a response the subtype is taken off before counting, so ["error","r"] has
  // length 1. The success form takes four more values, which makes a fifth one too many. When
  // several fields are absent, request_id is named before error. Subtype names are case-sensitive,
  // and an error inside a pending entry refuses the whole response with the entry's own message.
  const Case responses[] = {
      {R"({"type":"control_response","response":{"subtype":"error","request_id":"r"}})", "missing field `error`"},
      {R"({"type":"control_response","response":{"subtype":"error"}})", "missing field `request_id`"},
      {R"({"type":"control_response","response":{"subtype":"Success","request_id":"r"}})",
       "unknown variant `Success`, expected `success` or `error`"},
      {R"({"type":"control_response","response":{"subtype":0,"request_id":"r"}})",
       "invalid type: integer `0`, expected variant identifier"},
      {R"({"type":"control_response","response":{"request_id":"r"}})", "missing field `subtype`"},
      {R"({"type":"control_response","response":[]})", "missing field `subtype`"},
      {R"({"type":"control_response","response":"success"})",
       "invalid type: string \"success\", expected internally tagged enum ControlResponseData"},
      {R"({"type":"control_response","response":["error","r"]})",
       "invalid length 1, expected struct variant ControlResponseData::Error with 4 elements"},
      {R"({"type":"control_response","response":["success","r",null,null,null,1]})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"r","pending_permission_requests":[{}]}})",
       "missing field `type`"},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"r","pending_permission_requests":[{"type":"control_response","request_id":"x","request":{"subtype":"interrupt"}}]}})",
       "unknown variant `control_response`, expected `control_request`"},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"r","pending_permission_requests":[["control_request","x",{"subtype":"interrupt"},4]]}})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"r","pending_user_dialog_requests":{}}})",
       "invalid type: map, expected a sequence"},
  };
  for (const auto& c : responses) {
    auto r = control::SdkControlResponse::from_json(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }

  EXPECT_EQ(control::SdkControlCancelRequest::from_json(Json::parse(R"({"type":"control_cancel_request"})")).error(),
            "missing field `request_id`");
  // The envelope's type is an ordinary first field here, so it counts: one element out of two.
  EXPECT_EQ(control::SdkControlCancelRequest::from_json(Json::parse(R"(["control_cancel_request"])")).error(),
            "invalid length 1, expected struct SdkControlCancelRequest with 2 elements");
}

TEST(ControlEnvelopes, ResponsesRoundTrip) {
  struct Case {
    const char* json;
    const char* written;
  };
  // The written form leaves out absent fields but keeps an empty pending list as [], since unset
  // and empty are different states. The array ["success","r1"] may stop after the request id
  // because the rest is optional. Keys inside a payload keep their order: b stays before a. In the
  // last case subtype 12 is an index and comes back out as its name, get_usage.
  const Case cases[] = {
      // A null payload is no payload.
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":null}})",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r1"}})"},
      {R"({"type":"control_response","response":{"request_id":"r1","subtype":"success","pending_permission_requests":[]}})",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","pending_permission_requests":[]}})"},
      {R"({"type":"control_response","response":["success","r1"]})",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r1"}})"},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"r2","response":{"b":1,"a":[]}}})",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r2","response":{"b":1,"a":[]}}})"},
      // Pending entries are read as buffered content: arrays, unit maps, index subtypes.
      {R"({"type":"control_response","response":{"subtype":"error","request_id":"r3","error":"busy",)"
       R"("pending_permission_requests":[["control_request","p1",{"subtype":"interrupt"}]],)"
       R"("pending_user_dialog_requests":[{"type":{"control_request":{}},"request_id":"p2","request":{"subtype":12}}]}})",
       R"({"type":"control_response","response":{"subtype":"error","request_id":"r3","error":"busy",)"
       R"("pending_permission_requests":[{"type":"control_request","request_id":"p1","request":{"subtype":"interrupt"}}],)"
       R"("pending_user_dialog_requests":[{"type":"control_request","request_id":"p2","request":{"subtype":"get_usage"}}]}})"},
  };
  for (const auto& c : cases) {
    auto r = control::SdkControlResponse::from_json(Json::parse(c.json));
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    std::string out;
    r->append_compact(out);
    EXPECT_EQ(out, c.written);
    // The written text has to be readable and give an equal value, which shows that what the
    // writer dropped held no information in the struct. Comparing text alone wouldn't prove that.
    auto again = control::SdkControlResponse::from_json(Json::parse(out));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
  }

  // No payload at all leaves the `response` key out.
  EXPECT_EQ(compact(control::SdkControlResponse::success("r9", std::nullopt).to_json()),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"r9"}})");
  // A payload that is set to JSON null is written as null. This state doesn't survive a round
  // trip, because reading a null payload gives no payload.
  EXPECT_EQ(compact(control::SdkControlResponse::success("r9", JsonValue(Json(nullptr))).to_json()),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"r9","response":null}})");
}

// ---- the request union ----

TEST(ControlRequestUnion, KindsCatchAllAndPositions) {
  struct Case {
    std::string body;
    std::string outcome;
    // Defaults to the direct reader, so rows without a third value go through from_json.
    bool buffered = false;
  };
  // An unknown name, or a known one in other letter case, becomes Unsupported and loses its
  // fields, so a request of an unknown kind still reads. A subtype that isn't a string is an error
  // in a direct read. In a buffered read 12 selects get_usage, 99 lies past the last kind and
  // gives Unsupported, and -1 can't be an index. Array lengths leave out the subtype:
  // ["get_usage",1] has length 1, and Unsupported takes no further values either.
  const std::vector<Case> cases = {
      {R"({"subtype":"mcp_status","verbose":true})", R"(ok:{"subtype":"mcp_status"})"},
      {R"({"subtype":"launch_rockets","count":3})", R"(ok:{"subtype":"Unsupported"})"},
      {R"({"subtype":"Unsupported"})", R"(ok:{"subtype":"Unsupported"})"},
      {R"({"subtype":"Interrupt"})", R"(ok:{"subtype":"Unsupported"})"},
      {R"({})", "missing field `subtype`"},
      {R"([])", "missing field `subtype`"},
      {R"({"subtype":12})", "invalid type: integer `12`, expected variant identifier"},
      {R"({"subtype":null})", "invalid type: null, expected variant identifier"},
      {R"({"subtype":12})", R"(ok:{"subtype":"get_usage"})", true},
      {R"({"subtype":99})", R"(ok:{"subtype":"Unsupported"})", true},
      {R"({"subtype":-1})", "invalid type: integer `-1`, expected variant identifier", true},
      {R"(null)", "invalid type: null, expected internally tagged enum ControlRequestData"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum ControlRequestData"},
      {R"({"tool_name":"Bash","input":{},"tool_use_id":"t","subtype":"can_use_tool"})",
       R"(ok:{"subtype":"can_use_tool","tool_name":"Bash","input":{},"tool_use_id":"t"})"},
      {R"(["get_usage"])", R"(ok:{"subtype":"get_usage"})"},
      {R"(["get_usage",1])", "invalid length 1, expected fewer elements in array"},
      {R"(["unheard_of"])", R"(ok:{"subtype":"Unsupported"})"},
      {R"(["unheard_of",1,2])", "invalid length 2, expected fewer elements in array"},
      {R"({"subtype":"can_use_tool","tool_name":"Bash","input":{}})", "missing field `tool_use_id`"},
      {R"(["interrupt"])", R"(ok:{"subtype":"interrupt"})"},
      {R"(["interrupt",true])", R"(ok:{"subtype":"interrupt","cancel_queued":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_outcome(c.body, c.buffered), c.outcome) << c.body;
}

// Ties together three orders that must stay equal: this list, the name table behind
// control_request_subtype_name and the alternatives of the body variant. A kind inserted in the
// middle shifts the indexes of all kinds after it, and with them the meaning of index subtypes.
TEST(ControlRequestUnion, SubtypeNamesOfEveryKind) {
  const std::vector<std::string> names = {"initialize",
                                          "interrupt",
                                          "can_use_tool",
                                          "set_permission_mode",
                                          "set_model",
                                          "set_max_thinking_tokens",
                                          "rename_session",
                                          "set_color",
                                          "mcp_status",
                                          "get_context_usage",
                                          "get_session_cost",
                                          "list_models",
                                          "get_usage",
                                          "get_binary_version",
                                          "mcp_call",
                                          "file_suggestions",
                                          "hook_callback",
                                          "mcp_message",
                                          "rewind_files",
                                          "cancel_async_message",
                                          "read_file",
                                          "seed_read_state",
                                          "mcp_set_servers",
                                          "register_repo_root",
                                          "reload_plugins",
                                          "reload_skills",
                                          "reload_output_styles",
                                          "mcp_reconnect",
                                          "mcp_toggle",
                                          "stop_task",
                                          "background_tasks",
                                          "get_task_output",
                                          "apply_flag_settings",
                                          "get_settings",
                                          "get_hooks_listing",
                                          "update_settings",
                                          "elicitation",
                                          "request_user_dialog",
                                          "list_permission_rules",
                                          "mcp_read_resource",
                                          "oauth_token_refresh",
                                          "host_auth_token_refresh"};
  // Stops the test when a name is added or removed here without a look at the count, which the
  // first index past the end, 42, depends on below.
  ASSERT_EQ(names.size(), 42u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(control::control_request_subtype_name(i), names[i]);
    // The index form of a pending entry selects the same kind as the name.
    auto by_index = control::ControlRequestData::from_buffered(Json{{"subtype", i}});
    // The JSON holds nothing but the subtype, so kinds with a required field fail to read.
    // rename_session, for one, lacks its title.
    auto by_name = control::ControlRequestData::from_json(Json{{"subtype", names[i]}});
    // For those kinds the check is that both spellings fail alike. Their position in the variant
    // isn't reached by the checks below.
    ASSERT_EQ(by_index.has_value(), by_name.has_value()) << names[i];
    if (by_index) {
      // The variant's own index has to equal the position in the list, since the index form of a
      // subtype relies on it.
      EXPECT_EQ(by_index->body.index(), i);
      EXPECT_EQ(by_index->subtype(), names[i]);
    }
  }
  // The first index past the end has a name to return and isn't an error.
  EXPECT_EQ(control::control_request_subtype_name(42), "Unsupported");
  // subtype() has no value for an unsupported body, even though such a body is written with the
  // subtype "Unsupported". Callers have to handle the empty case.
  EXPECT_FALSE(control::ControlRequestData{control::Unsupported{}}.subtype());
  // The last and the first alternative, built directly and not read, pin both ends of the order.
  // Neither needs its fields filled in to know its name.
  EXPECT_EQ(control::ControlRequestData{control::HostAuthTokenRefresh{}}.subtype(), "host_auth_token_refresh");
  EXPECT_EQ(control::ControlRequestData{control::InitializeRequest{}}.subtype(), "initialize");
}

// ---- initialize ----

TEST(InitializeRequest, WritesOnlyWhatIsSet) {
  // Every field is unset, so nothing but the subtype may appear.
  control::InitializeRequest empty;
  EXPECT_EQ(compact(control::ControlRequestData{empty}.to_json()), R"({"subtype":"initialize"})");

  control::InitializeRequest init;
  // The map has to exist before an event can be put in. From here on `hooks` counts as set, which
  // differs from an unset one even when the map is empty.
  init.hooks.emplace();
  (*init.hooks)[control::HookEvent::PreToolUse] = {control::SdkHookCallbackMatcher{"Bash", {"hook_0", "hook_1"}, 30.0},
                                                   control::SdkHookCallbackMatcher{std::nullopt, {}, std::nullopt}};
  // The fields from here on probe the line between unset and empty: false, an empty list and an
  // empty JSON array are all set values and must be written.
  init.sdk_mcp_servers = std::vector<std::string>{"quorb"};
  init.sdk_mcp_server_configs = std::map<std::string, JsonValue>{{"quorb", JsonValue(Json{{"timeout", 60}})}};
  init.tool_aliases = std::map<std::string, std::string>{{"Shell", "Bash"}};
  init.prompt_suggestions = false;
  init.supported_dialog_kinds = std::vector<std::string>{};
  init.plugins = JsonValue(Json::array());
  // The second matcher has neither matcher nor timeout, and both keys are left out, but
  // hookCallbackIds is required and appears as []. The timeout is a double, so 30 is written as
  // 30.0. Keys follow the order of the writer, not the order of the assignments above.
  EXPECT_EQ(compact(control::ControlRequestData{init}.to_json()),
            R"({"subtype":"initialize","hooks":{"PreToolUse":[{"matcher":"Bash","hookCallbackIds":["hook_0","hook_1"],)"
            R"("timeout":30.0},{"hookCallbackIds":[]}]},"sdkMcpServers":["quorb"],"sdkMcpServerConfigs":{"quorb":)"
            R"({"timeout":60}},"toolAliases":{"Shell":"Bash"},"promptSuggestions":false,"supportedDialogKinds":[],)"
            R"("plugins":[]})");

  // What was written reads back as the same request.
  auto again = body_of<control::InitializeRequest>(compact(control::ControlRequestData{init}.to_json()));
  // Equality covers the empty list and the false as well, so a reader that turned them into unset
  // fields would fail here.
  EXPECT_EQ(again, init);
}

TEST(InitializeRequest, Reading) {
  // Mixes an empty map, a null, a list and two unknown keys, of which hooks2 differs from a real
  // key by one character.
  auto init = body_of<control::InitializeRequest>(
      R"({"subtype":"initialize","hooks":{},"promptSuggestions":null,"systemPrompt":["be brief"],"unknown":{"x":1},)"
      R"("hooks2":1,"jsonSchema":{"type":"object"}})");
  // An empty object is a value: hooks is set and holds no events.
  ASSERT_TRUE(init.hooks);
  EXPECT_TRUE(init.hooks->empty());
  // Null reads as unset, the same as leaving the key out, and not as false.
  EXPECT_FALSE(init.prompt_suggestions);
  EXPECT_EQ(init.system_prompt, std::vector<std::string>{"be brief"});
  ASSERT_TRUE(init.json_schema);

  // The error lists the event names in the reader's order. A new hook event has to be added here
  // at the same place, or the first case below fails.
  const std::string all_events =
      "one of `PreToolUse`, `PostToolUse`, `PostToolUseFailure`, `PostToolBatch`, `Notification`, "
      "`UserPromptSubmit`, `UserPromptExpansion`, `SessionStart`, `SessionEnd`, `Stop`, `StopFailure`, "
      "`SubagentStart`, `SubagentStop`, `PreCompact`, `PostCompact`, `PreModelSwitch`, `PostModelSwitch`, "
      "`PermissionRequest`, `PermissionDenied`, `Setup`, `TeammateIdle`, `TaskCreated`, `TaskCompleted`, "
      "`Elicitation`, `ElicitationResult`, `ConfigChange`, `WorktreeCreate`, `WorktreeRemove`, "
      "`InstructionsLoaded`, `CwdChanged`, `FileChanged`, `DirectoryAdded`, `MessageDisplay`";
  struct Case {
    std::string body;
    std::string outcome;
  };
  // A matcher written as an array holds matcher, hookCallbackIds and timeout in that order.
  // [null,["h"]] is enough because the timeout at the end is optional, [null] stops before the
  // required list, and a fourth value is one too many. A required list can't be null. An integer
  // timeout is accepted and comes back as 30.0, while the string "30" is refused. Event names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {R"({"subtype":"initialize","hooks":{"pretooluse":[]}})", "unknown variant `pretooluse`, expected " + all_events},
      {R"({"subtype":"initialize","hooks":{"Stop":{}}})", "invalid type: map, expected a sequence"},
      {R"({"subtype":"initialize","hooks":[]})", "invalid type: sequence, expected a map"},
      {R"({"subtype":"initialize","systemPrompt":"be brief"})",
       "invalid type: string \"be brief\", expected a sequence"},
      {R"({"subtype":"initialize","toolAliases":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"subtype":"initialize","hooks":{"Stop":[{"matcher":"x"}]}})", "missing field `hookCallbackIds`"},
      {R"({"subtype":"initialize","hooks":{"Stop":[{"hookCallbackIds":null}]}})",
       "invalid type: null, expected a sequence"},
      {R"({"subtype":"initialize","hooks":{"Stop":[{"hookCallbackIds":[],"timeout":"30"}]}})",
       "invalid type: string \"30\", expected f64"},
      {R"({"subtype":"initialize","hooks":{"Stop":[[null,["h"]]]}})",
       R"(ok:{"subtype":"initialize","hooks":{"Stop":[{"hookCallbackIds":["h"]}]}})"},
      {R"({"subtype":"initialize","hooks":{"Stop":[[null]]}})",
       "invalid length 1, expected struct SdkHookCallbackMatcher with 3 elements"},
      {R"({"subtype":"initialize","hooks":{"Stop":[[null,[],1,2]]}})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"subtype":"initialize","hooks":{"Stop":[{"hookCallbackIds":[],"timeout":1.5}]}})",
       R"(ok:{"subtype":"initialize","hooks":{"Stop":[{"hookCallbackIds":[],"timeout":1.5}]}})"},
      {R"({"subtype":"initialize","hooks":{"Stop":[{"hookCallbackIds":[],"timeout":30}]}})",
       R"(ok:{"subtype":"initialize","hooks":{"Stop":[{"hookCallbackIds":[],"timeout":30.0}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_outcome(c.body), c.outcome) << c.body;

  // Read without the union around it, the array holds fields alone and no subtype. Twenty nulls
  // make a request with nothing set.
  EXPECT_TRUE(control::InitializeRequest::from_json(Json(std::vector<Json>(20, nullptr))));
  // All fields are optional, yet the last position can't be left out: 19 values are refused
  // although a null in the twentieth place would mean the same as nothing.
  EXPECT_EQ(control::InitializeRequest::from_json(Json(std::vector<Json>(19, nullptr))).error(),
            "invalid length 19, expected struct InitializeRequest with 20 elements");
  EXPECT_EQ(control::InitializeRequest::from_json(Json("x")).error(),
            "invalid type: string \"x\", expected struct InitializeRequest");

  // Hook events: name to text and back.
  for (std::size_t i = 0; i < control::hook_event_count; ++i) {
    // The cast is valid as long as the enum values run from 0 without gaps up to hook_event_count.
    auto e = static_cast<control::HookEvent>(i);
    // Going to text and back must give the same event, which also proves that no two events share
    // a name.
    EXPECT_EQ(control::parse_hook_event(control::to_string(e)), e);
  }
  EXPECT_FALSE(control::parse_hook_event("pretooluse"));
  // Compares one name with a literal. The loop above would still pass if the two directions shared
  // the same wrong spelling.
  EXPECT_EQ(control::to_string(control::HookEvent::MessageDisplay), "MessageDisplay");
}

// ---- hook callback and hook output ----

TEST(HookCallback, RequestReadingAndWriting) {
  struct Case {
    std::string body;
    std::string outcome;
  };
  // `input` must be present but may hold any JSON, so a null is kept and written back, while a
  // null tool_use_id counts as unset and vanishes. If several fields are absent, callback_id is
  // named first. In the array form the subtype isn't counted: ["hook_callback","hook_2"] has
  // length 1 and lacks the input, and the tool_use_id at the end may be left out.
  const std::vector<Case> cases = {
      {R"({"subtype":"hook_callback","callback_id":"hook_0","input":{"hook_event_name":"PreToolUse","tool_name":"Bash"},"tool_use_id":"toolu_1"})",
       R"(ok:{"subtype":"hook_callback","callback_id":"hook_0","input":{"hook_event_name":"PreToolUse","tool_name":"Bash"},"tool_use_id":"toolu_1"})"},
      {R"({"subtype":"hook_callback","callback_id":"hook_0","input":null,"tool_use_id":null,"later":[1]})",
       R"(ok:{"subtype":"hook_callback","callback_id":"hook_0","input":null})"},
      {R"({"subtype":"hook_callback","callback_id":"hook_0"})", "missing field `input`"},
      {R"({"subtype":"hook_callback","tool_use_id":"t"})", "missing field `callback_id`"},
      {R"({"subtype":"hook_callback","callback_id":3,"input":{}})", "invalid type: integer `3`, expected a string"},
      {R"({"subtype":"hook_callback","callback_id":"h","input":{},"tool_use_id":5})",
       "invalid type: integer `5`, expected a string"},
      {R"(["hook_callback","hook_2",{"a":1}])",
       R"(ok:{"subtype":"hook_callback","callback_id":"hook_2","input":{"a":1}})"},
      {R"(["hook_callback","hook_2",{"a":1},"t"])",
       R"(ok:{"subtype":"hook_callback","callback_id":"hook_2","input":{"a":1},"tool_use_id":"t"})"},
      {R"(["hook_callback","hook_2"])", "invalid length 1, expected struct HookCallbackRequest with 3 elements"},
      {R"(["hook_callback","hook_2",{},"t",5])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_outcome(c.body), c.outcome) << c.body;

  // Called directly, the reader names its own struct. Through the union, a bare number would be
  // reported against the tagged enum instead.
  EXPECT_EQ(control::HookCallbackRequest::from_json(Json::parse(R"(42)")).error(),
            "invalid type: integer `42`, expected struct HookCallbackRequest");

  // The whole line, as the hook program and the client receive it.
  auto line = claude_agent_sdk::protocol::parse_stdout_line(
      R"({"type":"control_request","request_id":"req_5","request":{"subtype":"hook_callback","callback_id":"hook_0",)"
      R"("input":{"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"/x"}},)"
      R"("tool_use_id":"toolu_9"}})");
  ASSERT_TRUE(line);
  // as gives a null pointer when the line holds another kind of message, so the assertion below
  // has to come before the dereference.
  const auto* request = line->as<control::SdkControlRequest>();
  ASSERT_NE(request, nullptr);
  const auto& hook = std::get<control::HookCallbackRequest>(request->request.body);
  EXPECT_EQ(hook.callback_id, "hook_0");
  // The input is kept as plain JSON, so its fields are looked up by key and not through a typed
  // struct.
  EXPECT_EQ(hook.input->at("tool_input").at("file_path"), "/x");
  EXPECT_EQ(hook.tool_use_id, "toolu_9");
}

TEST(HookOutput, SynchronousForm) {
  control::SyncHookJSONOutput none;
  // With nothing set the answer is an empty object, not null.
  EXPECT_EQ(compact(none.to_json()), "{}");

  control::SyncHookJSONOutput stop;
  // The member carries an underscore because continue is a C++ keyword; the key on the wire has
  // none. False must be written, since an omitted key and false are different answers.
  stop.continue_ = false;
  EXPECT_EQ(compact(stop.to_json()), R"({"continue":false})");

  // The fields are set in the reverse of the written order, so the expected text proves that the
  // order comes from the writer.
  control::SyncHookJSONOutput all;
  all.hook_specific_output = JsonValue(
      Json::parse(R"({"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no"})"));
  all.reason = "r";
  all.terminal_sequence = "\x1b]0;t\x07";
  all.system_message = "careful";
  all.decision = "block";
  // An empty string is a set value and is written as "", not dropped.
  all.stop_reason = "";
  all.suppress_output = true;
  all.continue_ = true;
  EXPECT_EQ(compact(all.to_json()),
            R"({"continue":true,"suppressOutput":true,"stopReason":"","decision":"block","systemMessage":"careful",)"
            R"("terminalSequence":"\u001b]0;t\u0007","reason":"r","hookSpecificOutput":{"hookEventName":"PreToolUse",)"
            R"("permissionDecision":"deny","permissionDecisionReason":"no"}})");
  std::string text;
  all.append_compact(text);
  // The direct writer has its own path for escapes and field order, so it is compared with the
  // tree on the output that has every field set.
  EXPECT_EQ(text, compact(all.to_json()));

  control::SyncHookJSONOutput null_specific;
  // A null that was set on purpose is written, in contrast to an unset field, which leaves no key.
  null_specific.hook_specific_output = JsonValue(Json(nullptr));
  EXPECT_EQ(compact(null_specific.to_json()), R"({"hookSpecificOutput":null})");

  // The union adds no tag or wrapper of its own; the JSON is that of the form it holds.
  control::HookJSONOutput as_union{all};
  EXPECT_EQ(as_union.to_json(), all.to_json());
}

TEST(HookOutput, AsynchronousFormAndTheAnswerLine) {
  // The async flag is written whatever its value, as the next check shows with false. The timeout
  // is left out when unset.
  EXPECT_EQ(compact(control::HookJSONOutput{control::AsyncHookJSONOutput{true, std::nullopt}}.to_json()),
            R"({"async":true})");
  EXPECT_EQ(compact(control::HookJSONOutput{control::AsyncHookJSONOutput{false, 15000}}.to_json()),
            R"({"async":false,"asyncTimeout":15000})");

  control::SyncHookJSONOutput allow;
  allow.hook_specific_output = JsonValue(Json::parse(R"({"hookEventName":"PreToolUse","permissionDecision":"allow"})"));
  // The hook output becomes the payload of a success answer to request req_5, which is why the
  // line holds `response` twice: the outer one belongs to the envelope and the inner one is the
  // payload.
  auto answer = control::SdkControlResponse::success("req_5", JsonValue(control::HookJSONOutput{allow}.to_json()));
  EXPECT_EQ(claude_agent_sdk::protocol::StdinMessage{answer}.to_compact(),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"req_5","response":)"
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}}}})");
}

// ---- tool permission ----

TEST(CanUseTool, RequestReadingAndWriting) {
  // The keys already stand in the order of the writer, so the expected text can be derived from
  // the input itself.
  const std::string minimal =
      R"({"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"t1"})";
  EXPECT_EQ(body_outcome(minimal), "ok:" + compact(Json::parse(minimal)));

  // Sets nearly every field, with a null, an unknown key and a suggestion whose type comes last.
  // One part uses the raw string delimiter j because Write(*) followed by a quote would end a
  // plain R"( literal early.
  auto full = body_of<control::CanUseToolRequest>(
      R"({"subtype":"can_use_tool","tool_name":"Write","input":null,"mcp_server":{"name":"quorb"},)"
      R"("permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Write","ruleContent":"/tmp/**"}],)"
      R"("behavior":"allow","destination":"session"},{"destination":"localSettings","mode":"acceptEdits","type":"setMode"}],)"
      R"("blocked_path":"/etc/passwd","decision_reason":"outside","decision_reason_type":"path","classifier_approvable":false,)"
      R"j("suppress_always_allow_rule":true,"default_to_no":null,"matched_ask_rule":"Write(*)","title":"Write file",)j"
      R"("display_name":"Write","tool_use_id":"t2","agent_id":"a1","description":"d","requires_user_interaction":true,"new_key":1})");
  // The required input was given as null. It is held as a JSON null and not treated as absent.
  EXPECT_TRUE(full.input->is_null());
  ASSERT_TRUE(full.permission_suggestions);
  ASSERT_EQ(full.permission_suggestions->size(), 2u);
  // The type is found although it is the last key of its object.
  EXPECT_EQ((*full.permission_suggestions)[1].type(), "setMode");
  EXPECT_FALSE(full.default_to_no);
  // Compares with false and doesn't just test for unset: classifier_approvable was given, so it
  // must hold a value, unlike default_to_no above.
  EXPECT_EQ(full.classifier_approvable, false);
  // The null default_to_no and the unknown new_key are gone, and the setMode suggestion comes back
  // with its type first. All other fields keep their values.
  EXPECT_EQ(
      compact(control::ControlRequestData{full}.to_json()),
      R"({"subtype":"can_use_tool","tool_name":"Write","input":null,"mcp_server":{"name":"quorb"},)"
      R"("permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Write","ruleContent":"/tmp/**"}],)"
      R"("behavior":"allow","destination":"session"},{"type":"setMode","mode":"acceptEdits","destination":"localSettings"}],)"
      R"("blocked_path":"/etc/passwd","decision_reason":"outside","decision_reason_type":"path","classifier_approvable":false,)"
      R"j("suppress_always_allow_rule":true,"matched_ask_rule":"Write(*)","title":"Write file",)j"
      R"("display_name":"Write","tool_use_id":"t2","agent_id":"a1","description":"d","requires_user_interaction":true})");

  struct Case {
    std::string body;
    std::string outcome;
  };
  // tool_use_id is the fourteenth of the 17 positions. In the array form the name and the input
  // are followed by 11 nulls for the optional fields and then "t"; the three fields after it may
  // be left out. Without "t" there are 2 + 11 = 13 values, so the reader stops at the required id
  // and reports length 13. A null suggestion list counts as unset, but one unknown update type
  // inside a list refuses the whole request.
  const std::vector<Case> cases = {
      {R"({"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"t"})", "missing field `input`"},
      {R"({"subtype":"can_use_tool","input":1})", "missing field `tool_name`"},
      {R"({"subtype":"can_use_tool","tool_name":"B","input":1,"tool_use_id":"t","mcp_server":null})",
       R"(ok:{"subtype":"can_use_tool","tool_name":"B","input":1,"tool_use_id":"t"})"},
      {R"({"subtype":"can_use_tool","tool_name":"B","input":1,"tool_use_id":"t","classifier_approvable":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"subtype":"can_use_tool","tool_name":"B","input":1,"tool_use_id":"t","permission_suggestions":[{"type":"grantAll"}]})",
       "unknown variant `grantAll`, expected one of `addRules`, `replaceRules`, `removeRules`, `setMode`, "
       "`addDirectories`, `removeDirectories`"},
      {R"({"subtype":"can_use_tool","tool_name":"B","input":1,"tool_use_id":"t","permission_suggestions":null})",
       R"(ok:{"subtype":"can_use_tool","tool_name":"B","input":1,"tool_use_id":"t"})"},
      {R"(["can_use_tool","B",1,null,null,null,null,null,null,null,null,null,null,null,"t"])",
       R"(ok:{"subtype":"can_use_tool","tool_name":"B","input":1,"tool_use_id":"t"})"},
      {R"(["can_use_tool","B",1,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 13, expected struct CanUseToolRequest with 17 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_outcome(c.body), c.outcome) << c.body;
}

TEST(PermissionModeAndBehavior, Names) {
  using M = control::PermissionMode;
  // A mode may be a plain string or a map with the name as its single key. The value under that
  // key must carry nothing, so null and {} are both accepted.
  const std::pair<const char*, M> modes[] = {
      {R"("default")", M::Default},
      {R"("acceptEdits")", M::AcceptEdits},
      {R"("bypassPermissions")", M::BypassPermissions},
      {R"("plan")", M::Plan},
      {R"("dontAsk")", M::DontAsk},
      {R"({"auto":null})", M::Auto},
      {R"({"plan":{}})", M::Plan},
  };
  for (const auto& [json, mode] : modes) {
    auto r = control::read_permission_mode(Json::parse(json));
    ASSERT_TRUE(r) << json;
    EXPECT_EQ(*r, mode);
  }
  // Names are case-sensitive, and unlike a request subtype an unknown mode has no catch-all kind
  // to fall into.
  EXPECT_EQ(control::read_permission_mode(Json("Plan")).error(),
            "unknown variant `Plan`, expected one of `default`, `acceptEdits`, `bypassPermissions`, `plan`, `dontAsk`, "
            "`auto`");
  EXPECT_EQ(control::read_permission_mode(Json(3)).error(), "invalid type: integer `3`, expected string or map");
  // An empty map has no key to take the name from, so it is refused before any name is looked up.
  EXPECT_EQ(control::read_permission_mode(Json::parse(R"({})")).error(),
            "invalid value: map, expected map with a single key");
  // The name is valid here; the refusal comes from the value, since a mode can't carry data.
  EXPECT_EQ(control::read_permission_mode(Json::parse(R"({"plan":1})")).error(),
            "invalid type: integer `1`, expected unit variant");

  EXPECT_EQ(body_outcome(R"({"subtype":"set_permission_mode","mode":"plan"})"),
            R"(ok:{"subtype":"set_permission_mode","mode":"plan"})");
  EXPECT_EQ(body_outcome(R"({"subtype":"set_permission_mode"})"), "missing field `mode`");
  // The subtype isn't counted, so an array with nothing else has length 0. The single field is
  // required and has to be there.
  EXPECT_EQ(body_outcome(R"(["set_permission_mode"])"),
            "invalid length 0, expected struct SetPermissionModeRequest with 1 element");
  EXPECT_EQ(body_outcome(R"(["set_permission_mode","plan","x"])"),
            "invalid length 2, expected fewer elements in array");

  EXPECT_EQ(*control::read_permission_behavior(Json("ask")), control::PermissionBehavior::Ask);
  // The lower-case "allow" is the accepted spelling, so the capital letter alone makes this fail.
  EXPECT_FALSE(control::read_permission_behavior(Json("Allow")));
}

TEST(PermissionResult, Writing) {
  // updatedInput is part of every allow answer. Passing null writes null and doesn't drop the key.
  auto allow = control::PermissionResult::allow(JsonValue(Json(nullptr)));
  EXPECT_EQ(compact(allow.to_json()), R"({"behavior":"allow","updatedInput":null})");

  // The values fill the struct by position: input, updates, tool use id, classification. The
  // update list is set but empty, so it appears as [], unlike in the answer above, where it is
  // unset.
  control::PermissionResult::Allow full{JsonValue(Json::parse(R"({"command":"ls -la"})")),
                                        std::vector<control::PermissionUpdate>{}, "toolu_1", "user_temporary"};
  EXPECT_EQ(compact(control::PermissionResult{full}.to_json()),
            R"({"behavior":"allow","updatedInput":{"command":"ls -la"},"updatedPermissions":[],"toolUseID":"toolu_1",)"
            R"("decisionClassification":"user_temporary"})");

  auto deny = control::PermissionResult::deny("Not in this checkout.");
  EXPECT_EQ(compact(deny.to_json()), R"({"behavior":"deny","message":"Not in this checkout."})");
  // deny() leaves interrupt unset and the key out. Once set, even to false, it is written.
  std::get<control::PermissionResult::Deny>(deny.decision).interrupt = false;
  EXPECT_EQ(compact(deny.to_json()), R"({"behavior":"deny","message":"Not in this checkout.","interrupt":false})");
}

// Builds an allow answer around the given updates. The classification is fixed at "cls", so a test
// can see whether it survives.
control::PermissionResult allow_with(std::vector<control::PermissionUpdate> updates,
                                     std::optional<std::string> tool_use_id = std::nullopt) {
  return control::PermissionResult{
      control::PermissionResult::Allow{JsonValue(Json::object()), std::move(updates), std::move(tool_use_id), "cls"}};
}

// Builds one update with n equal rules. It counts as n + 1 entries towards the limit, because the
// update itself counts as one.
control::PermissionUpdate add_rules(std::size_t n) {
  control::PermissionUpdate::AddRules u;
  u.rules.assign(n, control::PermissionRule{"Bash", std::nullopt});
  u.destination = "session";
  return control::PermissionUpdate{u};
}

TEST(PermissionResult, WithinLimits) {
  // 1 update + 4095 rules = 4096 entries: passes unchanged.
  auto at_limit = allow_with({add_rules(4095)});
  // The call runs on a copy, so at_limit stays as it was and can serve as the expected value.
  EXPECT_EQ(control::PermissionResult(at_limit).within_limits(), at_limit);

  // 1 update + 4096 rules = 4097 entries. The list isn't cut down to the limit: the whole answer
  // turns into a deny, so no part of the updates is granted. The tool use id is carried over, and
  // the classification is dropped.
  auto over = allow_with({add_rules(4096)}, "toolu_3").within_limits();
  EXPECT_EQ(compact(over.to_json()),
            R"({"behavior":"deny","message":"Permission answer denied: updatedPermissions holds 4097 entries, over )"
            R"(the limit of 4096","toolUseID":"toolu_3"})");
  // Without a tool use id the deny has no toolUseID key. The message holds the real count, 1 +
  // 5000 = 5001.
  auto over_no_id = allow_with({add_rules(5000)}).within_limits();
  EXPECT_EQ(compact(over_no_id.to_json()),
            R"({"behavior":"deny","message":"Permission answer denied: updatedPermissions holds 5001 entries, over )"
            R"(the limit of 4096"})");

  // A setMode update holds no rules or directories and counts as one entry, so 4096 of them
  // exactly fill the limit.
  std::vector<control::PermissionUpdate> modes(
      4096, control::PermissionUpdate{control::PermissionUpdate::SetMode{"plan", "session"}});
  EXPECT_TRUE(std::holds_alternative<control::PermissionResult::Allow>(allow_with(modes).within_limits().decision));
  // One more makes 4097. The limit is thus on the sum over all updates and not on the size of a
  // single one.
  modes.push_back(modes.front());
  EXPECT_TRUE(std::holds_alternative<control::PermissionResult::Deny>(allow_with(modes).within_limits().decision));

  const control::PermissionUpdate no_directories{control::PermissionUpdate::AddDirectories{{}, "session"}};
  const control::PermissionUpdate two_directories{control::PermissionUpdate::RemoveDirectories{{"/a", "/b"}, "s"}};
  // An update with an empty list still counts as one, otherwise any number of empty updates would
  // pass.
  EXPECT_EQ(no_directories.entries(), 1u);
  // 1 for the update + 2 directories = 3. Removing counts the same way as adding rules.
  EXPECT_EQ(two_directories.entries(), 3u);
  // A list with no updates has 0 entries. It must stay a set, empty list and not become unset.
  auto empty = allow_with({});
  EXPECT_EQ(control::PermissionResult(empty).within_limits(), empty);
  EXPECT_EQ(compact(empty.to_json()),
            R"({"behavior":"allow","updatedInput":{},"updatedPermissions":[],"decisionClassification":"cls"})");

  // A deny passes whatever it holds.
  auto deny = control::PermissionResult::deny("no");
  EXPECT_EQ(control::PermissionResult(deny).within_limits(), deny);
}

// ---- permission updates and rules ----

TEST(PermissionUpdate, ReadingAndWriting) {
  struct Case {
    std::string json;
    std::string outcome;
  };
  // Gives the update as written back or the error text, in the same "ok:" form that body_outcome
  // uses for requests.
  auto outcome = [](const std::string& json) -> std::string {
    auto r = control::PermissionUpdate::from_json(Json::parse(json));
    return r ? "ok:" + compact(r->to_json()) : r.error();
  };
  // The type may stand anywhere in the object, and keys of other update kinds are ignored. It may
  // also be an index: 3 selects setMode, and 6 is out of range because, unlike requests, updates
  // have no catch-all kind. The mode here is free text, so "yolo" passes, while the behavior must
  // be a known name. Array lengths leave out the type. A rule given as an array needs both
  // positions: ["Read",null] reads, ["Bash"] doesn't, even though ruleContent is optional.
  const std::vector<Case> cases = {
      {R"({"rules":[],"behavior":"deny","destination":"","type":"removeRules","directories":["/x"]})",
       R"(ok:{"type":"removeRules","rules":[],"behavior":"deny","destination":""})"},
      {R"({"type":"setMode","mode":"yolo","destination":"session"})",
       R"(ok:{"type":"setMode","mode":"yolo","destination":"session"})"},
      {R"({"type":3,"mode":"plan","destination":"session"})",
       R"(ok:{"type":"setMode","mode":"plan","destination":"session"})"},
      {R"({"type":6,"mode":"plan","destination":"session"})",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"type":"SetMode","mode":"plan","destination":"session"})",
       "unknown variant `SetMode`, expected one of `addRules`, `replaceRules`, `removeRules`, `setMode`, "
       "`addDirectories`, `removeDirectories`"},
      {R"({"type":"addDirectories","directories":[],"destination":"d","mode":"x"})",
       R"(ok:{"type":"addDirectories","directories":[],"destination":"d"})"},
      {R"({"type":"addRules","behavior":"allow"})", "missing field `rules`"},
      {R"({"type":"setMode","mode":"plan"})", "missing field `destination`"},
      {R"({"type":"setMode","mode":"plan","destination":null})", "invalid type: null, expected a string"},
      {R"({"type":"setMode","mode":"plan","destination":4})", "invalid type: integer `4`, expected a string"},
      {R"({"mode":"plan"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"("setMode")", "invalid type: string \"setMode\", expected internally tagged enum PermissionUpdate"},
      {R"(["replaceRules",[["Read",null]],"ask","project"])",
       R"(ok:{"type":"replaceRules","rules":[{"toolName":"Read"}],"behavior":"ask","destination":"project"})"},
      {R"(["replaceRules",[],"ask"])",
       "invalid length 2, expected struct variant PermissionUpdate::ReplaceRules with 3 elements"},
      {R"(["setMode","plan"])", "invalid length 1, expected struct variant PermissionUpdate::SetMode with 2 elements"},
      {R"(["removeDirectories",[]])",
       "invalid length 1, expected struct variant PermissionUpdate::RemoveDirectories with 2 elements"},
      {R"(["setMode","plan","s","x"])", "invalid length 3, expected fewer elements in array"},
      {R"({"type":"addRules","rules":[{"ruleContent":"x"}],"behavior":"allow","destination":"d"})",
       "missing field `toolName`"},
      {R"({"type":"addRules","rules":[["Bash"]],"behavior":"allow","destination":"d"})",
       "invalid length 1, expected struct PermissionRule with 2 elements"},
      {R"({"type":"addRules","rules":[7],"behavior":"allow","destination":"d"})",
       "invalid type: integer `7`, expected struct PermissionRule"},
      {R"({"type":"addRules","rules":[],"behavior":{"ask":{}},"destination":"d"})",
       R"(ok:{"type":"addRules","rules":[],"behavior":"ask","destination":"d"})"},
      {R"({"type":"addRules","rules":[{"toolName":"Bash","ruleContent":null}],"behavior":"allow","destination":"d"})",
       R"(ok:{"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"allow","destination":"d"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.json), c.outcome) << c.json;

  // The first update is valid and the second lacks its destination. One bad entry refuses the
  // whole list, so a caller never gets part of it.
  EXPECT_FALSE(control::read_permission_updates(
      Json::parse(R"([{"type":"setMode","mode":"plan","destination":"s"},{"type":"setMode","mode":"plan"}])")));
}

// ---- MCP, elicitation, session, file and settings bodies ----

TEST(OtherBodies, ReadAndWriteBack) {
  // Key spelling differs between kinds and a near miss isn't accepted: mcp_message wants
  // server_name, mcp_reconnect and mcp_toggle want serverName, and elicitation wants
  // mcp_server_name. An unknown key is ignored, so a wrong spelling shows up as a missing field.
  struct Case {
    std::string body;
    std::string outcome;
  };
  // Numbers are checked against their width: 18446744073709551615 still fits u64, and 4294967296
  // is one over u32. Negative numbers and fractions are refused for unsigned fields, while an
  // integer mtime is taken as a double and written with .0. set_model and set_max_thinking_tokens
  // write null when the key is absent, yet their array form needs the element. Free-form values
  // such as settings, servers and message keep a null, and optional fields drop it. Booleans
  // aren't read from 1 or "true".
  const std::vector<Case> cases = {
      // MCP.
      {R"({"subtype":"mcp_message","server_name":"quorb","message":{"jsonrpc":"2.0","id":1,"method":"tools/list"}})",
       R"(ok:{"subtype":"mcp_message","server_name":"quorb","message":{"jsonrpc":"2.0","id":1,"method":"tools/list"}})"},
      {R"({"subtype":"mcp_message","serverName":"quorb","message":{}})", "missing field `server_name`"},
      {R"({"subtype":"mcp_message","server_name":"q","message":null})",
       R"(ok:{"subtype":"mcp_message","server_name":"q","message":null})"},
      {R"({"subtype":"mcp_reconnect","server_name":"q"})", "missing field `serverName`"},
      {R"({"subtype":"mcp_call","tool":"t"})", R"(ok:{"subtype":"mcp_call","tool":"t"})"},
      {R"({"subtype":"mcp_call","tool":"t","arguments":null,"timeout_ms":0})",
       R"(ok:{"subtype":"mcp_call","tool":"t","timeout_ms":0})"},
      {R"({"subtype":"mcp_call","tool":"t","arguments":{},"timeout_ms":18446744073709551615})",
       R"(ok:{"subtype":"mcp_call","tool":"t","arguments":{},"timeout_ms":18446744073709551615})"},
      {R"({"subtype":"mcp_call","tool":"t","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"subtype":"mcp_call","tool":"t","timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"subtype":"mcp_call","tool":"t","expires_at":17})", "invalid type: integer `17`, expected a string"},
      {R"(["mcp_call","t"])", R"(ok:{"subtype":"mcp_call","tool":"t"})"},
      {R"({"subtype":"mcp_set_servers","servers":null})", R"(ok:{"subtype":"mcp_set_servers","servers":null})"},
      {R"({"subtype":"mcp_toggle","serverName":"q","enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"subtype":"mcp_toggle","serverName":"q","enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"subtype":"mcp_toggle","enabled":true,"serverName":"q","x":1})",
       R"(ok:{"subtype":"mcp_toggle","serverName":"q","enabled":true})"},
      {R"({"subtype":"mcp_toggle","serverName":"q"})", "missing field `enabled`"},
      {R"(["mcp_read_resource","q","file:///a"])",
       R"(ok:{"subtype":"mcp_read_resource","serverName":"q","uri":"file:///a"})"},
      {R"(["mcp_read_resource","q"])", "invalid length 1, expected struct McpReadResourceRequest with 2 elements"},
      {R"(["mcp_read_resource","q","u","x"])", "invalid length 3, expected fewer elements in array"},
      {R"(["mcp_set_servers"])", "invalid length 0, expected struct McpSetServersRequest with 1 element"},
      // Elicitation.
      {R"({"subtype":"elicitation","mcp_server_name":"m","message":"Pick one","requested_schema":null})",
       R"(ok:{"subtype":"elicitation","mcp_server_name":"m","message":"Pick one"})"},
      {R"({"subtype":"elicitation","mcp_server_name":"m","message":"x","requested_schema":{}})",
       R"(ok:{"subtype":"elicitation","mcp_server_name":"m","message":"x","requested_schema":{}})"},
      {R"({"subtype":"elicitation","server_name":"m","message":"x"})", "missing field `mcp_server_name`"},
      {R"({"subtype":"elicitation","mcp_server_name":"m","message":5})",
       "invalid type: integer `5`, expected a string"},
      {R"(["elicitation","m"])", "invalid length 1, expected struct ElicitationRequest with 9 elements"},
      {R"(["elicitation","m","x"])", R"(ok:{"subtype":"elicitation","mcp_server_name":"m","message":"x"})"},
      // Session and model.
      {R"({"subtype":"set_model"})", R"(ok:{"subtype":"set_model","model":null})"},
      {R"({"subtype":"set_model","model":null})", R"(ok:{"subtype":"set_model","model":null})"},
      {R"(["set_model"])", "invalid length 0, expected struct SetModelRequest with 1 element"},
      {R"(["set_model",null])", R"(ok:{"subtype":"set_model","model":null})"},
      {R"({"subtype":"set_max_thinking_tokens","max_thinking_tokens":4294967295})",
       R"(ok:{"subtype":"set_max_thinking_tokens","max_thinking_tokens":4294967295})"},
      {R"({"subtype":"set_max_thinking_tokens","max_thinking_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"subtype":"set_max_thinking_tokens"})",
       R"(ok:{"subtype":"set_max_thinking_tokens","max_thinking_tokens":null})"},
      {R"({"subtype":"interrupt","cancel_queued":false})", R"(ok:{"subtype":"interrupt","cancel_queued":false})"},
      {R"({"subtype":"interrupt"})", R"(ok:{"subtype":"interrupt"})"},
      {R"({"subtype":"rename_session","title":null})", "invalid type: null, expected a string"},
      {R"({"subtype":"rename_session"})", "missing field `title`"},
      {R"({"subtype":"rename_session","title":""})", R"(ok:{"subtype":"rename_session","title":""})"},
      {R"(["rename_session"])", "invalid length 0, expected struct RenameSessionRequest with 1 element"},
      {R"({"subtype":"set_color","color":"teal"})", R"(ok:{"subtype":"set_color","color":"teal"})"},
      // Files, settings, tasks, dialogs.
      {R"({"subtype":"read_file","encoding":"utf8","max_bytes":10,"path":"/a"})",
       R"(ok:{"subtype":"read_file","path":"/a","max_bytes":10,"encoding":"utf8"})"},
      {R"({"subtype":"read_file","path":"/a","max_bytes":null})", R"(ok:{"subtype":"read_file","path":"/a"})"},
      {R"({"subtype":"read_file","path":"/a","max_bytes":"10"})", "invalid type: string \"10\", expected u64"},
      {R"({"subtype":"seed_read_state","path":"/a","mtime":1700000000})",
       R"(ok:{"subtype":"seed_read_state","path":"/a","mtime":1700000000.0})"},
      {R"({"subtype":"seed_read_state","path":"/a","mtime":1700000000.5})",
       R"(ok:{"subtype":"seed_read_state","path":"/a","mtime":1700000000.5})"},
      {R"({"subtype":"seed_read_state","path":"/a","mtime":null})", "invalid type: null, expected f64"},
      {R"({"subtype":"seed_read_state","path":"/a"})", "missing field `mtime`"},
      {R"({"subtype":"apply_flag_settings","settings":null})",
       R"(ok:{"subtype":"apply_flag_settings","settings":null})"},
      {R"({"subtype":"apply_flag_settings","settings":[1,"a"]})",
       R"(ok:{"subtype":"apply_flag_settings","settings":[1,"a"]})"},
      {R"({"subtype":"apply_flag_settings"})", "missing field `settings`"},
      {R"({"subtype":"update_settings"})", "missing field `source`"},
      {R"({"subtype":"register_repo_root","directory":"/r","reload_plugins":false})",
       R"(ok:{"subtype":"register_repo_root","directory":"/r","reload_plugins":false})"},
      {R"(["register_repo_root","/r",null,true])",
       R"(ok:{"subtype":"register_repo_root","directory":"/r","reload_plugins":true})"},
      {R"({"subtype":"request_user_dialog"})", "missing field `dialog_kind`"},
      {R"({"subtype":"request_user_dialog","dialog_kind":"confirm","payload":{"z":1,"a":2}})",
       R"(ok:{"subtype":"request_user_dialog","dialog_kind":"confirm","payload":{"z":1,"a":2}})"},
      {R"(["request_user_dialog","confirm"])",
       "invalid length 1, expected struct RequestUserDialogRequest with 3 elements"},
      {R"({"subtype":"background_tasks"})", R"(ok:{"subtype":"background_tasks"})"},
      {R"(["background_tasks"])", R"(ok:{"subtype":"background_tasks"})"},
      {R"({"subtype":"rewind_files","user_message_id":"u","dry_run":true})",
       R"(ok:{"subtype":"rewind_files","user_message_id":"u","dry_run":true})"},
      {R"(["rewind_files"])", "invalid length 0, expected struct RewindFilesRequest with 2 elements"},
      {R"(["read_file"])", "invalid length 0, expected struct ReadFileRequest with 3 elements"},
      {R"(["seed_read_state","/a"])", "invalid length 1, expected struct SeedReadStateRequest with 2 elements"},
      {R"(["register_repo_root"])", "invalid length 0, expected struct RegisterRepoRootRequest with 4 elements"},
      {R"(["update_settings","user"])", "invalid length 1, expected struct UpdateSettingsRequest with 2 elements"},
      {R"(["file_suggestions"])", "invalid length 0, expected struct FileSuggestionsRequest with 1 element"},
      {R"(["cancel_async_message"])", "invalid length 0, expected struct CancelAsyncMessageRequest with 1 element"},
      {R"(["stop_task"])", "invalid length 0, expected struct StopTaskRequest with 1 element"},
      {R"(["get_task_output"])", "invalid length 0, expected struct GetTaskOutputRequest with 1 element"},
      {R"(["apply_flag_settings"])", "invalid length 0, expected struct ApplyFlagSettingsRequest with 1 element"},
      {R"(["set_color"])", "invalid length 0, expected struct SetColorRequest with 1 element"},
      {R"(["set_max_thinking_tokens"])",
       "invalid length 0, expected struct SetMaxThinkingTokensRequest with 1 element"},
      {R"(["mcp_reconnect"])", "invalid length 0, expected struct McpReconnectRequest with 1 element"},
      {R"(["mcp_toggle","q"])", "invalid length 1, expected struct McpToggleRequest with 2 elements"},
      {R"(["mcp_message","q"])", "invalid length 1, expected struct McpMessageRequest with 2 elements"},
      {R"(["mcp_call"])", "invalid length 0, expected struct McpCallRequest with 6 elements"},
  };
  // Every row uses the direct reader. The row's body is printed on failure, since the outcome
  // alone often doesn't tell which kind was read.
  for (const auto& c : cases) EXPECT_EQ(body_outcome(c.body), c.outcome) << c.body;

  // Two kinds with the same key stay apart by their subtype.
  auto stop = control::ControlRequestData::from_json(Json::parse(R"({"subtype":"stop_task","task_id":"t"})"));
  auto output = control::ControlRequestData::from_json(Json::parse(R"({"subtype":"get_task_output","task_id":"t"})"));
  // Both reads have to succeed before the comparison below may dereference them.
  ASSERT_TRUE(stop && output);
  // The two bodies hold the same task id, so the comparison has to take the kind into account and
  // not the field values alone.
  EXPECT_NE(*stop, *output);

  // A time that is not finite is written as null, which the reader refuses.
  control::SeedReadStateRequest seed{"/a", std::numeric_limits<double>::quiet_NaN()};
  // JSON has no token for NaN, so the writer has to put something else. The request is thus the
  // one seed_read_state here that can be written but not read back.
  const std::string written = compact(control::ControlRequestData{seed}.to_json());
  EXPECT_EQ(written, R"({"subtype":"seed_read_state","path":"/a","mtime":null})");
  EXPECT_EQ(body_outcome(written), "invalid type: null, expected f64");
}

TEST(ElicitationResult, Writing) {
  // A default result declines and carries no content, so an answer nobody filled in doesn't count
  // as consent.
  EXPECT_EQ(compact(control::ElicitationResult{}.to_json()), R"({"action":"decline"})");
  // The content is passed through as plain JSON, with its keys in the order given.
  EXPECT_EQ(compact(control::ElicitationResult{control::ElicitationAction::Accept,
                                               JsonValue(Json::parse(R"({"choice":"b","n":2})"))}
                        .to_json()),
            R"({"action":"accept","content":{"choice":"b","n":2}})");
  // The content is written because it was set, not because of the action: a null set on a cancel
  // still appears.
  EXPECT_EQ(compact(control::ElicitationResult{control::ElicitationAction::Cancel, JsonValue(Json(nullptr))}.to_json()),
            R"({"action":"cancel","content":null})");
}

}  // namespace
