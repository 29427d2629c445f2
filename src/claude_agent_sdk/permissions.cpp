/*
 * Turns a permission request into one handler call: the request's fields become separate
 * arguments, the virtual `can_use_tool` decides, and the callback handler passes them to its
 * closure, whose decision or error is returned unchanged.
 */
#include "claude_agent_sdk/permissions.h"

#include <utility>

namespace claude_agent_sdk::permissions {

Decision PermissionHandler::can_use_tool_request(const protocol::control::CanUseToolRequest& request,
                                                 std::stop_token stop) {
  // Filled by position, so the order must match the fields of `PermissionContext`; swapped strings
  // would still compile.
  PermissionContext context{request.permission_suggestions, request.blocked_path, request.decision_reason,
                            request.agent_id};
  return can_use_tool(request.tool_name, request.input, request.tool_use_id, std::move(context), std::move(stop));
}

Decision CallbackPermissionHandler::can_use_tool(std::string tool_name, JsonValue input, std::string tool_use_id,
                                                 PermissionContext context, std::stop_token stop) {
  // An empty `callback_` throws `std::bad_function_call` here.
  return callback_(std::move(tool_name), std::move(input), std::move(tool_use_id), std::move(context), std::move(stop));
}

}  // namespace claude_agent_sdk::permissions
