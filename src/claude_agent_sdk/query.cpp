/*
 * Starts the child process, performs the initialize exchange, and turns what the router thread
 * queues into the caller's stream of messages. `create` wires the transport, control handlers,
 * pending requests and message channel together, and sends the prompt only after the initialize
 * request is answered. From then on the router fills the channel while `next` empties it through
 * `take`, which also tracks the session id and the end of the stream. All of it hangs off one
 * heap-allocated state, whose destructor stops the child and joins the threads in a fixed order.
 */
#include "claude_agent_sdk/query.h"

#include <nlohmann/json.hpp>

#include <thread>
#include <utility>

namespace claude_agent_sdk::query {

namespace control = protocol::control;
namespace messages = protocol::messages;
using transport::process::ProcessTransport;

// ---- the query ----

struct Query::State {
  std::shared_ptr<ProcessTransport> transport;
  std::shared_ptr<MessageChannel> messages;
  std::shared_ptr<handlers::ControlHandlers> handlers;
  std::jthread router;
  QueryInput input;
  std::optional<std::string> last_session_id;
  JsonValue initialize_response;
  bool keep_open_after_result = false;
  // Set by `take` and checked by both `next` overloads, on the caller's side only; the router
  // never touches it, so it needs no lock.
  bool finished = false;

  ~State() {
    // The child first, so that no thread waits on it; then the stream, the router
    // and the request threads, each joined.
    if (transport) transport->kill_group();
    // Must come before the join: the router may be waiting for room in a full channel that nobody
    // reads any more.
    if (messages) messages->close_receiver();
    if (router.joinable()) {
      router.request_stop();
      router.join();
    }
    // Comes after the router has been joined, so no new request can reach the handlers during the
    // shutdown.
    if (handlers) handlers->shutdown();
  }
};

Query::Query(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from query has no state; it may only be destroyed or assigned to.
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;
Query::~Query() = default;

std::expected<Query, error::Error> Query::create(std::string prompt, options::QueryOptions options,
                                                 std::shared_ptr<permissions::PermissionHandler> permission_handler) {
  // Taken now because the handler is moved away further down; validation and the child's arguments
  // both depend on it.
  const bool has_handler = permission_handler != nullptr;
  if (auto valid = options.validate(has_handler); !valid) return std::unexpected(std::move(valid.error()));
  const auto args = options.build_args_for(has_handler);
  auto env = options.env_vars();
  std::optional<ProcessTransport::EnvPairs> extra_env;
  if (!env.empty()) extra_env = std::move(env);
  // Filled in before the settings copy it, so the transport, the control time-outs and the
  // deadlines of `next` all read one clock.
  if (!options.clock) options.clock = platform::clock::system();
  ProcessTransport::Settings settings{options.clock, options.line_limit};
  auto spawned = ProcessTransport::spawn_with(options.executable, args, options.cwd, options.env_remove, extra_env,
                                              std::move(settings));
  if (!spawned) return std::unexpected(std::move(spawned.error()));

  auto state = std::make_unique<State>();
  state->transport = std::shared_ptr<ProcessTransport>(std::move(*spawned));
  auto stdout_rx = state->transport->take_stdout_rx();
  auto pending = std::make_shared<Pending>();
  // Yields two halves: the registry goes to the control handlers, and the hook descriptions go
  // into the initialize request below.
  auto registered = callbacks::HookRegistry::register_hooks(options.hooks);

  handlers::Handlers answering;
  answering.hooks = std::move(registered.registry);
  for (const auto& server : options.sdk_mcp_servers) {
    // Null entries are skipped; when two servers share a name, the later one replaces the earlier.
    if (server) answering.servers[server->name()] = server;
  }
  answering.permission = std::move(permission_handler);
  answering.elicitation = options.elicitation_handler;
  answering.user_dialog = options.user_dialog_handler;
  // Weak, so the handlers don't keep the transport alive; a reply attempted after it is gone fails
  // with a write error.
  std::weak_ptr<ProcessTransport> writer_transport = state->transport;
  state->handlers = std::make_shared<handlers::ControlHandlers>(
      [writer_transport](const protocol::StdinMessage& message) -> std::expected<void, error::Error> {
        auto transport = writer_transport.lock();
        if (!transport) return std::unexpected(error::Error::stdin_write("the query has ended"));
        return transport->send(message);
      },
      std::move(answering));
  state->messages = std::make_shared<MessageChannel>(ProcessTransport::kChannelCapacity);
  std::weak_ptr<ProcessTransport> ended_transport = state->transport;
  // The thread captures its own shared pointers and never the state or the query, so the query can
  // be moved while the router runs.
  state->router = std::jthread([handlers = state->handlers, stdout_rx, pending, messages = state->messages,
                                ended_transport](std::stop_token stop) {
    auto failed = process_messages(stop, *handlers, *stdout_rx, *pending, *messages);
    // Nothing answers the query's requests any more: what still waits, and what is
    // asked later, is told why now rather than at its time-out.
    if (stop.stop_requested()) {
      // Tested first: a requested stop means the query is being destroyed, whatever else ended the
      // loop.
      pending->close(error::Error::aborted());
    } else if (failed) {
      pending->close(std::move(*failed));
    } else if (auto transport = ended_transport.lock()) {
      // Reached when the output ended without a read failure; this may wait for the child's exit
      // so that the error can carry its status.
      pending->close(transport->exit_error(kChildEndWait));
    } else {
      pending->close(error::Error::process_exited(std::nullopt));
    }
  });

  state->input.transport = state->transport;
  state->input.shared_session_id = std::make_shared<SharedSessionId>();
  state->input.pending = pending;
  // Starts at zero, and the initialize request below is the first to use it, which gives that
  // request the id "sdk-0".
  state->input.request_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  state->input.control_timeout = options.control_timeout.value_or(kDefaultControlTimeout);
  state->input.mark_prompt_client_composed = options.mark_prompt_client_composed;
  state->input.clock = options.clock;
  // From here on, each early return destroys `query`, which stops the child and joins the router.
  Query query(std::move(state));

  auto initialized = query.state_->input.send_control_request(
      control::ControlRequestData{options.initialize_request(std::move(registered.hooks))});
  if (!initialized) {
    // An error answer from the child is reported as a failed initialization; other failures, such
    // as a time-out or an exited child, pass through unchanged.
    if (initialized.error().kind() == error::Error::Kind::Protocol) {
      return std::unexpected(error::Error::initialization(initialized.error().text()));
    }
    return std::unexpected(std::move(initialized.error()));
  }
  query.state_->initialize_response = std::move(*initialized);
  if (auto sent = query.state_->input.send_user_message(std::move(prompt)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return query;
}

// Turns one result of the channel into what the caller sees. An error item is passed on without
// setting `finished`, so the stream continues after it.
Next Query::take(MessageChannel::Popped popped) {
  if (std::holds_alternative<platform::queue::TimedOut>(popped)) return NothingYet{};
  if (std::holds_alternative<platform::queue::End>(popped)) {
    state_->finished = true;
    return StreamEnd{};
  }
  Item item = std::move(std::get<Item>(popped));
  if (!item) return std::move(item.error());
  messages::SdkMessage& message = *item;
  // The result message itself is still returned; it is the following call to `next` that reports
  // the end.
  if (message.type() == "result" && !state_->keep_open_after_result) state_->finished = true;
  if (const auto* system = message.as<messages::SdkSystemMessage>()) {
    if (const auto* init = std::get_if<messages::SystemInit>(&system->record)) {
      {
        // Copies of the input share this id and may send from other threads, hence the lock. The
        // id changes when the caller takes the init message, not when the router queues it, so
        // user messages sent before that carry the earlier text.
        std::lock_guard lock(state_->input.shared_session_id->mutex);
        state_->input.shared_session_id->text = init->session_id;
      }
      state_->last_session_id = init->session_id;
    }
  }
  // `message` refers into the local `item`, so it is moved out last, once the session id has been
  // copied from it.
  return std::move(message);
}

Next Query::next(platform::clock::Time deadline) {
  // Checked before the channel, so anything queued behind the final result is left unread.
  if (state_->finished) return StreamEnd{};
  return take(state_->messages->pop_until(deadline, *state_->input.clock));
}

Next Query::next() {
  if (state_->finished) return StreamEnd{};
  auto item = state_->messages->pop();
  // An empty pop means the channel has ended; passing it through `take` marks the stream finished
  // just as the timed overload does.
  if (!item) return take(platform::queue::End{});
  return take(MessageChannel::Popped(std::in_place_index<0>, std::move(*item)));
}

Answer Query::get_usage(platform::clock::Duration limit) {
  // The earlier of this deadline and the control time-out applies: with the default 60 s, a limit
  // of 5 s gives up after 5 s, while a limit of 90 s is cut off by the time-out.
  const auto deadline = state_->input.clock->now() + limit;
  return state_->input.send_control_request(control::ControlRequestData{control::GetUsage{}}, deadline);
}

// Leaves `finished` alone, so the caller keeps calling `next` until it reports the end.
void Query::kill() { state_->transport->kill_group(); }

Answer Query::send_control_request(control::ControlRequestData body) {
  return state_->input.send_control_request(std::move(body));
}

std::expected<void, error::Error> Query::send_user_message(std::string text) {
  return state_->input.send_user_message(std::move(text));
}

// The reference lives as long as the query's state; a copy of the input shares the transport, the
// pending requests and the id counter, so request ids stay distinct across copies.
const QueryInput& Query::input() const { return state_->input; }
const std::optional<std::string>& Query::last_session_id() const { return state_->last_session_id; }
const JsonValue& Query::initialize_response() const { return state_->initialize_response; }
std::optional<std::int32_t> Query::process_group() const { return state_->transport->process_group(); }
transport::process::ChildEnd Query::child_end(platform::clock::Duration bound) const {
  return state_->transport->child_end(bound);
}

}  // namespace claude_agent_sdk::query

namespace claude_agent_sdk {

std::expected<query::Query, error::Error> query_with_permissions(
    std::string prompt, options::QueryOptions options, std::shared_ptr<permissions::PermissionHandler> handler) {
  return query::Query::create(std::move(prompt), std::move(options), std::move(handler));
}

}  // namespace claude_agent_sdk
