#pragma once
// The answers to Claude Code's control requests: tool permissions, hook callbacks,
// in-process MCP servers, elicitations and user dialogs. The router hands every
// request with a known subtype to `spawn`, withdraws one with `cancel`, and writes
// its own few answers with `send`.
//
// Each request is answered on a thread of its own, so a slow permission prompt
// holds up neither the message stream nor other requests. A request id already in
// flight is skipped (its first request's answer carries the id). A withdrawn
// request's handler sees a stop request, and its answer is never written; the same
// holds for every request still in flight when the handlers shut down. Every
// thread is joined by `shutdown` (or the destructor), so nothing outlives the
// handlers; a handler must therefore return once its stop token is requested.
//
// `spawn`, `cancel` and `send` may be called from any thread; each answer is one
// whole line written through the writer, which serialises lines itself.
#include <nlohmann/json_fwd.hpp>

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "claude_agent_sdk/callbacks.h"
#include "claude_agent_sdk/error.h"
#include "claude_agent_sdk/mcp.h"
#include "claude_agent_sdk/permissions.h"
#include "claude_agent_sdk/protocol.h"

namespace claude_agent_sdk::query::handlers {

// Writes one line to Claude Code (the transport's `send` in a query).
using LineWriter = std::function<std::expected<void, error::Error>(const protocol::StdinMessage&)>;

// What answers the requests.
struct Handlers {
  callbacks::HookRegistry hooks;
  std::map<std::string, std::shared_ptr<const mcp::SdkMcpServer>> servers;
  std::shared_ptr<permissions::PermissionHandler> permission;
  std::shared_ptr<callbacks::ElicitationHandler> elicitation;
  std::shared_ptr<callbacks::UserDialogHandler> user_dialog;
};

class ControlHandlers {
 public:
  ControlHandlers(LineWriter writer, Handlers handlers);
  ControlHandlers(const ControlHandlers&) = delete;
  ControlHandlers& operator=(const ControlHandlers&) = delete;
  ~ControlHandlers();

  // Starts answering the request on its own thread, or drops it when its id is in
  // flight; returns before the answer.
  void spawn(protocol::control::SdkControlRequest request);
  // Withdraws the request in flight under `request_id`, if any: its handler is asked
  // to stop and no answer is written. Writes nothing.
  void cancel(const std::string& request_id);
  // Writes one answer; a failure is logged and dropped.
  void send(protocol::control::SdkControlResponse response);
  // The answer to one request; none when it stays unanswered.
  std::optional<protocol::control::SdkControlResponse> answer(protocol::control::SdkControlRequest request,
                                                              std::stop_token stop) const;

  // Stops and joins every request's thread; later requests are dropped.
  void shutdown();
  // Waits until no request is in flight.
  void wait_idle();
  std::size_t in_flight() const;

 private:
  struct Flight;
  struct Worker;

  void run_request(protocol::control::SdkControlRequest request, std::shared_ptr<Flight> flight, std::stop_token stop);
  void sweep_finished_locked();

  LineWriter writer_;
  Handlers handlers_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::list<Worker> workers_;
  bool closed_ = false;
};

}  // namespace claude_agent_sdk::query::handlers
