#pragma once
// One Claude Code query: the `claude` child told the query's settings by the
// initialize control request (always "sdk-0") and given the prompt, whose output the
// caller reads as a stream of messages.
//
//   auto query = claude_agent_sdk::query_with_permissions(prompt, std::move(options), handler);
//   if (!query) return report(query.error().message());
//   while (true) {
//     auto next = query->next(clock.now() + std::chrono::milliseconds(500));
//     if (std::holds_alternative<query::StreamEnd>(next)) break;
//     ...  // a message, an error item, or nothing yet
//   }
//   auto usage = query->get_usage(std::chrono::seconds(5));
//   query->kill();
//
// Threads of a query: the caller's; the child's reader (transport/process.h); the
// router, which takes every parsed line and passes a message on to the stream,
// settles the answer to one of the query's own control requests, or hands a
// control request of Claude Code to the control handlers; one thread per request
// being answered (query/handlers.h). Two channels of 256 items join reader, router
// and stream; a full channel makes its producer wait, so a caller that stops
// reading the stream also stops the answering of Claude Code's requests, and must
// keep reading while it waits for anything from the child.
//
// The stream ends after the first "result" message, or when the router stops (the
// child's output ended, or a read of it failed); error items do not end it. Control
// requests wait for their answers at most the control time-out (60 s unless set),
// read off the options' clock; once the router has stopped, what still waits, and
// what is asked later, fails at once: with the read failure, or with the child's end
// (`ProcessExited`: its exit status and the last lines of its standard error, the
// end awaited at most 2 s after the output ended). Destroying the query stops the child as `kill` does
// and joins every thread. A `Query` is used by one thread at a time.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "claude_agent_sdk/error.h"
#include "claude_agent_sdk/options.h"
#include "claude_agent_sdk/permissions.h"
#include "claude_agent_sdk/protocol.h"
#include "claude_agent_sdk/query/handlers.h"
#include "claude_agent_sdk/transport/process.h"
#include "platform/clock.h"
#include "platform/queue.h"

namespace claude_agent_sdk::query {

using protocol::JsonValue;

// The stream is over; every later `next` says so again.
struct StreamEnd {
  bool operator==(const StreamEnd&) const = default;
};
// Nothing arrived before the deadline.
struct NothingYet {
  bool operator==(const NothingYet&) const = default;
};
using Next = std::variant<protocol::messages::SdkMessage, error::Error, StreamEnd, NothingYet>;

// What the router passes to the stream.
using Item = std::expected<protocol::messages::SdkMessage, error::Error>;
using MessageChannel = platform::queue::Bounded<Item>;

// An answer to one of the query's control requests: the body (null when the
// success had none), or the error.
using Answer = std::expected<JsonValue, error::Error>;
using AnswerSlot = platform::queue::Bounded<Answer>;

// The query's control requests that wait for their answers, by request id. Shared
// by the query's sending side and the router; each operation holds the lock for
// one map change only.
class Pending {
 public:
  // Adds the slot; an older slot under the id is closed (its waiter gives up). Once
  // the requests are closed the slot gets the closing error at once.
  void insert(const std::string& id, std::shared_ptr<AnswerSlot> slot);
  void remove(const std::string& id);
  // Hands the answer to the waiting request and forgets it; false when nothing waits.
  bool settle(const std::string& id, Answer answer);
  std::size_t size() const;
  // Nothing will answer any more (the child's output is over): every waiting request
  // gets `error` now, and so does every request made later. The first close holds.
  void close(error::Error error);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<AnswerSlot>> slots_;
  std::optional<error::Error> closed_;
};

// The session id that outgoing user messages carry when they have none.
struct SharedSessionId {
  std::mutex mutex;
  std::string text;
};

// Everything needed to send to the child; copies share the same state.
struct QueryInput {
  std::shared_ptr<transport::process::ProcessTransport> transport;
  std::shared_ptr<SharedSessionId> shared_session_id;
  std::shared_ptr<Pending> pending;
  std::shared_ptr<std::atomic<std::uint64_t>> request_counter;
  platform::clock::Duration control_timeout{};
  bool mark_prompt_client_composed = false;
  std::shared_ptr<platform::clock::Clock> clock;

  // Sends the request as "sdk-{n}" and waits for its answer until the control
  // time-out after the write, or `deadline` when that comes first; ControlTimeout
  // then, and the request no longer waits. An error answer is Protocol; a child
  // whose output ended first fails it at once with `ProcessExited` (its exit
  // status and last standard error lines), also when it was gone before the
  // request could be written.
  Answer send_control_request(protocol::control::ControlRequestData body,
                              std::optional<platform::clock::Time> deadline = std::nullopt) const;
  // Sends the text as a user message (with the shared session id).
  std::expected<void, error::Error> send_user_message(std::string text) const;
  std::expected<void, error::Error> send_message(const protocol::StdinMessage& message) const;
};

class Query {
 public:
  static constexpr platform::clock::Duration kDefaultControlTimeout = std::chrono::seconds(60);

  // Checks the options, starts the child and the router, sends the initialize
  // request and, once it is answered, the prompt. A failure after the start stops
  // the child.
  static std::expected<Query, error::Error> create(
      std::string prompt, options::QueryOptions options,
      std::shared_ptr<permissions::PermissionHandler> permission_handler = nullptr);

  Query(Query&&) noexcept;
  Query& operator=(Query&&) noexcept;
  ~Query();

  // The next item of the stream: waits until one comes, or until `deadline` on the
  // options' clock (then `NothingYet`).
  Next next(platform::clock::Time deadline);
  Next next();

  // The "get_usage" answer, waiting at most `limit` (and the control time-out).
  Answer get_usage(platform::clock::Duration limit);
  // Stops the child: SIGTERM to its group, 250 ms of grace, SIGKILL, reap.
  void kill();

  Answer send_control_request(protocol::control::ControlRequestData body);
  std::expected<void, error::Error> send_user_message(std::string text);
  const QueryInput& input() const;

  // The session id of the last "system" "init" message the stream passed on.
  const std::optional<std::string>& last_session_id() const;
  // The body of the initialize request's answer.
  const JsonValue& initialize_response() const;
  // The child's process group.
  std::optional<std::int32_t> process_group() const;
  // How the child ended (see `ProcessTransport::child_end`).
  transport::process::ChildEnd child_end(platform::clock::Duration bound) const;

  // The router: takes every result of the reader's channel until it ends, a read
  // failure arrives, the stream is gone or `stop` is requested; then ends the stream.
  // The read failure that ended it, if one did.
  static std::optional<error::Error> process_messages(std::stop_token stop, handlers::ControlHandlers& handlers,
                                                      transport::process::ProcessTransport::StdoutChannel& stdout_rx,
                                                      Pending& pending, MessageChannel& messages);
  // How long the router waits for the child's end once its output is over.
  static constexpr platform::clock::Duration kChildEndWait = std::chrono::seconds(2);
  // Settles the answer to one of the query's requests, then replays the answer's
  // pending "can_use_tool" and "request_user_dialog" requests.
  static void handle_control_response(handlers::ControlHandlers& handlers, Pending& pending,
                                      protocol::control::SdkControlResponse response);

 private:
  struct State;
  explicit Query(std::unique_ptr<State> state);
  Next take(MessageChannel::Popped popped);

  std::unique_ptr<State> state_;
};

}  // namespace claude_agent_sdk::query

namespace claude_agent_sdk {

// The query a repository engine runs: `Query::create` with its permission handler.
std::expected<query::Query, error::Error> query_with_permissions(
    std::string prompt, options::QueryOptions options, std::shared_ptr<permissions::PermissionHandler> handler);

}  // namespace claude_agent_sdk
