/*
 * Builds named sets of tools as plain values and turns a set into an in-process MCP server for the
 * Claude agent SDK, adapting each handler to the SDK's call signature on the way.
 */
#include "quorb_sdk/tools.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace quorb_sdk::tools {

namespace mcp = claude_agent_sdk::mcp;

Tool Tool::make(std::string name, std::string description, nlohmann::ordered_json input_schema, Handler handler) {
  return Tool{std::move(name), std::move(description), std::move(input_schema), std::nullopt,
              std::make_shared<const Handler>(std::move(handler))};
}

ToolServer ToolServer::make(std::string name, std::string version) {
  return ToolServer{std::move(name), std::move(version), {}};
}

ToolServer ToolServer::add(Tool tool) && {
  // Removal comes before the append, so a replaced tool moves to the end: adding a again to a, b
  // gives b, a.
  std::erase_if(tools, [&](const Tool& held) { return held.name == tool.name; });
  tools.push_back(std::move(tool));
  return std::move(*this);
}

mcp::SdkMcpServer ToolServer::in_process() const {
  // The handler closures share this copy, which lives as long as any of them does.
  auto snapshot = std::make_shared<const std::vector<Tool>>(tools);
  mcp::SdkMcpServer server(name, version);
  for (std::size_t index = 0; index < snapshot->size(); ++index) {
    const Tool& tool = (*snapshot)[index];
    mcp::ToolHandler run = [snapshot, index](
                               mcp::JsonValue arguments,
                               std::stop_token) -> std::expected<mcp::ToolResult, claude_agent_sdk::error::Error> {
      const Tool& called = (*snapshot)[index];
      // A null pointer and an empty function both become an error text; calling an empty function
      // would throw.
      std::expected<mcp::ToolResult, std::string> result =
          called.handler && *called.handler ? (*called.handler)(*arguments)
                                            : std::unexpected(std::string("the tool has no handler"));
      if (!result) return mcp::ToolResult::error(std::move(result.error()));
      return std::move(*result);
    };
    mcp::SdkMcpTool sdk_tool(tool.name, tool.description, *tool.input_schema, std::move(run));
    if (tool.annotations) sdk_tool = std::move(sdk_tool).with_annotations(**tool.annotations);
    server.add_tool(std::move(sdk_tool));
  }
  return server;
}

}  // namespace quorb_sdk::tools
