#include "claude_agent_sdk/query.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "platform/log.h"

namespace claude_agent_sdk::query {

namespace control = protocol::control;
namespace messages = protocol::messages;
using transport::process::ProcessTransport;

namespace {

constexpr std::string_view kQueryTarget = "claude_agent_sdk";
constexpr std::string_view kQueryModule = "claude_agent_sdk::query";
constexpr std::array<std::string_view, 4> kRemoteToolSubtypes = {"remote_tool_call", "remote_tools_probe",
                                                                 "remote_plumbing_call", "remote_tools_reannounce"};

void query_log(platform::log::Level level, std::string message, std::vector<platform::log::Field> fields = {}) {
  platform::log::emit(platform::log::Event{std::string(kQueryTarget), std::string(kQueryModule), level,
                                           std::move(message), std::move(fields)});
}

// The router's hand-over of one request found in an answer's pending lists.
void replay_pending(handlers::ControlHandlers& handlers,
                    std::optional<std::vector<control::SdkControlRequest>>& requests) {
  if (!requests) return;
  for (auto& request : *requests) {
    const auto subtype = request.request.subtype();
    if (subtype == "can_use_tool" || subtype == "request_user_dialog") handlers.spawn(std::move(request));
  }
}

}  // namespace

// ---- the waiting requests ----

void Pending::insert(const std::string& id, std::shared_ptr<AnswerSlot> slot) {
  std::shared_ptr<AnswerSlot> older;
  {
    std::lock_guard lock(mutex_);
    auto& held = slots_[id];
    older = std::exchange(held, std::move(slot));
  }
  if (older) older->close_sender();
}

void Pending::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  slots_.erase(id);
}

bool Pending::settle(const std::string& id, Answer answer) {
  std::shared_ptr<AnswerSlot> slot;
  {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  // A waiter that gave up meanwhile no longer takes it; the answer is dropped.
  return slot->try_push(std::move(answer)) == platform::queue::Pushed::Queued;
}

std::size_t Pending::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

// ---- sending ----

Answer QueryInput::send_control_request(control::ControlRequestData body,
                                        std::optional<platform::clock::Time> deadline) const {
  const std::string id = fmt::format("sdk-{}", request_counter->fetch_add(1));
  auto slot = std::make_shared<AnswerSlot>(1);
  pending->insert(id, slot);
  if (auto sent = send_message(protocol::StdinMessage{control::SdkControlRequest{id, std::move(body)}}); !sent) {
    pending->remove(id);
    return std::unexpected(std::move(sent.error()));
  }
  platform::clock::Time until = clock->now() + control_timeout;
  if (deadline) until = std::min(until, *deadline);
  auto popped = slot->pop_until(until, *clock);
  if (auto* answer = std::get_if<Answer>(&popped)) return std::move(*answer);
  slot->close_receiver();
  pending->remove(id);
  return std::unexpected(error::Error::control_timeout());
}

std::expected<void, error::Error> QueryInput::send_user_message(std::string text) const {
  auto message = messages::SdkUserMessage::text(std::move(text));
  if (message.session_id.empty()) {
    std::lock_guard lock(shared_session_id->mutex);
    message.session_id = shared_session_id->text;
  }
  if (mark_prompt_client_composed && !message.client_composed) message.client_composed = true;
  return send_message(protocol::StdinMessage{std::move(message)});
}

std::expected<void, error::Error> QueryInput::send_message(const protocol::StdinMessage& message) const {
  return transport->send(message);
}

// ---- the router ----

void Query::process_messages(std::stop_token stop, handlers::ControlHandlers& handlers,
                             ProcessTransport::StdoutChannel& stdout_rx, Pending& pending, MessageChannel& messages) {
  struct EndsTheStream {
    ProcessTransport::StdoutChannel& in;
    MessageChannel& out;
    ~EndsTheStream() {
      in.close_receiver();
      out.close_sender();
    }
  } ends{stdout_rx, messages};
  const auto pass_on = [&](Item item) {
    return messages.push(std::move(item), stop) == platform::queue::Pushed::Queued;
  };

  while (auto next = stdout_rx.pop(stop)) {
    if (!next->has_value()) {
      const bool keeps_reading = next->error().kind() == error::Error::Kind::UnrecognizedMessage;
      if (!pass_on(std::unexpected(std::move(next->error()))) || !keeps_reading) return;
      continue;
    }
    auto& line = (*next)->message;
    if (auto* message = std::get_if<messages::SdkMessage>(&line)) {
      if (!pass_on(std::move(*message))) return;
    } else if (auto* request = std::get_if<control::SdkControlRequest>(&line)) {
      handlers.spawn(std::move(*request));
    } else if (auto* response = std::get_if<control::SdkControlResponse>(&line)) {
      handle_control_response(handlers, pending, std::move(*response));
    } else if (auto* cancel = std::get_if<control::SdkControlCancelRequest>(&line)) {
      handlers.cancel(cancel->request_id);
    } else if (auto* unknown = std::get_if<protocol::UnsupportedControlRequest>(&line)) {
      if (std::find(kRemoteToolSubtypes.begin(), kRemoteToolSubtypes.end(), unknown->subtype) !=
          kRemoteToolSubtypes.end()) {
        query_log(platform::log::Level::Debug, "leaving a remote tool request unanswered",
                  {{"subtype", unknown->subtype}});
      } else {
        handlers.send(control::SdkControlResponse::error(
            unknown->request_id, fmt::format("unsupported control request subtype: {}", unknown->subtype)));
      }
    } else {
      query_log(platform::log::Level::Trace, "received keep-alive");
    }
  }
}

void Query::handle_control_response(handlers::ControlHandlers& handlers, Pending& pending,
                                    control::SdkControlResponse response) {
  auto& answer = response.response.answer;
  if (auto* success = std::get_if<control::ControlResponseData::Success>(&answer)) {
    Answer body = success->response ? std::move(*success->response) : JsonValue();
    pending.settle(success->request_id, std::move(body));
    replay_pending(handlers, success->pending_permission_requests);
    replay_pending(handlers, success->pending_user_dialog_requests);
    return;
  }
  auto& failure = std::get<control::ControlResponseData::Error>(answer);
  pending.settle(failure.request_id, std::unexpected(error::Error::protocol(failure.error)));
  replay_pending(handlers, failure.pending_permission_requests);
  replay_pending(handlers, failure.pending_user_dialog_requests);
}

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
  bool finished = false;

  ~State() {
    // The child first, so that no thread waits on it; then the stream, the router
    // and the request threads, each joined.
    if (transport) transport->kill_group();
    if (messages) messages->close_receiver();
    if (router.joinable()) {
      router.request_stop();
      router.join();
    }
    if (handlers) handlers->shutdown();
  }
};

Query::Query(std::unique_ptr<State> state) : state_(std::move(state)) {}
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;
Query::~Query() = default;

std::expected<Query, error::Error> Query::create(std::string prompt, options::QueryOptions options,
                                                 std::shared_ptr<permissions::PermissionHandler> permission_handler) {
  const bool has_handler = permission_handler != nullptr;
  if (auto valid = options.validate(has_handler); !valid) return std::unexpected(std::move(valid.error()));
  const auto args = options.build_args_for(has_handler);
  auto env = options.env_vars();
  std::optional<ProcessTransport::EnvPairs> extra_env;
  if (!env.empty()) extra_env = std::move(env);
  if (!options.clock) options.clock = platform::clock::system();
  ProcessTransport::Settings settings{options.clock, options.line_limit};
  auto spawned = ProcessTransport::spawn_with(options.executable, args, options.cwd, options.env_remove, extra_env,
                                              std::move(settings));
  if (!spawned) return std::unexpected(std::move(spawned.error()));

  auto state = std::make_unique<State>();
  state->transport = std::shared_ptr<ProcessTransport>(std::move(*spawned));
  auto stdout_rx = state->transport->take_stdout_rx();
  auto pending = std::make_shared<Pending>();
  auto registered = callbacks::HookRegistry::register_hooks(options.hooks);

  handlers::Handlers answering;
  answering.hooks = std::move(registered.registry);
  for (const auto& server : options.sdk_mcp_servers) {
    if (server) answering.servers[server->name()] = server;
  }
  answering.permission = std::move(permission_handler);
  answering.elicitation = options.elicitation_handler;
  answering.user_dialog = options.user_dialog_handler;
  std::weak_ptr<ProcessTransport> writer_transport = state->transport;
  state->handlers = std::make_shared<handlers::ControlHandlers>(
      [writer_transport](const protocol::StdinMessage& message) -> std::expected<void, error::Error> {
        auto transport = writer_transport.lock();
        if (!transport) return std::unexpected(error::Error::stdin_write("the query has ended"));
        return transport->send(message);
      },
      std::move(answering));
  state->messages = std::make_shared<MessageChannel>(ProcessTransport::kChannelCapacity);
  state->router = std::jthread([handlers = state->handlers, stdout_rx, pending,
                                messages = state->messages](std::stop_token stop) {
    process_messages(std::move(stop), *handlers, *stdout_rx, *pending, *messages);
  });

  state->input.transport = state->transport;
  state->input.shared_session_id = std::make_shared<SharedSessionId>();
  state->input.pending = pending;
  state->input.request_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  state->input.control_timeout = options.control_timeout.value_or(kDefaultControlTimeout);
  state->input.mark_prompt_client_composed = options.mark_prompt_client_composed;
  state->input.clock = options.clock;
  Query query(std::move(state));

  auto initialized = query.state_->input.send_control_request(
      control::ControlRequestData{options.initialize_request(std::move(registered.hooks))});
  if (!initialized) {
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

Next Query::take(MessageChannel::Popped popped) {
  if (std::holds_alternative<platform::queue::TimedOut>(popped)) return NothingYet{};
  if (std::holds_alternative<platform::queue::End>(popped)) {
    state_->finished = true;
    return StreamEnd{};
  }
  Item item = std::move(std::get<Item>(popped));
  if (!item) return std::move(item.error());
  messages::SdkMessage& message = *item;
  if (message.type() == "result" && !state_->keep_open_after_result) state_->finished = true;
  if (const auto* system = message.as<messages::SdkSystemMessage>()) {
    if (const auto* init = std::get_if<messages::SystemInit>(&system->record)) {
      {
        std::lock_guard lock(state_->input.shared_session_id->mutex);
        state_->input.shared_session_id->text = init->session_id;
      }
      state_->last_session_id = init->session_id;
    }
  }
  return std::move(message);
}

Next Query::next(platform::clock::Time deadline) {
  if (state_->finished) return StreamEnd{};
  return take(state_->messages->pop_until(deadline, *state_->input.clock));
}

Next Query::next() {
  if (state_->finished) return StreamEnd{};
  auto item = state_->messages->pop();
  if (!item) return take(platform::queue::End{});
  return take(MessageChannel::Popped(std::in_place_index<0>, std::move(*item)));
}

Answer Query::get_usage(platform::clock::Duration limit) {
  const auto deadline = state_->input.clock->now() + limit;
  return state_->input.send_control_request(control::ControlRequestData{control::GetUsage{}}, deadline);
}

void Query::kill() { state_->transport->kill_group(); }

Answer Query::send_control_request(control::ControlRequestData body) {
  return state_->input.send_control_request(std::move(body));
}

std::expected<void, error::Error> Query::send_user_message(std::string text) {
  return state_->input.send_user_message(std::move(text));
}

const QueryInput& Query::input() const { return state_->input; }
const std::optional<std::string>& Query::last_session_id() const { return state_->last_session_id; }
const JsonValue& Query::initialize_response() const { return state_->initialize_response; }
std::optional<std::int32_t> Query::process_group() const { return state_->transport->process_group(); }

}  // namespace claude_agent_sdk::query

namespace claude_agent_sdk {

std::expected<query::Query, error::Error> query_with_permissions(
    std::string prompt, options::QueryOptions options, std::shared_ptr<permissions::PermissionHandler> handler) {
  return query::Query::create(std::move(prompt), std::move(options), std::move(handler));
}

}  // namespace claude_agent_sdk
