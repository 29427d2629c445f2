// Whole recorded-shape sessions read end to end: the framing cuts the output into
// lines, every line becomes a message (or, for a line that is not JSON, the one
// error), and what a client needs is there: the session id, the tool calls and
// their permission and hook requests, the rate-limit state and the result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "claude_agent_sdk/protocol.h"
#include "platform/json_text.h"
#include "support/paths.h"

namespace {

namespace protocol = claude_agent_sdk::protocol;
namespace messages = claude_agent_sdk::protocol::messages;
namespace control = claude_agent_sdk::protocol::control;
using claude_agent_sdk::protocol::JsonValue;
using Json = nlohmann::ordered_json;

// The file is opened in binary mode, so line endings and other bytes reach the framer exactly as
// recorded. A name that cannot be opened yields an empty string instead of an exception, which is
// why the first test checks for that before anything else.
std::string transcript(const std::string& name) {
  std::ifstream in(std::string(test_support::source_dir) + "/tests/claude_agent_sdk/transcripts/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using Parsed = std::expected<protocol::StdoutMessage, claude_agent_sdk::error::Error>;

// Every line of `bytes`, fed to the framer `chunk` bytes at a time.
std::vector<Parsed> read_session(const std::string& bytes, std::size_t chunk) {
  std::vector<Parsed> out;
  protocol::LineFramer framer;
  // The view is parsed inside the callback, so nothing in this function holds on to the framer's
  // text once the callback returns. Errors are pushed like messages, which keeps a line's position
  // in `out` equal to its order in the session.
  auto on_line = [&](std::string_view line) { out.push_back(protocol::parse_stdout_line(line)); };
  // `chunk` must not be zero, or `at` would never advance. The last piece may be shorter because
  // substr clamps it: 10 bytes with a chunk of 7 are fed as 7 and then 3.
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    framer.feed(std::string_view(bytes).substr(at, chunk), on_line);
  }
  // Called once, after the last chunk and with the same callback, so a line handed over only at
  // the end lands last in the same list.
  framer.finish(on_line);
  return out;
}

// Turns one parsed line into a short text, so a whole session can be compared as a list of
// strings. The order of the checks matters: the error case must come first, because the later ones
// look inside the message.
std::string label(const Parsed& p) {
  if (!p) return "error";
  if (std::holds_alternative<protocol::KeepAliveMessage>(p->message)) return "keep_alive";
  if (const auto* r = p->as<control::SdkControlRequest>()) return "request:" + *r->request.subtype();
  if (p->as<control::SdkControlResponse>()) return "response";
  if (p->as<control::SdkControlCancelRequest>()) return "cancel";
  if (const auto* u = p->as<protocol::UnsupportedControlRequest>()) return "unsupported:" + u->subtype;
  // `sdk` is dereferenced below without a null check. That rests on the error, keep-alive and
  // control kinds having returned above, so a new kind that is not an SDK message needs its own
  // check before this line.
  const auto* sdk = p->sdk();
  // System messages are tested before `known()`, or they would all read as plain "system" and lose
  // the subtype. A system line that was kept raw fails this test and ends up as "raw:system".
  if (const auto* system = sdk->as<messages::SdkSystemMessage>()) return "system:" + std::string(system->subtype());
  if (sdk->known()) return std::string(sdk->type());
  return "raw:" + sdk->raw()->message_type;
}

TEST(Transcript, ToolSessionReadsEndToEnd) {
  const std::string bytes = transcript("session_tools.jsonl");
  // Stops the test here if the transcript is missing, before fixed positions such as `lines[1]`
  // are read.
  ASSERT_FALSE(bytes.empty());
  // The position in this list is also the index used further down: 1 is init, 7 the first
  // permission request, 13 the rate-limit event, 18 the error, 27 the unsupported request. Adding
  // a line to the transcript shifts every index after it.
  const std::vector<std::string> expected = {
      "response",
      "system:init",
      "system:hook_started",
      "system:hook_response",
      "stream_event",
      "stream_event",
      "assistant",
      "request:can_use_tool",
      "system:hook_started",
      "request:hook_callback",
      "tool_progress",
      "keep_alive",
      "user",
      "rate_limit_event",
      "system:task_started",
      "assistant",
      "system:task_progress",
      "system:task_notification",
      "error",
      "assistant",
      "request:can_use_tool",
      "cancel",
      "request:mcp_message",
      "system:compact_boundary",
      "system:status",
      "raw:system",
      "raw:hologram",
      "unsupported:summon_familiar",
      "assistant",
      "result",
  };
  // The labels must not depend on where the reads happen to cut. One byte at a time cuts inside
  // every line, 7 cuts at shifting places, and `bytes.size()` hands the whole session over in one
  // call.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, bytes.size()}) {
    auto lines = read_session(bytes, chunk);
    std::vector<std::string> labels;
    for (const auto& l : lines) labels.push_back(label(l));
    EXPECT_EQ(labels, expected) << "chunk " << chunk;
  }

  // The vector is named and outlives the checks because `init`, `first`, `ask` and the other
  // references and pointers below point into its elements.
  const auto lines = read_session(bytes, 4096);
  // The session id announced by init.
  const auto& init = std::get<messages::SystemInit>(lines[1]->sdk()->as<messages::SdkSystemMessage>()->record);
  EXPECT_EQ(init.session_id, "7b1c2d3e-0000-4000-8000-000000000001");
  EXPECT_EQ(init.mcp_servers.at(0).name, "quorb");
  EXPECT_EQ(init.plugins.at(0).source, "market");

  // The assistant's tool call, attributed to no parent; the sub-agent's to its task.
  const auto* first = lines[6]->sdk()->as<messages::SdkAssistantMessage>();
  ASSERT_NE(first, nullptr);
  // The tool call is the second content block, hence index 1. `at` throws on a missing key or
  // index, so a changed shape fails the test instead of reading a default.
  EXPECT_EQ(first->message->at("content").at(1).at("name"), "Bash");
  EXPECT_FALSE(first->parent_tool_use_id);
  EXPECT_EQ(lines[15]->sdk()->as<messages::SdkAssistantMessage>()->parent_tool_use_id, "toolu_02");

  // The permission request goes to a handler, and its answer is written back.
  const auto& ask = *lines[7]->as<control::SdkControlRequest>();
  const auto& can_use = std::get<control::CanUseToolRequest>(ask.request.body);
  EXPECT_EQ(can_use.tool_use_id, "toolu_01");
  // The suggestions are optional and are dereferenced in the next statement, so their absence has
  // to end the test here.
  ASSERT_TRUE(can_use.permission_suggestions);
  // The handler's answer is built from the request's own input, suggestions and tool id, so each
  // can be recognised in the text below. The `nullopt` adds no key to the output, and
  // `within_limits` leaves these values as they were.
  auto decision =
      control::PermissionResult{control::PermissionResult::Allow{can_use.input, *can_use.permission_suggestions,
                                                                 can_use.tool_use_id, std::nullopt}}
          .within_limits();
  // The reply repeats the id of the request, here "9f1e6c1a-1", which is what ties the two
  // together.
  protocol::StdinMessage answer{control::SdkControlResponse::success(ask.request_id, JsonValue(decision.to_json()))};
  EXPECT_EQ(
      answer.to_compact(),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"9f1e6c1a-1","response":)"
      R"({"behavior":"allow","updatedInput":{"command":"cargo test -p parser 2>&1 | tail -20","description":)"
      R"("Run the parser tests"},"updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash",)"
      R"("ruleContent":"cargo test:*"}],"behavior":"allow","destination":"localSettings"}],"toolUseID":"toolu_01"}}})");

  // The hook callback names the callback and carries the hook input whole.
  const auto& hook_request = *lines[9]->as<control::SdkControlRequest>();
  const auto& hook = std::get<control::HookCallbackRequest>(hook_request.request.body);
  EXPECT_EQ(hook.callback_id, "hook_0");
  EXPECT_EQ(hook.input->at("hook_event_name"), "PreToolUse");
  // Only one field is set. The expected reply holds just `hookSpecificOutput`, so fields left at
  // their defaults are omitted and not written as null.
  control::SyncHookJSONOutput output;
  // `Json` is the ordered variant, so the keys are written in the order given here; the comparison
  // below is on exact text and depends on it.
  output.hook_specific_output = JsonValue(Json{{"hookEventName", "PreToolUse"}, {"permissionDecision", "allow"}});
  EXPECT_EQ(protocol::StdinMessage{control::SdkControlResponse::success(
                                       hook_request.request_id, JsonValue(control::HookJSONOutput{output}.to_json()))}
                .to_compact(),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"9f1e6c1a-2","response":)"
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}}}})");

  // The rate-limit state as the repository engine keeps it.
  const auto* limit = lines[13]->sdk()->as<messages::SdkRateLimitEvent>();
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(platform::json::compact(limit->rate_limit_info.to_json()),
            R"({"status":"allowed_warning","resetsAt":1767225600,"rateLimitType":"five_hour","utilization":0.82,)"
            R"("isUsingOverage":false,"surpassedThreshold":0.8})");

  // The line that is not JSON is the error, carrying the line.
  EXPECT_EQ(lines[18].error().message(),
            "unrecognized protocol message type=None: Warning: terminal does not support colors");

  // The unknown kinds are kept whole.
  EXPECT_EQ(lines[26]->sdk()->raw()->value->at("frames"), Json::parse("[1,2,3]"));
  // The request id survives even though the subtype is not supported, so the request can still be
  // matched to a reply.
  EXPECT_EQ(lines[27]->as<protocol::UnsupportedControlRequest>()->request_id, "9f1e6c1a-5");

  // The result: success, cost, usage as the engine writes it, both models.
  const auto* result = lines.back()->sdk()->as<messages::SdkResultMessage>();
  ASSERT_NE(result, nullptr);
  const auto* success = result->success();
  ASSERT_NE(success, nullptr);
  EXPECT_FALSE(success->is_error);
  EXPECT_EQ(success->num_turns, 7u);
  EXPECT_DOUBLE_EQ(success->total_cost_usd, 0.18421);
  EXPECT_EQ(success->terminal_reason, messages::TerminalReason::Completed);
  // Two entries, one for each model used in the session.
  EXPECT_EQ(success->model_usage.size(), 2u);
  EXPECT_EQ(
      platform::json::compact(success->usage.to_json()),
      R"({"input_tokens":1022,"output_tokens":1311,"cache_read_input_tokens":90240,"cache_creation_input_tokens":4120})");
}

TEST(Transcript, LimitedSessionKeepsWhatItCannotRead) {
  // A chunk of 64 bytes is enough here, since the test above already varies the cuts.
  const auto lines = read_session(transcript("session_limits.jsonl"), 64);
  std::vector<std::string> labels;
  for (const auto& l : lines) labels.push_back(label(l));
  // "raw:result" at the end is a line whose type is "result" but whose content did not fit; it
  // keeps its type and does not turn into an "error". The indexes below follow this list.
  EXPECT_EQ(labels, (std::vector<std::string>{"system:init", "system:api_retry", "system:api_retry", "assistant",
                                              "system:permission_denied", "rate_limit_event", "assistant", "result",
                                              "raw:result"}));

  // Index 2 is the second of the two retries, the one that has no error status but does say how
  // long it waited without a response.
  const auto& retry = std::get<messages::SdkApiRetryMessage>(lines[2]->sdk()->as<messages::SdkSystemMessage>()->record);
  EXPECT_EQ(retry.error, messages::AssistantMessageError::Unknown);
  EXPECT_FALSE(retry.error_status);
  ASSERT_TRUE(retry.no_response);
  EXPECT_EQ(retry.no_response->waited_ms, 60000u);

  const auto* limited = lines[6]->sdk()->as<messages::SdkAssistantMessage>();
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->error, messages::AssistantMessageError::RateLimit);

  const auto& info = lines[5]->sdk()->as<messages::SdkRateLimitEvent>()->rate_limit_info;
  EXPECT_EQ(info.status, "rejected");
  EXPECT_EQ(info.utilization, 1.0);

  const auto* result = lines[7]->sdk()->as<messages::SdkResultMessage>();
  ASSERT_NE(result, nullptr);
  // An error result has its details behind `error()`, where the first test's result had them
  // behind `success()`. The subtype tells which of the two applies.
  EXPECT_EQ(result->subtype, messages::ResultSubtype::ErrorMaxTurns);
  EXPECT_EQ(result->error()->permission_denials.at(0).tool_input->at("command"), "rm -rf build/");
  EXPECT_EQ(result->error()->errors, std::vector<std::string>{"Reached maximum number of turns (2)"});

  // A result that does not read is still there, whole, for the engine to read.
  const auto* raw = lines[8]->sdk()->raw();
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->value->at("api_error_status"), 429);
  EXPECT_EQ(raw->value->at("result"), "API Error: 429");
}

}  // namespace
