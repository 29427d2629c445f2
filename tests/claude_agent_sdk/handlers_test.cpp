// The control handlers and the router, driven without a child: requests are read
// from the lines Claude Code would send, answers are collected where the transport
// would write them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "claude_agent_sdk/query.h"
#include "claude_agent_sdk/query/handlers.h"
#include "platform/json_text.h"
#include "platform/log.h"

namespace {

namespace control = claude_agent_sdk::protocol::control;
using claude_agent_sdk::error::Error;
using claude_agent_sdk::protocol::JsonValue;
using claude_agent_sdk::query::Pending;
using claude_agent_sdk::query::Query;
using claude_agent_sdk::query::handlers::ControlHandlers;
using claude_agent_sdk::query::handlers::Handlers;
using Json = nlohmann::ordered_json;

// The answer lines, as written.
class Written {
 public:
  // The returned function keeps a pointer to this object, so a Written must outlive the handlers
  // that write through it. The tests declare it first for that reason. With `fail` set every write
  // returns an error and nothing is recorded.
  claude_agent_sdk::query::handlers::LineWriter writer(bool fail = false) {
    return [this, fail](const claude_agent_sdk::protocol::StdinMessage& message) -> std::expected<void, Error> {
      if (fail) return std::unexpected(Error::stdin_write("Broken pipe (os error 32)"));
      // Spawned requests write from their own threads while the test may be reading, so both sides
      // take the mutex.
      std::lock_guard lock(mutex_);
      lines_.push_back(message.to_compact());
      return {};
    };
  }
  std::vector<std::string> lines() const {
    // A copy is returned, made under the lock, so the caller can compare it while further answers
    // come in.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The id and body are pasted into the JSON text as they stand: the body must itself be valid JSON,
// and the id must need no escaping.
control::SdkControlRequest request_of(const std::string& id, const std::string& body) {
  auto request = control::SdkControlRequest::from_json(
      Json::parse(R"({"type":"control_request","request_id":")" + id + R"(","request":)" + body + "}"));
  // This is EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one. On failure a default request is handed back and the test goes on,
  // already marked as failed.
  EXPECT_TRUE(request.has_value()) << body;
  return request ? *request : control::SdkControlRequest{};
}

// Asks for the answer directly, without `spawn`, so the writer is not involved and nothing is in
// flight. "none" stands for a request deliberately left unanswered.
std::string answer_line(const ControlHandlers& handlers, const std::string& body) {
  auto answer = handlers.answer(request_of("r1", body), {});
  return answer ? claude_agent_sdk::protocol::StdinMessage{std::move(*answer)}.to_compact() : std::string("none");
}

const std::string kCanUse =
    R"({"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"tu1"})";

// The text goes in unescaped, so a message with double quotes or backslashes must be passed
// already escaped. Answers are compared as text, which makes the key order here part of the check.
std::string error_answer(const std::string& id, const std::string& text) {
  return R"({"type":"control_response","response":{"subtype":"error","request_id":")" + id + R"(","error":")" + text +
         R"("}})";
}

std::string success_answer(const std::string& id, const std::string& body) {
  return R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id + R"(","response":)" +
         body + "}}";
}

TEST(ControlHandlers, AnswersWithoutHandlers) {
  Handlers handlers;
  // A server without any tools is enough to tell the two MCP failures apart: an unknown server
  // name and a known server that rejects the method.
  handlers.servers["tools"] = std::make_shared<const claude_agent_sdk::mcp::SdkMcpServer>("tools", "1");
  Written written;
  ControlHandlers control_handlers(written.writer(), std::move(handlers));
  // The capture has to be alive before the requests are answered, since the log lines are checked
  // after the loop.
  platform::log::Capture capture("claude_agent_sdk");
  struct Case {
    std::string body;
    std::string answer;
  };
  // With no handler set, what happens depends on the kind: most requests are refused with an
  // error, an elicitation is declined through a success answer, and a user dialog gets no answer.
  // An unknown MCP method is also a success at the control level, with the JSON-RPC error carried
  // inside `mcp_response`; an unknown server is a control error.
  const std::vector<Case> cases = {
      {kCanUse, error_answer("r1", "invalid protocol message: canUseTool callback is not provided")},
      {R"({"subtype":"hook_callback","callback_id":"hook_9","input":{}})",
       error_answer("r1", "hook callback failed: no hook callback found for ID: hook_9")},
      {R"({"subtype":"mcp_message","server_name":"nope","message":{}})",
       error_answer("r1", "MCP server error: SDK MCP server not found: nope")},
      {R"({"subtype":"mcp_message","server_name":"tools","message":{"jsonrpc":"2.0","id":1,"method":"nope"}})",
       success_answer(
           "r1",
           R"({"mcp_response":{"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: nope"}}})")},
      {R"({"subtype":"elicitation","mcp_server_name":"s","message":"m"})",
       success_answer("r1", R"({"action":"decline"})")},
      {R"({"subtype":"request_user_dialog","dialog_kind":"pick","payload":{}})", "none"},
      {R"({"subtype":"interrupt"})",
       error_answer("r1", "invalid protocol message: unsupported control request subtype: interrupt")},
      {R"({"subtype":"set_model","model":"m"})",
       error_answer("r1", "invalid protocol message: unsupported control request subtype: set_model")},
      {R"({"subtype":"oauth_token_refresh"})",
       error_answer("r1", "invalid protocol message: getOAuthToken callback is not provided")},
      {R"({"subtype":"host_auth_token_refresh"})",
       error_answer("r1", "invalid protocol message: getHostAuthToken callback is not provided")},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_line(control_handlers, c.body), c.answer) << c.body;
  const auto dialog = capture.with_message("no user dialog handler; leaving request_user_dialog unanswered");
  ASSERT_EQ(dialog.size(), 1U);
  EXPECT_EQ(dialog[0].text("dialog_kind"), "pick");
  // Each request is logged once when it is taken up, including the dialog that is never answered.
  EXPECT_EQ(capture.with_message("handling control request").size(), cases.size());
}

class TablePermissions final : public claude_agent_sdk::permissions::PermissionHandler {
 public:
  // The same decision is returned on every call, whatever the tool, so a test chooses the outcome
  // and then looks at how it is written.
  explicit TablePermissions(claude_agent_sdk::permissions::Decision decision) : decision_(std::move(decision)) {}
  claude_agent_sdk::permissions::Decision can_use_tool(std::string tool, JsonValue input, std::string tool_use_id,
                                                       claude_agent_sdk::permissions::PermissionContext context,
                                                       std::stop_token) override {
    // All the arguments are joined into one string so that a single comparison covers them, with
    // "-" in place of an absent blocked path. No lock is taken: the test reads `seen` after
    // `answer` has returned.
    seen = tool + " " + platform::json::compact(input.get()) + " " + tool_use_id + " " +
           context.blocked_path.value_or("-");
    return decision_;
  }
  std::string seen;

 private:
  claude_agent_sdk::permissions::Decision decision_;
};

TEST(ControlHandlers, PermissionDecisions) {
  control::PermissionResult many = control::PermissionResult::allow(Json::object());
  // This is a reference into `many`, so the lines below change the decision that the table copies
  // later.
  auto& allow = std::get<control::PermissionResult::Allow>(many.decision);
  // The id is set so that the denial which replaces this answer can be seen to keep it, as
  // `toolUseID`.
  allow.tool_use_id = "tu1";
  control::PermissionUpdate update =
      control::PermissionUpdate::from_json(
          Json::parse(R"({"type":"addDirectories","directories":[],"destination":"session"})"))
          .value();
  // One entry over the limit of 4096. The whole answer is turned into a denial that says why; the
  // list is not cut down to size.
  allow.updated_permissions = std::vector<control::PermissionUpdate>(4097, update);
  struct Case {
    claude_agent_sdk::permissions::Decision decision;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {control::PermissionResult::allow(Json::parse(R"({"command":"ls -a"})")),
       success_answer("r1", R"({"behavior":"allow","updatedInput":{"command":"ls -a"}})")},
      {control::PermissionResult::deny("no"), success_answer("r1", R"({"behavior":"deny","message":"no"})")},
      {many,
       success_answer(
           "r1",
           R"({"behavior":"deny","message":"Permission answer denied: updatedPermissions holds 4097 entries, over the limit of 4096","toolUseID":"tu1"})")},
      {std::unexpected(Error::permission_denied("Bash")), error_answer("r1", "permission denied for tool: Bash")},
  };
  for (const auto& c : cases) {
    // The test keeps its own shared pointer because `handlers` is moved away, and `seen` is read
    // from the handler afterwards.
    auto permission = std::make_shared<TablePermissions>(c.decision);
    Handlers handlers;
    handlers.permission = permission;
    Written written;
    ControlHandlers control_handlers(written.writer(), std::move(handlers));
    EXPECT_EQ(answer_line(control_handlers, kCanUse), c.answer);
    // These are the values of the can-use request, in the order tool, input, tool use id and
    // blocked path. The request has no blocked path, hence the dash.
    EXPECT_EQ(permission->seen, R"(Bash {"command":"ls"} tu1 -)");
  }
}

class CountingHook final : public claude_agent_sdk::callbacks::HookCallback {
 public:
  // The hook puts its input and tool use id into `reason`, so the answer line itself proves which
  // arguments reached it. Output fields left unset do not appear in the answer.
  std::expected<control::HookJSONOutput, Error> call(JsonValue input, std::optional<std::string> tool_use_id,
                                                     std::stop_token) override {
    control::SyncHookJSONOutput out;
    out.reason = platform::json::compact(input.get()) + " " + tool_use_id.value_or("none");
    return control::HookJSONOutput{out};
  }
};

TEST(ControlHandlers, HookCallbackAnswersWithItsOutput) {
  claude_agent_sdk::callbacks::HookMap hooks;
  // One matcher with one callback is registered for the Stop event. Registration assigns the ids
  // by which Claude Code later names a callback, and the request below reaches this one as
  // "hook_0".
  hooks[control::HookEvent::Stop] = {
      claude_agent_sdk::callbacks::HookMatcher{{}, {std::make_shared<CountingHook>()}, {}}};
  Handlers handlers;
  handlers.hooks = claude_agent_sdk::callbacks::HookRegistry::register_hooks(hooks).registry;
  Written written;
  ControlHandlers control_handlers(written.writer(), std::move(handlers));
  // `reason` holds the text {"a":1} t, so its quotes are escaped once more inside the answer.
  EXPECT_EQ(answer_line(control_handlers,
                        R"({"subtype":"hook_callback","callback_id":"hook_0","input":{"a":1},"tool_use_id":"t"})"),
            success_answer("r1", R"({"reason":"{\"a\":1} t"})"));
}

// A permission handler that waits until the test lets it go, or until its request
// is withdrawn.
class GatedPermissions final : public claude_agent_sdk::permissions::PermissionHandler {
 public:
  claude_agent_sdk::permissions::Decision can_use_tool(std::string, JsonValue, std::string tool_use_id,
                                                       claude_agent_sdk::permissions::PermissionContext,
                                                       std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    // Counting and notifying happen under the mutex, before the wait, so once `await_waiting`
    // returns the handler is known to have been entered.
    ++waiting_;
    changed_.notify_all();
    // The wait ends when the gate opens or when stop is requested, so a withdrawn request does not
    // hang here.
    changed_.wait(lock, stop, [&] { return open_; });
    // The stop is looked at first: if the gate opens and the request is withdrawn at about the
    // same time, the call counts as stopped.
    if (stop.stop_requested()) {
      ++stopped_;
      return std::unexpected(Error::aborted());
    }
    return control::PermissionResult::deny("gated " + tool_use_id);
  }
  // `waiting_` never goes down, so the count is of calls made so far, not of calls blocked at this
  // moment.
  void await_waiting(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    // The gate stays open once opened; later calls pass straight through without blocking.
    open_ = true;
    changed_.notify_all();
  }
  int stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  // The `_any` variant is needed because `std::condition_variable` has no wait that takes a stop
  // token. Handlers and the test wait on this same object, which is why each change notifies all
  // of them.
  std::condition_variable_any changed_;
  int waiting_ = 0;
  int stopped_ = 0;
  bool open_ = false;
};

TEST(ControlHandlers, ADuplicateInFlightIsSkippedAndAnIdMayComeBackLater) {
  auto gate = std::make_shared<GatedPermissions>();
  Handlers handlers;
  handlers.permission = gate;
  Written written;
  ControlHandlers control_handlers(written.writer(), std::move(handlers));
  platform::log::Capture capture("claude_agent_sdk");
  control_handlers.spawn(request_of("p1", kCanUse));
  // Without this wait the first request might not have reached the handler yet. Here it is held at
  // the gate, so "p1" is surely in flight when the second one comes.
  gate->await_waiting(1);
  control_handlers.spawn(request_of("p1", kCanUse));
  // The duplicate is recognised inside `spawn` itself, so its log line can be read at once, with
  // no waiting.
  const auto skipped = capture.with_message("skipping a duplicate control request");
  ASSERT_EQ(skipped.size(), 1U);
  EXPECT_EQ(skipped[0].text("request_id"), "p1");
  gate->open();
  control_handlers.wait_idle();
  const std::string answer = success_answer("p1", R"({"behavior":"deny","message":"gated tu1"})");
  EXPECT_EQ(written.lines(), std::vector<std::string>{answer});
  // The finished request has given up its id, so the same id now counts as new. The gate is still
  // open, and a second, identical answer is written.
  control_handlers.spawn(request_of("p1", kCanUse));
  control_handlers.wait_idle();
  EXPECT_EQ(written.lines(), (std::vector<std::string>{answer, answer}));
}

TEST(ControlHandlers, AWithdrawnRequestIsNeverAnswered) {
  auto gate = std::make_shared<GatedPermissions>();
  Handlers handlers;
  handlers.permission = gate;
  Written written;
  ControlHandlers control_handlers(written.writer(), std::move(handlers));
  control_handlers.spawn(request_of("p1", kCanUse));
  gate->await_waiting(1);
  // An id that is not in flight is ignored and leaves the other request alone.
  control_handlers.cancel("unknown");
  EXPECT_EQ(control_handlers.in_flight(), 1U);
  control_handlers.cancel("p1");
  // The entry is gone as soon as `cancel` returns, even though the handler's thread may still be
  // on its way out.
  EXPECT_EQ(control_handlers.in_flight(), 0U);
  control_handlers.shutdown();  // joins the request's thread
  // Read after `shutdown` has joined the thread; before that, the handler might not have seen the
  // stop yet.
  EXPECT_EQ(gate->stopped(), 1);
  EXPECT_TRUE(written.lines().empty());
}

TEST(ControlHandlers, RequestsStillInFlightAtShutdownAreNotAnswered) {
  auto gate = std::make_shared<GatedPermissions>();
  Handlers handlers;
  handlers.permission = gate;
  Written written;
  ControlHandlers control_handlers(written.writer(), std::move(handlers));
  control_handlers.spawn(request_of("p1", kCanUse));
  control_handlers.spawn(request_of("p2", kCanUse));
  // Both calls are held at the gate together, which can happen only if the requests run side by
  // side. Run one after the other, the second would never arrive and this wait would not end.
  gate->await_waiting(2);
  // The gate is never opened, so it is the stop request from `shutdown` that releases both
  // handlers. Their results are thrown away instead of being written.
  control_handlers.shutdown();
  EXPECT_EQ(gate->stopped(), 2);
  EXPECT_TRUE(written.lines().empty());
  control_handlers.spawn(request_of("p3", kCanUse));  // dropped after shutdown
  EXPECT_EQ(control_handlers.in_flight(), 0U);
}

TEST(ControlHandlers, AHandlerThatThrowsFailsItsRequestOnly) {
  Handlers handlers;
  handlers.permission = std::make_shared<claude_agent_sdk::permissions::CallbackPermissionHandler>(
      [](std::string, JsonValue input, std::string, claude_agent_sdk::permissions::PermissionContext,
         std::stop_token) -> claude_agent_sdk::permissions::Decision {
        (void)input->at("missing");
        // The `at` call above throws because the input has just `command`, so this line is not
        // reached. It gives the lambda a result of the declared type.
        return control::PermissionResult::deny("unreached");
      });
  Written written;
  ControlHandlers control_handlers(written.writer(), std::move(handlers));
  control_handlers.spawn(request_of("p1", kCanUse));
  control_handlers.wait_idle();
  // The exception becomes an error answer for this request instead of escaping from its thread.
  // The expected text includes nlohmann's own wording, so a library release that words it
  // differently needs a change here.
  EXPECT_EQ(
      written.lines(),
      std::vector<std::string>{error_answer(
          "p1",
          "invalid protocol message: the handler failed: [json.exception.out_of_range.403] key 'missing' not found")});
}

TEST(ControlHandlers, AFailedWriteIsLoggedAndTheEntryStillGoes) {
  Written written;
  // There is no permission handler either, so the answer that cannot be written is itself the
  // refusal for the missing callback.
  ControlHandlers control_handlers(written.writer(true), Handlers{});
  platform::log::Capture capture("claude_agent_sdk");
  control_handlers.spawn(request_of("p1", kCanUse));
  // This returning at all is part of the test: an entry left behind by the failed write would keep
  // the handlers from becoming idle.
  control_handlers.wait_idle();
  // Joins the request's thread, so that its log line is in place before the capture is read.
  control_handlers.shutdown();
  const auto failed = capture.with_message("failed to send control response");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].level, platform::log::Level::Warn);
  EXPECT_EQ(failed[0].text("error"), "failed to write to stdin: Broken pipe (os error 32)");
}

// ---- the router ----

using StdoutChannel = claude_agent_sdk::transport::process::ProcessTransport::StdoutChannel;
using claude_agent_sdk::query::MessageChannel;

struct Router {
  Written written;
  // `written` must be declared ahead of this member: the initialiser uses it, and members are
  // destroyed in reverse order, so the handlers go before the object they write to.
  ControlHandlers handlers{written.writer(), Handlers{}};
  Pending pending;
  StdoutChannel stdout_rx{1024};
  // The router runs on the test's own thread and waits when this channel is full, so the room must
  // exceed what a test feeds; nobody takes messages out until `stream` is called.
  MessageChannel messages{1024};

  // Lines go through the real parser, so the router gets the same items as from the transport,
  // including an error item for a line that is not JSON.
  void feed(const std::vector<std::string>& lines) {
    for (const auto& line : lines) stdout_rx.push(claude_agent_sdk::protocol::parse_stdout_line(line));
  }
  void feed_error(Error error) { stdout_rx.push(std::unexpected(std::move(error))); }
  // Runs the router until the lines fed so far are over.
  void run() {
    // Closing first lets the router finish once the queue is drained. It runs on this thread, so
    // with the channel still open it would wait for lines that nobody can add.
    stdout_rx.close_sender();
    Query::process_messages({}, handlers, stdout_rx, pending, messages);
    // Requests are answered on other threads, so the router returning does not yet mean that the
    // answers have been written.
    handlers.wait_idle();
  }
  // The stream's items: a message's type, or an error's display.
  std::vector<std::string> stream() {
    std::vector<std::string> out;
    // The loop ends when the stream is both empty and ended by the router, so `run` has to come
    // first.
    while (auto item = messages.pop())
      out.push_back(*item ? std::string(item->value().type()) : item->error().message());
    return out;
  }
};

const std::string kRouterAssistant =
    R"({"type":"assistant","message":{"role":"assistant","content":[]},"parent_tool_use_id":null,"uuid":"u","session_id":"s"})";

// The two errors differ in effect: an unrecognised line is passed on and routing continues, while
// a read failure is passed on as the last item. The keep-alive is logged and does not show up in
// the stream.
TEST(QueryRouter, PassesMessagesAndErrorItemsInOrder) {
  Router router;
  platform::log::Capture capture("claude_agent_sdk");
  router.feed({kRouterAssistant, R"({"type":"keep_alive"})"});
  router.feed_error(Error::unrecognized_message("plain words"));
  router.feed({kRouterAssistant});
  router.feed_error(Error::stdout_read("stream did not contain valid UTF-8"));
  router.feed({kRouterAssistant});  // never reached: the read failure ended the router
  router.run();
  EXPECT_EQ(router.stream(),
            (std::vector<std::string>{"assistant", "unrecognized protocol message type=None: plain words", "assistant",
                                      "failed to read from stdout: stream did not contain valid UTF-8"}));
  EXPECT_EQ(capture.with_message("received keep-alive").size(), 1U);
}

TEST(QueryRouter, UnknownSubtypesAreRefusedOrLeftAlone) {
  Router router;
  platform::log::Capture capture("claude_agent_sdk");
  router.feed({R"({"type":"control_request","request_id":"x1","request":{"subtype":"remote_tools_probe"}})",
               R"({"type":"control_request","request_id":"x2","request":{"subtype":"frobnicate","a":1}})"});
  router.run();
  // The refusal carries the bare text, without the "invalid protocol message: " prefix that the
  // control handlers add when they turn down a subtype they know, such as interrupt. "x1" has no
  // answer at all, just the debug line checked next.
  EXPECT_EQ(router.written.lines(),
            std::vector<std::string>{error_answer("x2", "unsupported control request subtype: frobnicate")});
  const auto remote = capture.with_message("leaving a remote tool request unanswered");
  ASSERT_EQ(remote.size(), 1U);
  EXPECT_EQ(remote[0].text("subtype"), "remote_tools_probe");
  EXPECT_EQ(remote[0].level, platform::log::Level::Debug);
}

TEST(QueryRouter, AnswersSettleWaitingRequestsAndReplayPendingOnes) {
  Router router;
  auto bare = std::make_shared<claude_agent_sdk::query::AnswerSlot>(1);
  auto refused = std::make_shared<claude_agent_sdk::query::AnswerSlot>(1);
  // These stand for requests the client has sent and still awaits; the router finds them by the
  // request id in the answer.
  router.pending.insert("sdk-0", bare);
  router.pending.insert("sdk-1", refused);
  // The first answer has no `response` field, the second names an id nobody waits for and has no
  // effect, and the third is an error that also brings along requests still pending on the other
  // side.
  router.feed({
      R"({"type":"control_response","response":{"subtype":"success","request_id":"sdk-0"}})",
      R"({"type":"control_response","response":{"subtype":"success","request_id":"sdk-9","response":{}}})",
      R"({"type":"control_response","response":{"subtype":"error","request_id":"sdk-1","error":"E",)"
      R"("pending_permission_requests":[{"type":"control_request","request_id":"q1","request":)" +
          kCanUse +
          R"(},)"
          R"({"type":"control_request","request_id":"q2","request":{"subtype":"interrupt"}}]}})",
  });
  router.run();
  // `try_pop` does not wait, so the answer must have been delivered by the time `run` returned.
  auto first = bare->try_pop();
  ASSERT_TRUE(first && first->has_value());
  // A success without a body settles the request with a JSON null, not with an error.
  EXPECT_TRUE((*first)->get().is_null());
  auto second = refused->try_pop();
  ASSERT_TRUE(second && !second->has_value());
  EXPECT_EQ(second->error().message(), "invalid protocol message: E");
  // Settled requests leave the table, whether the answer was a success or an error.
  EXPECT_EQ(router.pending.size(), 0U);
  // Only the permission request was replayed (and refused for want of a handler).
  EXPECT_EQ(router.written.lines(), std::vector<std::string>{error_answer(
                                        "q1", "invalid protocol message: canUseTool callback is not provided")});
}

TEST(QueryRouter, AFullStreamHoldsBackLaterControlRequests) {
  Written written;
  ControlHandlers handlers(written.writer(), Handlers{});
  Pending pending;
  // Room for all 301 items, so the test can queue everything before the router starts. The message
  // channel below is smaller than the 300 messages on purpose.
  StdoutChannel stdout_rx(512);
  MessageChannel messages(256);
  for (int i = 0; i < 300; ++i) stdout_rx.push(claude_agent_sdk::protocol::parse_stdout_line(kRouterAssistant));
  stdout_rx.push(claude_agent_sdk::protocol::parse_stdout_line(
      R"({"type":"control_request","request_id":"late","request":{"subtype":"interrupt"}})"));
  stdout_rx.close_sender();
  // The router needs a thread of its own because it will block on the full stream. It is declared
  // after the objects it refers to, so on an early exit it is destroyed, and joined, before them.
  std::jthread router([&] { Query::process_messages({}, handlers, stdout_rx, pending, messages); });
  // The router fills the stream and waits there, before the request.
  while (messages.size() < 256) std::this_thread::yield();
  // With 256 messages passed on, 44 more stand ahead of the control request, so it cannot have
  // been seen yet. Lines are handled strictly in order and requests do not overtake messages.
  EXPECT_TRUE(written.lines().empty());
  int taken = 0;
  while (messages.pop()) ++taken;  // makes room until the router ends the stream
  // The join comes before `wait_idle`, so the late request has certainly been handed to the
  // handlers by the time they are asked whether they are idle.
  router.join();
  handlers.wait_idle();
  // Waiting on a full stream loses nothing: all 300 messages arrive, and the request gets its one
  // answer, the refusal of interrupt.
  EXPECT_EQ(taken, 300);
  EXPECT_EQ(written.lines().size(), 1U);
}

}  // namespace
