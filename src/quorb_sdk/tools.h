#pragma once
// Tool servers inside this program: named sets of tools offered to a Claude Code
// session as an in-process MCP server of the Claude agent SDK. The agent sees each
// tool as "mcp__{server}__{tool}" and the SDK client routes its calls to the tool's
// handler here.
//
// A `ToolServer` is a value built on one thread; `in_process` takes a shared,
// immutable snapshot of its tools, so later changes to the value never reach a
// server already made. Handlers must be callable from any thread, several calls at
// once.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "claude_agent_sdk/mcp.h"
#include "platform/json_box.h"

namespace quorb_sdk::tools {

// Runs one call with its arguments: the tool's result, or an error text.
using Handler = std::function<std::expected<claude_agent_sdk::mcp::ToolResult, std::string>(
    const nlohmann::ordered_json& arguments)>;

struct Tool {
  std::string name;  // unique within its server
  std::string description;
  platform::json::Box input_schema;  // the JSON Schema of the arguments
  std::optional<platform::json::Box> annotations;
  std::shared_ptr<const Handler> handler;

  // A tool without annotations.
  static Tool make(std::string name, std::string description, nlohmann::ordered_json input_schema, Handler handler);
};

struct ToolServer {
  std::string name;
  std::string version;
  std::vector<Tool> tools;  // in the order added, names unique

  static ToolServer make(std::string name, std::string version);

  // The server with `tool` appended, after every tool of the same name is removed.
  ToolServer add(Tool tool) &&;

  // The SDK server with one tool per tool, in order. A handler's error text
  // answers the call with a result marked as an error holding only that text.
  claude_agent_sdk::mcp::SdkMcpServer in_process() const;
};

}  // namespace quorb_sdk::tools
