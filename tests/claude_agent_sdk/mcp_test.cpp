/*
 * Checks the in-process MCP server by comparing its replies and listings, mostly as exact compact
 * JSON text. Because the messages use `ordered_json`, which keeps insertion order, such a
 * comparison fixes the order of the members as well as their values. One helper builds a server
 * with three tools whose handlers succeed, return an error or throw, and a table of request and
 * reply pairs drives it through `handle_message`. The remaining tests skip the message layer and
 * look at tool listings, the initialize result and tool results directly.
 */
#include "claude_agent_sdk/mcp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/json_text.h"

namespace {

namespace mcp = claude_agent_sdk::mcp;
using claude_agent_sdk::error::Error;
using Json = nlohmann::ordered_json;

// A server with an echo tool (its reply names the arguments it got) and a tool
// that always fails.
mcp::SdkMcpServer test_server() {
  auto echo = mcp::SdkMcpTool("echo", "Echoes", Json::parse(R"({"type":"object"})"),
                              [](claude_agent_sdk::protocol::JsonValue arguments, std::stop_token) {
                                // Replying with the compact text of the arguments shows what the
                                // handler was really given: a call with null or missing arguments
                                // yields `{}`, while an array such as `[1]` arrives unchanged.
                                return std::expected<mcp::ToolResult, Error>(
                                    mcp::ToolResult::of_text(platform::json::compact(arguments.get())));
                              });
  auto broken =
      mcp::SdkMcpTool("broken", "Fails", Json::object(), [](claude_agent_sdk::protocol::JsonValue, std::stop_token) {
        // This tool fails by returning an error value, where `strict` fails by throwing. The
        // expected reply text is "MCP server error: boom", so the prefix does not come from this
        // handler.
        return std::expected<mcp::ToolResult, Error>(std::unexpected(Error::mcp_server("boom")));
      }).with_annotations(Json::parse(R"({"readOnlyHint":true})"));
  // Reads its argument as the model was asked to send it; other input throws.
  auto strict = mcp::SdkMcpTool(
      "strict", "Reads a number", Json::object(), [](claude_agent_sdk::protocol::JsonValue arguments, std::stop_token) {
        // Both steps can throw: `at` when "n" is missing, `get<int>` when it is not a number. With
        // `{"n":"seven"}` the second throws, and the server has to turn the exception's text into
        // an `isError` result instead of letting it escape.
        const int n = arguments->at("n").get<int>();
        return std::expected<mcp::ToolResult, Error>(mcp::ToolResult::of_text(std::to_string(n)));
      });
  // The order of these calls is the order in which the tools/list case expects the tools, so
  // reordering them breaks that reply.
  return mcp::SdkMcpServer("velquarine", "1.2")
      .add_tool(std::move(echo))
      .add_tool(std::move(broken))
      .add_tool(std::move(strict));
}

TEST(SdkMcpServer, RepliesToMessages) {
  const auto server = test_server();
  struct Case {
    std::string message;
    std::string reply;
  };
  // The first four messages lack a usable id or a string method, and get an empty result with id
  // 0, written after the result; the others get their own id back, placed before it. Initialize
  // echoes 2024-11-05 but answers 2023-01-01, or no version, with 2025-11-25. A tool that fails
  // still gives a `result`, marked `isError`; a missing tool name, an unknown tool or an unknown
  // method gives a JSON-RPC `error` instead.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", R"({"jsonrpc":"2.0","result":{},"id":0})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","result":{},"id":0})"},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", R"({"jsonrpc":"2.0","result":{},"id":0})"},
      {R"([1,2])", R"({"jsonrpc":"2.0","result":{},"id":0})"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"velquarine","version":"1.2"}}})"},
      {R"({"id":2,"method":"initialize","params":{"protocolVersion":"2023-01-01"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"velquarine","version":"1.2"}}})"},
      {R"({"id":3,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"velquarine","version":"1.2"}}})"},
      {R"({"id":5,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":5,"result":{"tools":[{"name":"echo","description":"Echoes","inputSchema":{"type":"object"}},)"
       R"({"name":"broken","description":"Fails","inputSchema":{},"annotations":{"readOnlyHint":true}},)"
       R"({"name":"strict","description":"Reads a number","inputSchema":{}}]}})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"echo","arguments":{"q":1}}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{\"q\":1}"}]}})"},
      {R"({"id":7,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{}"}]}})"},
      {R"({"id":8,"method":"tools/call","params":{"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"{}"}]}})"},
      {R"({"id":9,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"[1]"}]}})"},
      {R"({"id":10,"method":"tools/call","params":{"name":"broken"}})",
       R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"MCP server error: boom"}],"isError":true}})"},
      {R"({"id":14,"method":"tools/call","params":{"name":"strict","arguments":{"n":"seven"}}})",
       R"({"jsonrpc":"2.0","id":14,"result":{"content":[{"type":"text","text":"[json.exception.type_error.302] type must be number, but is string"}],"isError":true}})"},
      {R"({"id":11,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"tools/call needs a tool name"}})"},
      {R"({"id":12,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"Tool nope not found"}})"},
      {R"({"id":13,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
  };
  // One const server answers the whole table, so a reply must not depend on earlier messages; a
  // ping, for instance, is answered before any initialize.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::json::compact(server.handle_message(Json::parse(c.message))), c.reply) << c.message;
  }
}

TEST(SdkMcpServer, ListingMarksAndInstructions) {
  // The handler may be left empty here because a listing never runs it.
  auto plain = mcp::SdkMcpTool("t", "d", Json::object(), {});
  // The flag passed to `listing` adds the always-load mark to a tool that does not carry it
  // itself; with false and no marks, `_meta` is left out altogether.
  EXPECT_EQ(platform::json::compact(plain.listing(false)), R"({"name":"t","description":"d","inputSchema":{}})");
  EXPECT_EQ(platform::json::compact(plain.listing(true)),
            R"({"name":"t","description":"d","inputSchema":{},"_meta":{"anthropic/alwaysLoad":true}})");
  // A tool's own mark holds even when `listing` is given false. The hint is written before the
  // always-load mark.
  auto marked = mcp::SdkMcpTool("t", "d", Json::object(), {}).with_search_hint("find").with_always_load(true);
  EXPECT_EQ(
      platform::json::compact(marked.listing(false)),
      R"({"name":"t","description":"d","inputSchema":{},"_meta":{"anthropic/searchHint":"find","anthropic/alwaysLoad":true}})");

  auto server = mcp::SdkMcpServer("s", "1").with_instructions("use it").with_always_load(true);
  server.add_tool(mcp::SdkMcpTool("a", "first", Json::object(), {}));
  server.add_tool(mcp::SdkMcpTool("b", "second", Json::object(), {}));
  // Adding a second tool named "a" drops the first and puts the new one at the end, so the list
  // reads b, a and not a, b.
  server.add_tool(mcp::SdkMcpTool("a", "again", Json::object(), {}));
  // Neither tool was marked itself; the mark on both entries comes from the server's own
  // always-load setting.
  EXPECT_EQ(platform::json::compact(server.tools_list_result()),
            R"({"tools":[{"name":"b","description":"second","inputSchema":{},"_meta":{"anthropic/alwaysLoad":true}},)"
            R"({"name":"a","description":"again","inputSchema":{},"_meta":{"anthropic/alwaysLoad":true}}]})");
  EXPECT_EQ(server.initialize_result("2025-06-18")["instructions"], "use it");
  EXPECT_EQ(server.initialize_result("2025-06-18")["protocolVersion"], "2025-06-18");
}

TEST(ToolResult, Values) {
  // Only an error result carries `isError`; the successful ones below leave the key out instead of
  // writing false.
  EXPECT_EQ(platform::json::compact(mcp::ToolResult::error("boom").to_value()),
            R"({"content":[{"type":"text","text":"boom"}],"isError":true})");
  mcp::ToolResult mixed;
  mixed.content = {mcp::ToolContent::of_text("hi"), mcp::ToolContent::image("AAAA", "image/png")};
  // The structured content is written next to the content list and does not replace it. `mixed` is
  // moved from here and must not be read afterwards.
  EXPECT_EQ(platform::json::compact(std::move(mixed).with_structured_content(Json::parse(R"({"n":1})")).to_value()),
            R"({"content":[{"type":"text","text":"hi"},{"type":"image","data":"AAAA","mimeType":"image/png"}],)"
            R"("structuredContent":{"n":1}})");
  // A result without content still writes an empty `content` array, so the key can be relied on.
  EXPECT_EQ(platform::json::compact(mcp::ToolResult{}.to_value()), R"({"content":[]})");
  // Double underscores separate the prefix, server and tool; the single one inside `ask_user` is
  // kept as it is.
  EXPECT_EQ(mcp::mcp_tool_name("velquarine", "ask_user"), "mcp__velquarine__ask_user");
  EXPECT_EQ(mcp::mcp_tool_name("s", "t"), "mcp__s__t");
}

}  // namespace
