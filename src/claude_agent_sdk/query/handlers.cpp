/*
 * Answers control requests, each on a worker thread of its own, and writes the results through one
 * writer. spawn records a Flight under the request id and starts the thread; the thread runs
 * answer, which picks a handler by the type of the request body, then sends the result and takes
 * the Flight out again. mutex_ guards the flight map, the worker list and the closed flag, while
 * an atomic state in each Flight settles the race between a finished answer and a cancel. Handlers
 * run without the lock held, so cancel and shutdown can reach a request whose handler is busy.
 */
#include "claude_agent_sdk/query/handlers.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <utility>
#include <variant>

#include "platform/log.h"

namespace claude_agent_sdk::query::handlers {

namespace control = protocol::control;

namespace {

constexpr std::string_view kHandlersTarget = "claude_agent_sdk";
constexpr std::string_view kHandlersModule = "claude_agent_sdk::query::handlers";

void handlers_log(platform::log::Level level, std::string message, std::vector<platform::log::Field> fields) {
  platform::log::emit(platform::log::Event{std::string(kHandlersTarget), std::string(kHandlersModule), level,
                                           std::move(message), std::move(fields)});
}

using Answered = std::optional<control::SdkControlResponse>;

// Folds both outcomes of a handler into a response under the same id: an error keeps only its
// message text, a value becomes the success body.
Answered answered_with(std::string id, std::expected<protocol::Json, error::Error> result) {
  if (!result) return control::SdkControlResponse::error(std::move(id), result.error().message());
  return control::SdkControlResponse::success(std::move(id), protocol::JsonValue(std::move(*result)));
}

}  // namespace

// One request being answered. Its answer goes out only if the state moves from
// answering to writing; a withdrawal moves it to withdrawn first.
struct ControlHandlers::Flight {
  // Answering is the only state that is ever left, by a compare-and-swap in run_request or in
  // cancel. Whichever comes first wins, and the other's swap fails.
  enum State { Answering, Writing, Withdrawn };
  std::atomic<int> state{Answering};
  // Shares the worker thread's own stop state, so that cancel can stop this one request without
  // searching the worker list.
  std::stop_source stop;
};

// A thread and the flag its body sets as its last act. The flag tells sweep_finished_locked which
// threads it can join without waiting for a handler.
struct ControlHandlers::Worker {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

ControlHandlers::ControlHandlers(LineWriter writer, Handlers handlers)
    : writer_(std::move(writer)), handlers_(std::move(handlers)) {}

ControlHandlers::~ControlHandlers() { shutdown(); }

void ControlHandlers::spawn(control::SdkControlRequest request) {
  std::lock_guard lock(mutex_);
  // Finished threads are joined here, at the next request, because a thread cannot join itself;
  // until then they stay in the list.
  sweep_finished_locked();
  if (closed_) return;
  if (flights_.contains(request.request_id)) {
    handlers_log(platform::log::Level::Debug, "skipping a duplicate control request",
                 {{"request_id", request.request_id}});
    return;
  }
  // Copied before the lambda below moves the request away, since the map entry is made after that.
  const std::string id = request.request_id;
  auto flight = std::make_shared<Flight>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  Worker& worker = workers_.emplace_back();
  worker.done = done;
  // The entry is made before the thread can remove it: removal takes this lock.
  worker.thread = std::jthread([this, flight, done, request = std::move(request)](std::stop_token stop) mutable {
    run_request(std::move(request), flight, std::move(stop));
    done->store(true);
  });
  // Still under the lock, so a cancel that finds the entry also finds its stop source set.
  flight->stop = worker.thread.get_stop_source();
  flights_.emplace(id, std::move(flight));
}

void ControlHandlers::run_request(control::SdkControlRequest request, std::shared_ptr<Flight> flight,
                                  std::stop_token stop) {
  // Kept apart from the request, which is moved into answer, because the catch block needs the id
  // for its error response.
  const std::string id = request.request_id;
  std::optional<control::SdkControlResponse> response;
  try {
    response = answer(std::move(request), stop);
  } catch (const std::exception& failure) {
    // A handler that throws (on input it did not expect, say) fails its request,
    // not the program.
    response = control::SdkControlResponse::error(
        id, error::Error::protocol(fmt::format("the handler failed: {}", failure.what())).message());
  }
  // shutdown requests a stop but leaves the state alone, so the token is checked as well as the
  // state. The swap then claims the right to write: if cancel set Withdrawn first, it fails and
  // the answer is dropped.
  if (response && !stop.stop_requested()) {
    int expected = Flight::Answering;
    if (flight->state.compare_exchange_strong(expected, Flight::Writing)) send(std::move(*response));
  }
  std::lock_guard lock(mutex_);
  // The id alone is not enough. If "r1" is cancelled and spawned again while its old thread still
  // runs, the map holds a new Flight under "r1"; comparing pointers keeps the old thread from
  // removing it.
  if (const auto it = flights_.find(id); it != flights_.end() && it->second == flight) flights_.erase(it);
  if (flights_.empty()) idle_.notify_all();
}

// The caller must hold mutex_. Joining under it cannot deadlock, because done is set only after
// run_request has returned and released the lock.
void ControlHandlers::sweep_finished_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// An answer already claimed for writing still goes out: the swap fails, yet the stop request and
// the removal happen all the same. As the entry goes at once, wait_idle may return while the
// withdrawn handler is still running, and the id can be used again.
void ControlHandlers::cancel(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  const auto it = flights_.find(request_id);
  if (it == flights_.end()) return;
  int expected = Flight::Answering;
  it->second->state.compare_exchange_strong(expected, Flight::Withdrawn);
  it->second->stop.request_stop();
  flights_.erase(it);
  if (flights_.empty()) idle_.notify_all();
}

void ControlHandlers::send(control::SdkControlResponse response) {
  auto written = writer_(protocol::StdinMessage{std::move(response)});
  if (!written) {
    handlers_log(platform::log::Level::Warn, "failed to send control response", {{"error", written.error().message()}});
  }
}

// A second call finds an empty list and has nothing left to join. It must not run on a handler's
// thread, which would then wait for itself.
void ControlHandlers::shutdown() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap, so no spawn can add a worker once the list has been
    // taken.
    closed_ = true;
    for (auto& worker : workers_) worker.thread.request_stop();
    workers.swap(workers_);
  }
  // The lock is released by now, because each worker takes it in run_request to remove its flight
  // and could not finish otherwise.
  workers.clear();  // joins
}

void ControlHandlers::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return flights_.empty(); });
}

std::size_t ControlHandlers::in_flight() const {
  std::lock_guard lock(mutex_);
  return flights_.size();
}

std::optional<control::SdkControlResponse> ControlHandlers::answer(control::SdkControlRequest request,
                                                                   std::stop_token stop) const {
  std::string id = std::move(request.request_id);
  const std::string subtype = request.request.subtype().value_or(std::string());
  handlers_log(platform::log::Level::Debug, "handling control request", {{"request_id", id}, {"subtype", subtype}});
  // The branches below hold pointers into this body, so the request has to stay in place until
  // they return; only its id has been moved out.
  auto& body = request.request.body;

  if (const auto* ask = std::get_if<control::CanUseToolRequest>(&body)) {
    if (!handlers_.permission) {
      return control::SdkControlResponse::error(
          std::move(id), error::Error::protocol("canUseTool callback is not provided").message());
    }
    auto decision = handlers_.permission->can_use_tool_request(*ask, std::move(stop));
    if (!decision) return answered_with(std::move(id), std::unexpected(std::move(decision.error())));
    // within_limits is applied before the decision becomes JSON, so its result is what goes out,
    // not the handler's raw decision.
    return answered_with(std::move(id), std::move(*decision).within_limits().to_json());
  }
  if (const auto* hook = std::get_if<control::HookCallbackRequest>(&body)) {
    auto output = handlers_.hooks.run(*hook, std::move(stop));
    if (!output) return answered_with(std::move(id), std::unexpected(std::move(output.error())));
    return answered_with(std::move(id), output->to_json());
  }
  if (const auto* mcp_request = std::get_if<control::McpMessageRequest>(&body)) {
    const auto server = handlers_.servers.find(mcp_request->server_name);
    // A name registered with a null server is treated like a name that is missing.
    if (server == handlers_.servers.end() || !server->second) {
      return answered_with(std::move(id), std::unexpected(error::Error::mcp_server(
                                              fmt::format("SDK MCP server not found: {}", mcp_request->server_name))));
    }
    // The server's reply is nested under one key: a reply R goes out as {"mcp_response": R}.
    protocol::Json reply = protocol::Json::object();
    reply["mcp_response"] = server->second->handle_message(mcp_request->message.get(), std::move(stop));
    return answered_with(std::move(id), std::move(reply));
  }
  if (const auto* elicitation = std::get_if<control::ElicitationRequest>(&body)) {
    // With no handler an elicitation still gets an answer, a default-built result, whereas a user
    // dialog is left unanswered.
    if (!handlers_.elicitation) return answered_with(std::move(id), control::ElicitationResult{}.to_json());
    auto result = handlers_.elicitation->elicit(*elicitation, std::move(stop));
    if (!result) return answered_with(std::move(id), std::unexpected(std::move(result.error())));
    // The result has two layers: the outer one may hold an error, the inner one may be empty, and
    // empty means that nothing is written.
    if (!*result) return std::nullopt;
    return answered_with(std::move(id), (*result)->to_json());
  }
  if (const auto* dialog = std::get_if<control::RequestUserDialogRequest>(&body)) {
    if (!handlers_.user_dialog) {
      handlers_log(platform::log::Level::Debug, "no user dialog handler; leaving request_user_dialog unanswered",
                   {{"dialog_kind", dialog->dialog_kind}});
      return std::nullopt;
    }
    auto result = handlers_.user_dialog->ask(*dialog, std::move(stop));
    if (!result) return answered_with(std::move(id), std::unexpected(std::move(result.error())));
    if (!*result) return std::nullopt;
    return answered_with(std::move(id), std::move(**result).take());
  }
  // None of the handled request types matched, so the request is refused with an error and its
  // sender is not left waiting.
  std::string refusal;
  if (std::holds_alternative<control::OauthTokenRefresh>(body)) {
    refusal = "getOAuthToken callback is not provided";
  } else if (std::holds_alternative<control::HostAuthTokenRefresh>(body)) {
    refusal = "getHostAuthToken callback is not provided";
  } else {
    refusal = fmt::format("unsupported control request subtype: {}", subtype);
  }
  return answered_with(std::move(id), std::unexpected(error::Error::protocol(std::move(refusal))));
}

}  // namespace claude_agent_sdk::query::handlers
