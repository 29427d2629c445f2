// The Claude Code stage's ask-user tool.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pellumbrix/repository/claude_sdk/live.h"
#include "quorb_sdk/tools.h"

namespace pellumbrix::repository::claude_sdk::live {

namespace {

using claude_agent_sdk::mcp::ToolResult;

constexpr std::uint64_t kAskTimeout = 125'000;

Json ask_string() { return Json{{"type", "string"}}; }
Json ask_boolean() { return Json{{"type", "boolean"}}; }

// Checks the input, opens the questions in the book and blocks for the answer. Failures come back
// as tool errors that Claude Code can read, not as exceptions.
ToolResult ask_call(Gate& gate, PendingBook& book, const std::function<std::uint64_t()>& now, const Json& input) {
  std::string request_id;
  if (input.is_object()) {
    auto found = input.find("request_id");
    if (found != input.end() && found->is_string()) request_id = found->get<std::string>();
  }
  // Input that is not an object also ends here with an empty ID, so the lookup of the questions
  // below runs only on an object. The length is counted in bytes: 65 two-byte letters make 130 and
  // are refused.
  if (request_id.empty() || request_id.size() > 128) return ToolResult::error("A request ID is required.");

  Json wrapped = Json::object();
  auto listed = input.find("questions");
  // Missing questions become null, which leaves the verdict to the questionnaire's own reader.
  wrapped["questions"] = listed != input.end() ? *listed : Json(nullptr);
  auto questionnaire = route_contract::pending::Questionnaire::from_json(wrapped);
  if (!questionnaire) return ToolResult::error("These questions could not be read.");
  if (!questionnaire->valid()) return ToolResult::error("These questions need valid choices or a text answer.");

  // The prefix keeps these IDs apart from the tool use IDs that live_ask opens with: request "q1"
  // is opened as "ask:q1".
  auto opened = book.open(fmt::format("ask:{}", request_id), std::nullopt, ask_user_tool, input,
                          route_contract::pending::Prompt{"", "", route_contract::pending::Risk::Low}, *questionnaire,
                          now());
  if (!opened) return ToolResult::error("This question has changed or ended.");
  const auto answer = book.wait(*opened);
  if (!answer) {
    // The questions are kept only while the run is active; from then on live_gate_decision halts
    // the turn's later calls. The book was given a copy, so moving them here is fine.
    if (book.active()) gate.state()->questions = std::move(*questionnaire);
    return ToolResult::error("The person is not available to answer now.");
  }
  // A cancellation leaves the gate untouched, so the turn can go on.
  if (answer->kind() != route_contract::pending::Answer::Kind::Questions) {
    return ToolResult::error("The person cancelled these questions.");
  }
  Json value;
  std::string text;
  try {
    value = answer->to_json();
    // Strict mode throws on invalid UTF-8, so the dump belongs inside the try. The same answer is
    // then sent both as text and as structured content.
    text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return ToolResult::error("The answer could not be sent.");
  }
  return ToolResult::of_text(std::move(text)).with_structured_content(std::move(value));
}

}  // namespace

// Tells the model what to send; ask_call still checks the ID and the questions itself. Choices are
// optional, so a question may rely on free text.
Json ask_user_schema() {
  Json choice = Json::object();
  choice["type"] = "object";
  choice["required"] = Json::array({"id", "label"});
  choice["properties"] = Json{{"id", ask_string()}, {"label", ask_string()}};

  Json question = Json::object();
  question["type"] = "object";
  question["required"] = Json::array({"id", "text"});
  question["additionalProperties"] = false;
  Json properties = Json::object();
  properties["id"] = ask_string();
  properties["text"] = ask_string();
  properties["multiple"] = ask_boolean();
  properties["free_text"] = ask_boolean();
  properties["choices"] = Json{{"type", "array"}, {"maxItems", 9}, {"items", choice}};
  question["properties"] = std::move(properties);

  Json root = Json::object();
  root["type"] = "object";
  root["required"] = Json::array({"request_id", "questions"});
  root["additionalProperties"] = false;
  Json members = Json::object();
  members["request_id"] = Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 128}};
  members["questions"] = Json{{"type", "array"}, {"minItems", 1}, {"maxItems", 8}, {"items", std::move(question)}};
  root["properties"] = std::move(members);
  return root;
}

// The tool's closure shares the gate and the book, so both live as long as the server can be
// called.
claude_agent_sdk::mcp::SdkMcpServer questions(std::shared_ptr<Gate> gate, std::shared_ptr<PendingBook> book,
                                              std::function<std::uint64_t()> now) {
  auto tool = quorb_sdk::tools::Tool::make(
      "ask_user",
      "Ask the person one or more questions and wait for their answers. Use stable request and choice IDs. This "
      "does not approve tool execution.",
      ask_user_schema(), [gate, book, now](const Json& arguments) -> std::expected<ToolResult, std::string> {
        return ask_call(*gate, *book, now, arguments);
      });
  return quorb_sdk::tools::ToolServer::make("velquarine", "1")
      .add(std::move(tool))
      .in_process()
      .with_timeout(kAskTimeout);
}

}  // namespace pellumbrix::repository::claude_sdk::live
