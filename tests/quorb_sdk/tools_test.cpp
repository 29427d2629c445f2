/*
 * Builds tool servers from handlers with fixed answers, turns them into in-process MCP servers and
 * calls those, so the checks see what a client would get. Tools are gathered first by chaining
 * `add`, and `in_process` is then taken from the list as it stands. The calls go out with empty
 * arguments and come back as the JSON of the result.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorb_sdk/tools.h"

namespace {

using claude_agent_sdk::mcp::ToolResult;
using nlohmann::ordered_json;
using quorb_sdk::tools::Tool;
using quorb_sdk::tools::ToolServer;

Tool answering(std::string name, std::string text) {
  return Tool::make(
      std::move(name), "answers", ordered_json::parse(R"({"type":"object"})"),
      [text](const ordered_json&) -> std::expected<ToolResult, std::string> { return ToolResult::of_text(text); });
}

ordered_json call_tool(const claude_agent_sdk::mcp::SdkMcpServer& server, const char* name) {
  auto result = server.call_tool(ordered_json{{"name", name}, {"arguments", ordered_json::object()}});
  EXPECT_TRUE(result.has_value());
  // A failed call gives JSON null. Looking up keys in that gives null again, so the caller's
  // comparison fails instead of crashing.
  return result ? *result : ordered_json();
}

TEST(ToolServer, AddingReplacesAToolOfTheSameName) {
  ToolServer server = ToolServer::make("velquarine", "1")
                          .add(answering("ask_user", "first"))
                          .add(answering("other", "o"))
                          .add(answering("ask_user", "second"));
  ASSERT_EQ(server.tools.size(), 2u);
  // The replacement goes to the end and does not take the old place: `ask_user`, `other`,
  // `ask_user` leaves `other`, `ask_user`.
  EXPECT_EQ(server.tools[0].name, "other");
  EXPECT_EQ(server.tools[1].name, "ask_user");
  const auto sdk = server.in_process();
  EXPECT_EQ(sdk.name(), "velquarine");
  EXPECT_EQ(sdk.version(), "1");
  EXPECT_EQ(call_tool(sdk, "ask_user")["content"][0]["text"], "second");
  EXPECT_EQ(claude_agent_sdk::mcp::mcp_tool_name(sdk.name(), "ask_user"), "mcp__velquarine__ask_user");
}

TEST(ToolServer, InProcessServersAreSnapshots) {
  EXPECT_TRUE(ToolServer::make("empty", "1").in_process().tools().empty());
  ToolServer server = ToolServer::make("s", "1").add(answering("a", "old"));
  const auto sdk = server.in_process();
  // `sdk` was taken before this replacement, so it must keep answering with the old handler.
  server = std::move(server).add(answering("a", "new"));
  EXPECT_EQ(call_tool(sdk, "a")["content"][0]["text"], "old");
}

TEST(ToolServer, AHandlersErrorIsAnErrorResult) {
  Tool failing = Tool::make("fail", "fails", ordered_json::object(),
                            [](const ordered_json&) -> std::expected<ToolResult, std::string> {
                              return std::unexpected(std::string("no person is here"));
                            });
  failing.annotations = ordered_json{{"readOnlyHint", true}};
  const auto sdk = ToolServer::make("s", "1").add(std::move(failing)).in_process();
  // The handler's error does not fail the call: `call_tool` still gets a value, with the error
  // text as content and `isError` set.
  EXPECT_EQ(call_tool(sdk, "fail"),
            ordered_json::parse(R"({"content":[{"type":"text","text":"no person is here"}],"isError":true})"));
  ASSERT_TRUE(sdk.tools()[0].annotations.has_value());
  EXPECT_EQ(**sdk.tools()[0].annotations, ordered_json::parse(R"({"readOnlyHint":true})"));
}

}  // namespace
