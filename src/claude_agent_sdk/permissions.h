#pragma once
// Tool permissions: the handler that decides whether Claude Code may run a tool.
// The control handlers call `can_use_tool_request` once per "can_use_tool" request,
// on that request's own thread, with no time limit of their own; the decision is
// capped (`PermissionResult::within_limits`) and sent as the answer, an error is
// sent as an error answer. The stop token is requested when Claude Code withdraws
// the request or the query ends; a handler that waits for a person should then
// return (its answer is not sent).
//
// Handlers are shared objects that any thread may call, for several requests at once.
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "claude_agent_sdk/error.h"
#include "claude_agent_sdk/protocol/control.h"
#include "claude_agent_sdk/protocol/value.h"

namespace claude_agent_sdk::permissions {

using protocol::JsonValue;
using protocol::control::PermissionResult;

// What a request tells about why it asks.
struct PermissionContext {
  std::optional<std::vector<protocol::control::PermissionUpdate>> suggestions;
  std::optional<std::string> blocked_path;
  std::optional<std::string> decision_reason;
  std::optional<std::string> agent_id;
};

using Decision = std::expected<PermissionResult, error::Error>;

class PermissionHandler {
 public:
  virtual ~PermissionHandler() = default;
  virtual Decision can_use_tool(std::string tool_name, JsonValue input, std::string tool_use_id,
                                PermissionContext context, std::stop_token stop) = 0;
  // The whole request; by default its fields are copied out and `can_use_tool` decides.
  virtual Decision can_use_tool_request(const protocol::control::CanUseToolRequest& request, std::stop_token stop);
};

// A handler that hands every question to its owner's closure.
class CallbackPermissionHandler final : public PermissionHandler {
 public:
  using Callback = std::function<Decision(std::string tool_name, JsonValue input, std::string tool_use_id,
                                          PermissionContext context, std::stop_token stop)>;

  explicit CallbackPermissionHandler(Callback callback) : callback_(std::move(callback)) {}

  Decision can_use_tool(std::string tool_name, JsonValue input, std::string tool_use_id, PermissionContext context,
                        std::stop_token stop) override;

 private:
  Callback callback_;
};

}  // namespace claude_agent_sdk::permissions
