#pragma once
// Tool servers served from inside this process. Claude Code speaks MCP to them with
// JSON-RPC messages wrapped in "mcp_message" control requests; `handle_message`
// answers one such message: "initialize", "tools/list", "tools/call" and "ping",
// every other method an error. The model sees each tool as "mcp__{server}__{tool}".
//
// A server and its tools are built by value, then shared read-only (through a
// `std::shared_ptr<const SdkMcpServer>`) by the query options and the control
// handlers. Several messages for one server may be handled at once, each on its own
// thread, so a tool's handler must be safe to call concurrently; nothing here takes
// a lock. `handle_message` never fails: every problem is a JSON-RPC error inside
// the reply, and a failing tool is a successful reply whose result says "isError".
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "claude_agent_sdk/error.h"
#include "claude_agent_sdk/protocol/value.h"

namespace claude_agent_sdk::mcp {

using Json = protocol::Json;
using protocol::JsonValue;

// One content item of a tool result: {"type":"text","text"} or
// {"type":"image","data","mimeType"}.
struct ToolContent {
  enum class Kind { Text, Image };
  Kind kind = Kind::Text;
  std::string text;       // the text, or the image data
  std::string mime_type;  // images only

  static ToolContent of_text(std::string text) { return {Kind::Text, std::move(text), {}}; }
  static ToolContent image(std::string data, std::string mime_type) {
    return {Kind::Image, std::move(data), std::move(mime_type)};
  }
  Json to_json() const;
  bool operator==(const ToolContent&) const = default;
};

// What a tool call produces.
struct ToolResult {
  std::vector<ToolContent> content;             // "content", always written
  bool is_error = false;                        // "isError", written only when set
  std::optional<JsonValue> structured_content;  // "structuredContent", only when set

  // One text item holding `message`, with is-error set.
  static ToolResult error(std::string message);
  // One text item holding `text`.
  static ToolResult of_text(std::string text);
  ToolResult with_structured_content(JsonValue value) &&;
  Json to_value() const;
  bool operator==(const ToolResult&) const = default;
};

// Runs a tool: the call's arguments (an object unless the caller sent something
// else) and a stop request for a call whose request was withdrawn.
using ToolHandler = std::function<std::expected<ToolResult, error::Error>(JsonValue arguments, std::stop_token stop)>;

struct SdkMcpTool {
  std::string name;
  std::string description;
  JsonValue input_schema;
  std::optional<JsonValue> annotations;
  std::optional<std::string> search_hint;
  bool always_load = false;
  std::shared_ptr<const ToolHandler> handler;

  SdkMcpTool(std::string name, std::string description, JsonValue input_schema, ToolHandler handler);

  SdkMcpTool with_annotations(JsonValue value) &&;
  SdkMcpTool with_search_hint(std::string hint) &&;
  SdkMcpTool with_always_load(bool on) &&;

  // The tool's entry in "tools/list": "name", "description", "inputSchema", then
  // "annotations" when set, then "_meta" when it holds "anthropic/searchHint" or
  // "anthropic/alwaysLoad" (true when `always_load` or the tool's own flag is set).
  Json listing(bool always_load) const;
};

class SdkMcpServer {
 public:
  // The protocol versions a client may ask for; the first is the answer to any other.
  static constexpr std::string_view kLatestProtocol = "2025-11-25";

  SdkMcpServer(std::string name, std::string version);

  // Removes every tool of the same name, then appends the tool.
  SdkMcpServer& add_tool(SdkMcpTool tool) &;
  SdkMcpServer add_tool(SdkMcpTool tool) &&;
  SdkMcpServer with_timeout(std::uint64_t seconds) &&;
  SdkMcpServer with_instructions(std::string text) &&;
  SdkMcpServer with_always_load(bool on) &&;

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const std::vector<SdkMcpTool>& tools() const { return tools_; }
  const std::optional<std::string>& instructions() const { return instructions_; }
  std::optional<std::uint64_t> timeout() const { return timeout_; }
  bool always_load() const { return always_load_; }

  // The result of "initialize": the requested version when it is one this server
  // speaks, else the latest; "capabilities", "serverInfo", and "instructions" when set.
  Json initialize_result(std::optional<std::string_view> requested_version) const;
  // {"tools": [the listing of every tool, in order]}.
  Json tools_list_result() const;
  // {"initializeResult": ..., "toolsListResult": ...} for the initialize request.
  Json manifest() const;

  // The JSON-RPC reply to one message.
  Json handle_message(const Json& message, std::stop_token stop = {}) const;
  // The result of "tools/call" with these params, or the JSON-RPC error's code and
  // message.
  std::expected<Json, std::pair<int, std::string>> call_tool(const Json& params, std::stop_token stop = {}) const;

 private:
  std::string name_;
  std::string version_;
  std::vector<SdkMcpTool> tools_;
  std::optional<std::string> instructions_;
  std::optional<std::uint64_t> timeout_;
  bool always_load_ = false;
};

// "mcp__{server}__{tool}".
std::string mcp_tool_name(std::string_view server, std::string_view tool);

}  // namespace claude_agent_sdk::mcp
