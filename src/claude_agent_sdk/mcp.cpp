/*
 * Answers MCP messages for tools that run inside this process and builds the JSON that describes
 * those tools. handle_message sorts a message by its method and wraps the outcome as a JSON-RPC
 * result or error; call_tool finds the tool, runs its handler and turns the outcome into a tool
 * result. Servers and tools are put together first through the chained setters, which move the
 * object along. After that the const methods only read the members, which is what lets several
 * messages be handled at once.
 */
#include "claude_agent_sdk/mcp.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

namespace claude_agent_sdk::mcp {
namespace {

// initialize_result looks a requested version up here but takes its fallback from kLatestProtocol,
// which equals the first entry, so a change to one has to be made to the other as well.
constexpr std::array<std::string_view, 5> kServedProtocols = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
                                                              "2024-10-07"};

// The id goes back exactly as it came, number or string, because the client matches replies to
// requests by it.
Json rpc_reply(const Json& id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

// A JSON-RPC reply holds either "result" or "error", not both, so this is a separate builder and
// not an option of rpc_reply.
Json rpc_error(const Json& id, int code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

}  // namespace

// The one `text` member serves both kinds: it is written as "text" for a text item and as "data"
// for an image.
Json ToolContent::to_json() const {
  Json out = Json::object();
  if (kind == Kind::Text) {
    out["type"] = "text";
    out["text"] = text;
  } else {
    out["type"] = "image";
    out["data"] = text;
    out["mimeType"] = mime_type;
  }
  return out;
}

ToolResult ToolResult::error(std::string message) {
  ToolResult result;
  result.content.push_back(ToolContent::of_text(std::move(message)));
  result.is_error = true;
  return result;
}

ToolResult ToolResult::of_text(std::string text) {
  ToolResult result;
  result.content.push_back(ToolContent::of_text(std::move(text)));
  return result;
}

// Works on a temporary, as in ToolResult::of_text("ok").with_structured_content(v); a named result
// has to be passed through std::move and is left moved-from. The content items are kept beside the
// structured value.
ToolResult ToolResult::with_structured_content(JsonValue value) && {
  structured_content = std::move(value);
  return std::move(*this);
}

Json ToolResult::to_value() const {
  Json items = Json::array();
  for (const auto& item : content) items.push_back(item.to_json());
  Json out = Json::object();
  out["content"] = std::move(items);
  if (is_error) out["isError"] = true;
  if (structured_content) out["structuredContent"] = structured_content->get();
  return out;
}

// The handler goes behind a shared pointer, so copies of a tool run the same function object and
// share whatever state it captured.
SdkMcpTool::SdkMcpTool(std::string name, std::string description, JsonValue input_schema, ToolHandler handler)
    : name(std::move(name)),
      description(std::move(description)),
      input_schema(std::move(input_schema)),
      handler(std::make_shared<const ToolHandler>(std::move(handler))) {}

SdkMcpTool SdkMcpTool::with_annotations(JsonValue value) && {
  annotations = std::move(value);
  return std::move(*this);
}

SdkMcpTool SdkMcpTool::with_search_hint(std::string hint) && {
  search_hint = std::move(hint);
  return std::move(*this);
}

SdkMcpTool SdkMcpTool::with_always_load(bool on) && {
  always_load = on;
  return std::move(*this);
}

Json SdkMcpTool::listing(bool server_always_load) const {
  Json out = Json::object();
  out["name"] = name;
  out["description"] = description;
  out["inputSchema"] = input_schema.get();
  if (annotations) out["annotations"] = annotations->get();
  Json meta = Json::object();
  if (search_hint) meta["anthropic/searchHint"] = *search_hint;
  // Either flag is enough, so a tool cannot opt out of a server that loads always. A false value
  // is not written at all, and without a hint "_meta" is then left out.
  if (server_always_load || always_load) meta["anthropic/alwaysLoad"] = true;
  if (!meta.empty()) out["_meta"] = std::move(meta);
  return out;
}

SdkMcpServer::SdkMcpServer(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {}

SdkMcpServer& SdkMcpServer::add_tool(SdkMcpTool tool) & {
  // Has to run before the push, which moves `tool` and with it the name compared here. A replaced
  // tool also loses its place: adding a, b and then a again leaves the order b, a.
  std::erase_if(tools_, [&](const SdkMcpTool& held) { return held.name == tool.name; });
  tools_.push_back(std::move(tool));
  return *this;
}

SdkMcpServer SdkMcpServer::add_tool(SdkMcpTool tool) && {
  // Inside this overload *this is still an lvalue, so the call picks the & overload above and does
  // not recurse.
  add_tool(std::move(tool));
  return std::move(*this);
}

SdkMcpServer SdkMcpServer::with_timeout(std::uint64_t seconds) && {
  timeout_ = seconds;
  return std::move(*this);
}

SdkMcpServer SdkMcpServer::with_instructions(std::string text) && {
  instructions_ = std::move(text);
  return std::move(*this);
}

SdkMcpServer SdkMcpServer::with_always_load(bool on) && {
  always_load_ = on;
  return std::move(*this);
}

Json SdkMcpServer::initialize_result(std::optional<std::string_view> requested_version) const {
  // A version that is absent or not in the list gets this one instead of an error; whether to go
  // on with it is then up to the client. Asking for "2024-11-05" gets "2024-11-05" back, asking
  // for "1999-01-01" gets "2025-11-25".
  std::string_view version = kLatestProtocol;
  if (requested_version &&
      std::find(kServedProtocols.begin(), kServedProtocols.end(), *requested_version) != kServedProtocols.end()) {
    version = *requested_version;
  }
  Json tools = Json::object();
  tools["listChanged"] = false;
  Json capabilities = Json::object();
  capabilities["tools"] = std::move(tools);
  Json info = Json::object();
  info["name"] = name_;
  info["version"] = version_;
  Json out = Json::object();
  out["protocolVersion"] = std::string(version);
  out["capabilities"] = std::move(capabilities);
  out["serverInfo"] = std::move(info);
  if (instructions_) out["instructions"] = *instructions_;
  return out;
}

Json SdkMcpServer::tools_list_result() const {
  Json list = Json::array();
  for (const auto& tool : tools_) list.push_back(tool.listing(always_load_));
  Json out = Json::object();
  out["tools"] = std::move(list);
  return out;
}

Json SdkMcpServer::manifest() const {
  Json out = Json::object();
  // No client has asked for a version at this point, so the manifest states the latest one.
  out["initializeResult"] = initialize_result(std::nullopt);
  out["toolsListResult"] = tools_list_result();
  return out;
}

std::expected<Json, std::pair<int, std::string>> SdkMcpServer::call_tool(const Json& params,
                                                                         std::stop_token stop) const {
  // The checks come before the lookup because operator[] on a const Json must not be used with a
  // key that is absent. Once a name is found, params is known to be an object, which the
  // "arguments" lookup further down relies on.
  const Json* name = params.is_object() && params.contains("name") ? &params["name"] : nullptr;
  if (name == nullptr || !name->is_string()) {
    return std::unexpected(std::make_pair(-32602, std::string("tools/call needs a tool name")));
  }
  const std::string& wanted = name->get_ref<const std::string&>();
  const auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const SdkMcpTool& t) { return t.name == wanted; });
  // An unknown tool is a protocol error with the code for invalid params, unlike a tool that runs
  // and fails, which yields a normal result marked "isError".
  if (tool == tools_.end()) return std::unexpected(std::make_pair(-32602, fmt::format("Tool {} not found", wanted)));
  Json arguments = Json::object();
  // Missing and null arguments both reach the handler as an empty object. Any other value is
  // passed on unchecked against the input schema, so the handler has to validate it.
  if (params.contains("arguments") && !params["arguments"].is_null()) arguments = params["arguments"];
  ToolResult result;
  try {
    auto ran = (*tool->handler)(JsonValue(std::move(arguments)), std::move(stop));
    // An error returned by the handler takes the same form as a thrown one: its display text
    // becomes the single text item of an "isError" result.
    result = ran ? std::move(*ran) : ToolResult::error(ran.error().message());
  } catch (const std::exception& failure) {
    // The model chose the arguments: a tool that throws on them fails this call only.
    result = ToolResult::error(failure.what());
  }
  return result.to_value();
}

Json SdkMcpServer::handle_message(const Json& message, std::stop_token stop) const {
  const bool object = message.is_object();
  // A null id counts as absent, and so does a method that is not a string.
  const Json* id = object && message.contains("id") && !message["id"].is_null() ? &message["id"] : nullptr;
  const Json* method = object && message.contains("method") && message["method"].is_string() ? &message["method"]
                                                                                             : nullptr;
  // A notification (or a message that is neither request nor notification).
  if (id == nullptr || method == nullptr) {
    // Even a message that expects no answer gets one, an empty result under id 0, so the caller
    // has a reply to hand back in every case.
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["result"] = Json::object();
    out["id"] = 0;
    return out;
  }
  const Json params = message.contains("params") ? message["params"] : Json();
  const std::string& name = method->get_ref<const std::string&>();
  if (name == "initialize") {
    std::optional<std::string_view> requested;
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      // The view points into the local `params` copy, which outlives the initialize_result call
      // below.
      requested = params["protocolVersion"].get_ref<const std::string&>();
    }
    return rpc_reply(*id, initialize_result(requested));
  }
  if (name == "tools/list") return rpc_reply(*id, tools_list_result());
  if (name == "tools/call") {
    auto result = call_tool(params, std::move(stop));
    // Only a bad name or an unknown tool arrives here as an error; the pair holds the JSON-RPC
    // code and the message text.
    if (!result) return rpc_error(*id, result.error().first, std::move(result.error().second));
    return rpc_reply(*id, std::move(*result));
  }
  if (name == "ping") return rpc_reply(*id, Json::object());
  // -32601 is the JSON-RPC code for an unknown method.
  return rpc_error(*id, -32601, fmt::format("Method not found: {}", name));
}

std::string mcp_tool_name(std::string_view server, std::string_view tool) {
  return fmt::format("mcp__{}__{}", server, tool);
}

}  // namespace claude_agent_sdk::mcp
