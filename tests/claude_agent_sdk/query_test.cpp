// Whole queries against the scripted `claude`.
#include "claude_agent_sdk/query.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json_text.h"
#include "platform/process.h"
#include "support/blocking_clock.h"
#include "support/fake_claude.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

namespace query = claude_agent_sdk::query;
namespace options = claude_agent_sdk::options;
namespace mcp = claude_agent_sdk::mcp;
namespace control = claude_agent_sdk::protocol::control;
using claude_agent_sdk::error::Error;
using claude_agent_sdk::protocol::JsonValue;
using Json = nlohmann::ordered_json;

// The session id is the one varying part, for tests that read last_session_id. It is pasted in
// without escaping, so it must hold no quotes or backslashes.
std::string system_init(const std::string& session) {
  return R"({"type":"system","subtype":"init","cwd":"/w","session_id":")" + session +
         R"(","tools":["Bash"],"mcp_servers":[],"model":"m","permissionMode":"default","slash_commands":[],)"
         R"("apiKeySource":"none","claude_code_version":"2.0.31","output_style":"default","skills":[],"plugins":[],)"
         R"("uuid":"b0000000-0000-4000-8000-000000000001"})";
}

// Printed both before and after the result by the whole-turn test, to show which copy the stream
// delivers.
const std::string kTurnAssistant =
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"hi"}]},)"
    R"("parent_tool_use_id":null,"uuid":"u1","session_id":"s1"})";
// An error result is still a message, so drain records it as "result" and not as an Error. The
// last piece uses the J delimiter because its text contains a parenthesis followed by a quote,
// which would end a plain raw string early.
const std::string kResult =
    R"({"type":"result","subtype":"error_max_turns","is_error":true,"duration_ms":9100,"duration_api_ms":4000,)"
    R"("num_turns":2,"session_id":"s1","total_cost_usd":0,"usage":{"input_tokens":10,"output_tokens":20},)"
    R"J("modelUsage":{},"permission_denials":[],"errors":["Reached maximum number of turns (2)"],"uuid":"u9"})J";

// The steps that answer the initialize request and take the prompt.
std::string opening(const std::string& init_answer = R"("response": {"commands": []})") {
  // Returns steps without the enclosing brackets, so the caller adds "[" and "]" and may append
  // more. "as" names a received line so that a later step can answer it, and init_answer is a
  // whole JSON member, which lets a test put "error" in place of "response".
  return R"({"expect": {"type": "control_request", "subtype": "initialize"}, "as": "init"},
            {"answer": {"to": "init", )" +
         init_answer + R"(}},
            {"expect": {"type": "user"}, "as": "prompt"})";
}

struct Fixture {
  // Declared before fake, which is built from its path. Members are destroyed in reverse, so the
  // directory outlives the fake that uses it.
  test_support::TempDir dir;
  test_support::FakeClaude fake;
  // Tests move this into the query, while dir and fake stay in the fixture so that the child's
  // records can be read afterwards.
  options::QueryOptions options;

  explicit Fixture(const std::string& steps) : fake(dir.path(), steps) {
    options.executable = {test_support::FakeClaude::script(), test_support::node_program(), {}};
    // The fake supplies the environment, so a test that needs more variables should add to this
    // map and not replace it.
    options.env = fake.env();
    options.cwd = dir.path().string();
  }
};

// The stream until its end: a message's type (with the subtype of system
// messages), or an error's display.
std::vector<std::string> drain(query::Query& q) {
  std::vector<std::string> out;
  while (true) {
    auto next = q.next();
    // The end of the stream is the sole way out of the loop. An Error is recorded and reading goes
    // on, so messages after a bad line are still collected.
    if (std::holds_alternative<query::StreamEnd>(next)) return out;
    if (const auto* error = std::get_if<Error>(&next)) {
      out.push_back(error->message());
    } else if (const auto* message = std::get_if<claude_agent_sdk::protocol::messages::SdkMessage>(&next)) {
      // Just the type is kept, so an init message appears as "system" in the expected lists.
      out.push_back(std::string(message->type()));
    }
  }
}

bool leader_exists(std::int32_t pid) {
  struct stat st {};
  // A child that has exited but was not yet waited for still has its /proc entry, so a false
  // result means that it was also reaped.
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

TEST(Query, AWholeTurnAgainstTheChild) {
  // Each request from the child is awaited before the next step, which fixes the order of the
  // lines it receives: initialize, prompt, permission answer, tool answer, get_usage. The checks
  // on received[0] to received[4] rely on that order.
  Fixture f("[" + opening() + R"(,
    {"print": )" +
            system_init("s1") + R"(},
    {"print": )" +
            kTurnAssistant + R"(},
    {"request": {"id": "perm-1", "body": {"subtype": "can_use_tool", "tool_name": "Bash",
                 "input": {"command": "ls"}, "tool_use_id": "tu1"}}},
    {"await": "perm-1"},
    {"request": {"id": "mcp-1", "body": {"subtype": "mcp_message", "server_name": "tools",
                 "message": {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                             "params": {"name": "echo", "arguments": {"q": "hi"}}}}}},
    {"await": "mcp-1"},
    {"print": )" +
            kResult + R"(},
    {"print": )" +
            kTurnAssistant + R"(},
    {"expect": {"type": "control_request", "subtype": "get_usage"}, "as": "usage"},
    {"answer": {"to": "usage", "response": {"total_cost_usd": 0.5}}}
  ])");
  f.options.sdk_mcp_server(
      mcp::SdkMcpServer("tools", "1")
          .add_tool(mcp::SdkMcpTool("echo", "Echoes", Json::parse(R"({"type":"object"})"),
                                    [](JsonValue arguments, std::stop_token) {
                                      // Returns its arguments as text, so the answer on the wire
                                      // shows what reached the tool: {"q":"hi"}.
                                      return std::expected<mcp::ToolResult, Error>(
                                          mcp::ToolResult::of_text(platform::json::compact(arguments.get())));
                                    })));
  // Shows up as client_composed on the user line that the child receives.
  f.options.mark_prompt_client_composed = true;
  auto permissions = std::make_shared<claude_agent_sdk::permissions::CallbackPermissionHandler>(
      [](std::string tool, JsonValue input, std::string tool_use_id, claude_agent_sdk::permissions::PermissionContext,
         std::stop_token) -> claude_agent_sdk::permissions::Decision {
        // Allows with a changed command, so the answer shows that the handler's input is sent and
        // not the one asked about.
        auto allow = control::PermissionResult::allow(Json::parse(R"({"command":"ls -la"})"));
        // Packs the handler's arguments into a field that is sent back, so "Bash:tu1:ls" in the
        // answer proves that all three arrived.
        std::get<control::PermissionResult::Allow>(allow.decision).tool_use_id = tool + ":" + tool_use_id + ":" +
                                                                                 input->value("command", "");
        return allow;
      });

  auto q = claude_agent_sdk::query_with_permissions("hello there", std::move(f.options), permissions);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(q->initialize_response().get(), Json::parse(R"({"commands":[]})"));
  // The script prints another assistant message after the result, but this turn's stream ends with
  // the result, so that message is absent.
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"system", "assistant", "result"}));
  EXPECT_EQ(q->last_session_id(), "s1");
  // The child is still running after the stream has ended, so control requests can still be
  // answered.
  auto usage = q->get_usage(std::chrono::seconds(60));
  ASSERT_TRUE(usage.has_value()) << usage.error().message();
  EXPECT_EQ(usage->get(), Json::parse(R"({"total_cost_usd":0.5})"));
  // Read while the child is alive; the id is needed after kill to check that both the group and
  // its leader are gone.
  const auto group = q->process_group();
  ASSERT_TRUE(group.has_value());
  q->kill();
  EXPECT_FALSE(platform::process::group_alive(*group));
  EXPECT_FALSE(leader_exists(*group));

  const auto received = f.fake.received();
  ASSERT_EQ(received.size(), 5U);
  // The SDK numbers its own requests in sequence: initialize is sdk-0 and the later get_usage is
  // sdk-1.
  EXPECT_EQ(received[0]["request_id"], "sdk-0");
  EXPECT_EQ(received[0]["request"], Json::parse(R"({"subtype":"initialize","sdkMcpServers":["tools"]})"));
  EXPECT_EQ(received[1], Json::parse(R"({"type":"user","message":{"role":"user","content":"hello there"},)"
                                     R"("parent_tool_use_id":null,"session_id":"","client_composed":true})"));
  EXPECT_EQ(received[2]["response"],
            Json::parse(R"({"subtype":"success","request_id":"perm-1","response":{"behavior":"allow",)"
                        R"("updatedInput":{"command":"ls -la"},"toolUseID":"Bash:tu1:ls"}})"));
  // The outer response is the control envelope and the inner one its payload. The tool's text is
  // itself JSON, hence the escaped quotes.
  EXPECT_EQ(
      received[3]["response"]["response"],
      Json::parse(
          R"({"mcp_response":{"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"q\":\"hi\"}"}]}}})"));
  EXPECT_EQ(received[4],
            Json::parse(R"({"type":"control_request","request_id":"sdk-1","request":{"subtype":"get_usage"}})"));
  const Json start = f.fake.start();
  // The handler adds the one argument after the fixed five. The in-process server does not appear
  // here because it is announced in the initialize request.
  const Json fixed = Json::parse(
      R"(["--output-format","stream-json","--verbose","--input-format","stream-json","--permission-prompt-tool=stdio"])");
  EXPECT_EQ(start["argv"], fixed);
  EXPECT_EQ(start["env"]["NO_OPEN_BROWSER"], "1");
}

class ContinueHook final : public claude_agent_sdk::callbacks::HookCallback {
 public:
  std::expected<control::HookJSONOutput, Error> call(JsonValue, std::optional<std::string>, std::stop_token) override {
    control::SyncHookJSONOutput out;
    // Written to the wire as "continue"; the other fields stay unset and leave no keys.
    out.continue_ = true;
    return control::HookJSONOutput{out};
  }
};

TEST(Query, ClaudeCodesOwnRequestsOverTheWire) {
  // Steps followed by an await must be answered before the script goes on. d1, r1 and c1 have no
  // await because no answer is sent for them, and awaiting one would stall the script. p2 comes
  // after the cancelled c1 to show that a stopped handler does not hold up the next request.
  Fixture f("[" + opening() + R"(,
    {"request": {"id": "h1", "body": {"subtype": "hook_callback", "callback_id": "hook_0", "input": {}}}},
    {"await": "h1"},
    {"request": {"id": "e1", "body": {"subtype": "elicitation", "mcp_server_name": "s", "message": "m"}}},
    {"await": "e1"},
    {"request": {"id": "d1", "body": {"subtype": "request_user_dialog", "dialog_kind": "pick", "payload": {}}}},
    {"request": {"id": "u1", "body": {"subtype": "frobnicate"}}},
    {"await": "u1"},
    {"request": {"id": "r1", "body": {"subtype": "remote_tool_call"}}},
    {"request": {"id": "c1", "body": {"subtype": "can_use_tool", "tool_name": "Slow", "input": {}, "tool_use_id": "t1"}}},
    {"cancel": "c1"},
    {"request": {"id": "p2", "body": {"subtype": "can_use_tool", "tool_name": "Read", "input": {}, "tool_use_id": "t2"}}},
    {"await": "p2"},
    {"print": )" +
            kResult + R"(},
    {"expect": {"type": "control_request", "subtype": "get_usage"}, "as": "usage"},
    {"answer": {"to": "usage", "error": "usage unavailable"}}
  ])");
  // As the sole hook it is given the id hook_0, which is the callback_id that the script calls.
  f.options.hooks[control::HookEvent::PreToolUse] = {
      claude_agent_sdk::callbacks::HookMatcher{"Bash", {std::make_shared<ContinueHook>()}, std::nullopt}};
  // Shared so that the handler and the test both keep it alive, and atomic because the handler may
  // set it from another thread.
  auto slow_stopped = std::make_shared<std::atomic<bool>>(false);
  auto permissions = std::make_shared<claude_agent_sdk::permissions::CallbackPermissionHandler>(
      [slow_stopped](std::string tool, JsonValue input, std::string, claude_agent_sdk::permissions::PermissionContext,
                     std::stop_token stop) -> claude_agent_sdk::permissions::Decision {
        if (tool == "Slow") {
          std::mutex mutex;
          std::condition_variable_any never;
          std::unique_lock lock(mutex);
          // The predicate is constantly false, so a stop request is what ends this wait. Storing
          // the flag after it proves that the stop reached the handler.
          never.wait(lock, stop, [] { return false; });
          slow_stopped->store(true);
          return std::unexpected(Error::aborted());
        }
        return control::PermissionResult::allow(std::move(input));
      });
  {
    auto q = query::Query::create("p", std::move(f.options), permissions);
    ASSERT_TRUE(q.has_value()) << q.error().message();
    // The child's requests are handled on the side and do not appear among the messages.
    EXPECT_EQ(drain(*q), std::vector<std::string>{"result"});
    auto usage = q->get_usage(std::chrono::seconds(60));
    ASSERT_FALSE(usage.has_value());
    // An error answer to a control request comes back as a failed result with this prefix, and the
    // query itself goes on.
    EXPECT_EQ(usage.error().message(), "invalid protocol message: usage unavailable");
  }  // the query is gone: its child and every thread
  // Checked after the block because destroying the query ends its threads, so no handler can still
  // be about to set the flag.
  EXPECT_TRUE(slow_stopped->load());
  std::map<std::string, Json> answers;
  for (const auto& line : f.fake.received()) {
    // Keeps just the answers to the child; the SDK's own requests and the user line also pass
    // through received().
    if (line["type"] == "control_response")
      answers[line["response"]["request_id"].get<std::string>()] = line["response"];
  }
  EXPECT_EQ(answers["h1"], Json::parse(R"({"subtype":"success","request_id":"h1","response":{"continue":true}})"));
  EXPECT_EQ(answers["e1"], Json::parse(R"({"subtype":"success","request_id":"e1","response":{"action":"decline"}})"));
  EXPECT_EQ(answers["u1"],
            Json::parse(
                R"({"subtype":"error","request_id":"u1","error":"unsupported control request subtype: frobnicate"})"));
  EXPECT_EQ(
      answers["p2"],
      Json::parse(R"({"subtype":"success","request_id":"p2","response":{"behavior":"allow","updatedInput":{}}})"));
  // Uses contains because operator[] would insert an empty entry for a missing id and spoil the
  // count below.
  for (const char* unanswered : {"d1", "r1", "c1"}) EXPECT_FALSE(answers.contains(unanswered)) << unanswered;
  // The four are h1, e1, u1 and p2, so an answer under an unexpected id would fail here.
  EXPECT_EQ(answers.size(), 4U);
  const Json init = f.fake.received().at(0)["request"];
  EXPECT_EQ(
      init,
      Json::parse(
          R"({"subtype":"initialize","hooks":{"PreToolUse":[{"matcher":"Bash","hookCallbackIds":["hook_0"]}]}})"));
}

TEST(Query, InitializeFailures) {
  struct Case {
    std::string init_answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"("error": "bad hooks")", "initialization failed: bad hooks"},
  };
  for (const auto& c : cases) {
    // The row's "error" member takes the place of the response, so the child refuses the
    // initialize request and create has to give back that error.
    Fixture f("[" + opening(c.init_answer) + "]");
    auto q = query::Query::create("p", std::move(f.options));
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message(), c.error);
    // The failed start stopped and reaped the child.
    const auto pid = f.fake.start()["pid"].get<std::int32_t>();
    EXPECT_FALSE(leader_exists(pid));
  }
}

TEST(Query, AnUnansweredInitializeTimesOutOnTheClock) {
  auto clock = std::make_shared<test_support::BlockingClock>();
  // The child reads the request and never answers, so the clock is what ends the wait.
  Fixture f(R"([{"expect": {"type": "control_request", "subtype": "initialize"}}])");
  f.options.clock = clock;
  // The clock stands still until advanced, so the deadline worked out here equals the one that
  // create will set.
  const auto deadline = clock->now() + query::Query::kDefaultControlTimeout;
  std::optional<std::expected<query::Query, Error>> result;
  std::jthread starting([&] { result.emplace(query::Query::create("p", std::move(f.options))); });
  // Waits until the request is blocked on that deadline. Advancing sooner could let create read
  // the later time and set a deadline that is never reached.
  ASSERT_TRUE(clock->await_deadline(deadline));
  clock->advance(query::Query::kDefaultControlTimeout);
  // Joining first means that the thread has finished writing result before it is read.
  starting.join();
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().message(), "control request timed out");
}

TEST(Query, AChildThatDiesBeforeAnsweringIsToldAtOnceWithItsStatusAndLastLines) {
  // The clock never moves: only the child's end can settle the initialize request.
  struct Case {
    std::string name;
    std::string steps;
  };
  // The child ends either after reading the request or without reading it. Both must give the same
  // error, whether the loss shows up while writing or while waiting.
  const std::vector<Case> cases = {
      {"after reading the request",
       R"([{"expect": {"type": "control_request", "subtype": "initialize"}},
           {"stderr": "starting\nError: unknown model \"nope\"\r\nsee claude --help"}, {"exit": 1}])"},
      {"before the request could be written",
       R"([{"stderr": "starting\nError: unknown model \"nope\"\r\nsee claude --help"}, {"exit": 1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.steps);
    f.options.clock = std::make_shared<test_support::BlockingClock>();
    auto q = query::Query::create("p", std::move(f.options));
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().kind(), Error::Kind::ProcessExited);
    EXPECT_EQ(q.error().exit_code(), 1);
    // The "\r\n" is removed as a line end, and the last line is kept although no newline follows
    // it.
    EXPECT_EQ(q.error().stderr_tail(),
              (std::vector<std::string>{"starting", "Error: unknown model \"nope\"", "see claude --help"}));
    EXPECT_EQ(q.error().message(),
              "process exited unexpectedly with code: Some(1); its last standard error lines: starting | Error: "
              "unknown model \"nope\" | see claude --help");
  }
}

TEST(Query, ARequestAfterTheChildEndedFailsAtOnce) {
  Fixture f("[" + opening() + ", {\"print\": " + kResult + R"(}, {"exit": 0}])");
  f.options.clock = std::make_shared<test_support::BlockingClock>();
  auto q = query::Query::create("p", std::move(f.options));
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(drain(*q), std::vector<std::string>{"result"});
  // The clock never moves, so an hour could not run out: that the call returns at all shows the
  // child's exit settled it.
  auto usage = q->get_usage(std::chrono::hours(1));
  ASSERT_FALSE(usage.has_value());
  // The child wrote nothing to standard error, so the message has no part about last lines.
  EXPECT_EQ(usage.error().message(), "process exited unexpectedly with code: Some(0)");
  const auto end = q->child_end(std::chrono::hours(1));
  ASSERT_TRUE(end.status);
  EXPECT_EQ(end.status->code, 0);
}

TEST(Query, RefusedOptionsStartNothing) {
  Fixture f("[]");
  f.options.model = "m";
  f.options.fallback_model = "m";
  auto q = query::Query::create("p", std::move(f.options));
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().kind(), Error::Kind::InvalidOptions);
  // Validation comes before the start, so the child leaves no records.
  EXPECT_TRUE(f.fake.records().empty());
}

TEST(Query, TheStreamEndsWithTheChildsOutput) {
  // The broken line sits between two init messages to show that reading continues past it and that
  // the later session id replaces the first.
  Fixture f("[" + opening() + R"(,
    {"print": )" +
            system_init("first") + R"(},
    {"print": "not json"},
    {"print": )" +
            system_init("second") + R"(},
    {"exit": 0}
  ])");
  auto q = query::Query::create("p", std::move(f.options));
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(drain(*q),
            (std::vector<std::string>{"system", "unrecognized protocol message type=None: not json", "system"}));
  EXPECT_EQ(q->last_session_id(), "second");
  // Asking again after the end gives the end again and does not block.
  EXPECT_TRUE(std::holds_alternative<query::StreamEnd>(q->next()));
}

TEST(Query, NextGivesNothingYetAtItsDeadline) {
  auto clock = std::make_shared<test_support::BlockingClock>();
  Fixture f("[" + opening() + "]");
  f.options.clock = clock;
  auto q = query::Query::create("p", std::move(f.options));
  ASSERT_TRUE(q.has_value()) << q.error().message();
  // Worked out before the reader starts; the clock is then moved by exactly this 500 ms once the
  // reader is waiting on it.
  const auto deadline = clock->now() + std::chrono::milliseconds(500);
  std::optional<query::Next> next;
  std::jthread reading([&] { next = q->next(deadline); });
  ASSERT_TRUE(clock->await_deadline(deadline));
  clock->advance(std::chrono::milliseconds(500));
  reading.join();
  ASSERT_TRUE(next.has_value());
  // A passed deadline is told apart from StreamEnd, so the caller may ask again.
  EXPECT_TRUE(std::holds_alternative<query::NothingYet>(*next));
  // The caller's limit on get_usage applies the same way, and leaves nothing waiting.
  const auto usage_deadline = clock->now() + std::chrono::seconds(5);
  std::optional<query::Answer> usage;
  std::jthread asking([&] { usage = q->get_usage(std::chrono::seconds(5)); });
  ASSERT_TRUE(clock->await_deadline(usage_deadline));
  clock->advance(std::chrono::seconds(5));
  asking.join();
  ASSERT_TRUE(usage && !usage->has_value());
  EXPECT_EQ(usage->error().message(), "control request timed out");
  // A request that timed out must drop its waiting entry, or entries would pile up with each
  // unanswered call.
  EXPECT_EQ(q->input().pending->size(), 0U);
}

TEST(Query, TheReferenceMcpClientUsesAnInProcessServer) {
  const std::string node_dir = std::string(test_support::source_dir) + "/tests/claude_agent_sdk/node";
  // The script loads a client module that needs this package, so a missing install stops the test
  // here with a hint and not later with an unclear failure.
  ASSERT_TRUE(std::filesystem::exists(node_dir + "/node_modules/@modelcontextprotocol/sdk"))
      << "run scripts/setup to install the MCP client in " << node_dir;
  Fixture f("[" + opening() + R"(,
    {"mcp": {"module": ")" +
            node_dir + R"(/mcp_client.js", "server": "velquarine",
             "call": {"name": "ask_user", "arguments": {"question": "ok?"}}}},
    {"print": )" +
            kResult + R"(}
  ])");
  f.options.sdk_mcp_server(
      mcp::SdkMcpServer("velquarine", "0.3")
          .with_instructions("Ask the person.")
          .add_tool(mcp::SdkMcpTool(
                        "ask_user", "Asks the person a question",
                        Json::parse(
                            R"({"type":"object","properties":{"question":{"type":"string"}},"required":["question"]})"),
                        [](JsonValue arguments, std::stop_token) {
                          // The question is copied into the answer, so "yes to ok?" shows that the
                          // arguments reached the handler, and the structured content travels
                          // beside the text.
                          return std::expected<mcp::ToolResult, Error>(
                              mcp::ToolResult::of_text("yes to " + arguments->value("question", std::string()))
                                  .with_structured_content(Json::parse(R"({"answer":"yes"})")));
                        })
                        .with_annotations(Json::parse(R"({"readOnlyHint":true})"))));
  auto q = query::Query::create("p", std::move(f.options));
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(drain(*q), std::vector<std::string>{"result"});
  q->kill();
  // Stays null until a record with an "mcp" key is found, which lets the check below tell an
  // unfinished client step from a wrong answer.
  Json seen;
  for (const auto& entry : f.fake.records()) {
    if (entry.contains("mcp")) seen = entry["mcp"];
  }
  ASSERT_FALSE(seen.is_null()) << "the MCP client step did not finish";
  EXPECT_EQ(seen["server"], Json::parse(R"({"name":"velquarine","version":"0.3"})"));
  EXPECT_EQ(seen["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
  ASSERT_EQ(seen["tools"].size(), 1U);
  EXPECT_EQ(seen["tools"][0]["name"], "ask_user");
  EXPECT_EQ(seen["tools"][0]["annotations"], Json::parse(R"({"readOnlyHint":true})"));
  EXPECT_EQ(seen["called"],
            Json::parse(R"({"content":[{"type":"text","text":"yes to ok?"}],"structuredContent":{"answer":"yes"}})"));
  // In JSON-RPC this is the code for invalid params.
  EXPECT_EQ(seen["missing"]["code"], -32602);
}

}  // namespace
