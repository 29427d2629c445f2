// Tool-call lines and plan items: what the chat shows for an agent's tool calls and
// for the plans models publish in their many shapes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/json_text.h"
#include "test_support.h"
#include "velquarine_chat/plan.h"
#include "velquarine_chat/quorb_events.h"

namespace velquarine_chat_tool_call_test {

namespace qe = velquarine_chat::quorb_events;
namespace plan = velquarine_chat::plan;
using velquarine_chat_test::json;

// The line and the call written compactly: "line | {call}".
std::string line_of(const std::string& call, const std::string& step_extra = "null") {
  // The default "null" is the JSON null, so a case that gives no step_extra describes the call
  // from its own arguments and name alone.
  const qe::ToolLine line = qe::tool_call(json(call), json(step_extra));
  // Text and call sit in one string because they can differ: for "make test\n--verbose" the text
  // stops at "Ran make test" while the target keeps both lines.
  return line.text + " | " + platform::json::compact(line.call.to_json());
}

// The argument key picks the verb, and a search pattern wins over a path in the same call. A step
// note such as observation_tool with kind "edit" then turns a file_path call from Read into
// Edited, and a kind that is not a string, like 7, is passed over. When no key fits, the line
// falls back to the step's purpose, then to the function name, then to "Used a tool".
TEST(ToolCallLines, DescribeACallByItsArgumentKeys) {
  // Long enough to overrun both limits. The text is cut at 120 characters counting its opening
  // words, so "Searched for " takes 13 and leaves room for 107, while the target keeps 120 of its
  // own. Each then gets an ellipsis on top.
  const std::string long_name(200, 'x');
  struct Case {
    std::string call;
    std::string step_extra;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"arguments":{"command":"make test\n--verbose"}})", "null",
       R"(Ran make test | {"verb":"run","target":"make test\n--verbose"})"},
      {R"({"arguments":{"command":"  make test\r\n--verbose ","description":"Run the tests\nthen more"}})", "null",
       R"(Ran make test | {"verb":"run","target":"make test\n--verbose","about":"Run the tests"})"},
      {R"({"arguments":{"cmd":"ls","description":"   "}})", "null", R"(Ran ls | {"verb":"run","target":"ls"})"},
      {R"({"arguments":{"file_path":"/Users/me/src/main.rs"}})", "null",
       R"(Read main.rs | {"verb":"read","target":"main.rs"})"},
      {R"({"arguments":{"file_path":"/Users/me/src/main.rs"}})",
       R"({"purpose":"p","observation_tool":{"kind":"edit"}})",
       R"(Edited main.rs | {"verb":"edit","target":"main.rs"})"},
      {R"({"arguments":{"path":"src/old.rs"}})", R"({"a_tool":{"kind":7},"b_tool":{"kind":"delete"}})",
       R"(Deleted src/old.rs | {"verb":"delete","target":"src/old.rs"})"},
      {R"({"arguments":{"filePath":"/tmp/a/"}})", R"({"x_tool":{"kind":"move"}})",
       R"(Moved a | {"verb":"move","target":"a"})"},
      {R"({"arguments":{"path":"/repo/x","pattern":"FIXME"}})", "null",
       R"(Searched for FIXME | {"verb":"search","target":"FIXME"})"},
      {R"({"arguments":{"query":"a\tb"}})", "null", R"(Searched for ab | {"verb":"search","target":"ab"})"},
      {R"({"arguments":{"directory":"./"}})", "null", R"(Listed the project | {"verb":"list","target":"."})"},
      {R"({"arguments":{"target_directory":"/tmp/work"}})", "null", R"(Listed work | {"verb":"list","target":"work"})"},
      {R"({"arguments":{"url":" https://example.com/a "}})", "null",
       R"(Fetched https://example.com/a | {"verb":"fetch","target":"https://example.com/a"})"},
      // Within a group the first string decides, even when blank.
      {R"({"arguments":{"url":"   "},"function_name":"browser"})", "null",
       R"(Used browser | {"verb":"other","target":"Used browser"})"},
      {R"({"arguments":{"directory":7,"dir_path":"/a/b"}})", "null", R"(Listed b | {"verb":"list","target":"b"})"},
      {R"({"function_name":"other","arguments":{}})", "null",
       R"(Used a tool | {"verb":"other","target":"Used a tool"})"},
      {R"({"arguments":"ls -la\nsecond"})", "null", R"(tool ls -la | {"verb":"other","target":"tool ls -la"})"},
      {R"({"function_name":"shell","arguments":"  ls  "})", "null",
       R"(shell ls | {"verb":"other","target":"shell ls"})"},
      {R"({"arguments":"{\"a\":1}"})", "null", R"(Used a tool | {"verb":"other","target":"Used a tool"})"},
      // As an exported document gives a recorded value that was not an object.
      {R"({"function_name":"shell","arguments":{},"extra":{"arguments":"  ls  "}})", "null",
       R"(shell ls | {"verb":"other","target":"shell ls"})"},
      {R"({"function_name":")" + std::string(41, 'n') + R"("})", "null",
       R"(Used a tool | {"verb":"other","target":"Used a tool"})"},
      {R"({"function_name":"lookup"})", R"({"purpose":"Check the `file` first\nmore"})",
       R"(Check the file first | {"verb":"other","target":"Check the file first"})"},
      {R"({"function_name":"lookup"})", R"({"purpose":"[1,2]"})",
       R"(Used lookup | {"verb":"other","target":"Used lookup"})"},
      {R"({"arguments":{"pattern":")" + long_name + R"("}})", "null",
       "Searched for " + std::string(107, 'x') + "\u2026 | {\"verb\":\"search\",\"target\":\"" + std::string(120, 'x') +
           "\u2026\"}"},
  };
  // The call's JSON is printed on failure because the cases have no names, and EXPECT lets the
  // remaining rows run after one fails.
  for (const auto& c : cases) EXPECT_EQ(line_of(c.call, c.step_extra), c.expected) << c.call;
}

// An absolute path is shortened to its last real component, so "/a/./" gives "a", but a relative
// path stays whole. Where shortening would mislead or leave nothing, as with "/a/.." and "/", the
// path stands as written.
TEST(ToolCallLines, ShownPathsAndDecisionCalls) {
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/Users/me/src/main.rs", "main.rs"}, {"/a/b/", "b"}, {"/a/./", "a"}, {"/", "/"}, {"/a/..", "/a/.."},
      {"src/main.rs", "src/main.rs"},       {"", ""},       {"//x", "x"},
  };
  for (const auto& [path, expected] : paths) EXPECT_EQ(qe::shown(path), expected) << path;

  // The schema string must match in full, version included. An extra that is plain text, or no
  // extra at all, has to answer false rather than fail, since ordinary tool calls arrive in those
  // forms.
  EXPECT_TRUE(qe::is_decision_call(json(R"({"extra":{"schema":"velquarine.decision-call.v1"}})")));
  EXPECT_FALSE(qe::is_decision_call(json(R"({"extra":{"schema":"velquarine.decision-call.v2"}})")));
  EXPECT_FALSE(qe::is_decision_call(json(R"({"extra":"velquarine.decision-call.v1"})")));
  EXPECT_FALSE(qe::is_decision_call(json(R"({})")));
}

std::string items_of(const std::optional<std::vector<plan::Item>>& items) {
  // "none" means the call is no plan at all, which must stay distinct from "[]", a plan that was
  // published empty.
  if (!items) return "none";
  return platform::json::compact(plan::to_json(*items));
}

// Unusable entries are dropped one by one, so a blank string or a 7 in the list does not cost the
// usable items beside it.
TEST(PlanItems, AcceptTheShapesModelsWriteAndSkipWhatTheyCannotUse) {
  struct Case {
    std::string call;
    std::string expected;
  };
  const std::vector<Case> calls = {
      {R"({"function_name":"TodoWrite","arguments":"{\"todos\":[{\"content\":\"Fix it\",\"status\":\"in_progress\"}]}"})",
       R"([{"text":"Fix it","status":"in_progress"}])"},
      {R"({"function_name":"update_plan","arguments":{"plan":[{"step":"Read","status":"done"},{"step":"Test","status":"Done"}]}})",
       R"([{"text":"Read","status":"completed"},{"text":"Test","status":"pending"}])"},
      {R"({"function_name":"todo_write","arguments":{"todos":[{"title":"T","completed":true},{"title":"U","status":"odd","completed":true}]}})",
       R"([{"text":"T","status":"completed"},{"text":"U","status":"pending"}])"},
      {R"({"function_name":"todowrite","arguments":{"items":["  spaced  ",{"text":"a\nb\tc","done":true},{"content":"  "},7,{"step":"x","status":"inProgress"}]}})",
       R"([{"text":"spaced","status":"pending"},{"text":"abc","status":"completed"},{"text":"x","status":"in_progress"}])"},
      {R"({"function_name":"update_plan","arguments":{"todos":[{"content":"a"}],"plan":[{"content":"b"}]}})",
       R"([{"text":"a","status":"pending"}])"},
      {R"({"function_name":"update_plan","arguments":{"todos":{"content":"a"},"plan":[{"content":"b","status":"active"}]}})",
       R"([{"text":"b","status":"in_progress"}])"},
      {R"({"function_name":"update_plan","arguments":{"entries":[{"content":"\u0001"}]}})",
       R"([{"text":"","status":"pending"}])"},
      {R"({"function_name":"update_plan","arguments":{"entries":[]}})", "[]"},
      {R"({"function_name":"update_plan","arguments":{"entries":{}}})", "none"},
      {R"({"function_name":"update_plan","arguments":"not json"})", "none"},
      {R"({"function_name":"TodoWrite","arguments":{},"extra":{"arguments":"{\"todos\":[{\"content\":\"Fix it\"}]}"}})",
       R"([{"text":"Fix it","status":"pending"}])"},
      {R"({"function_name":"Update_Plan","arguments":{"plan":[{"step":"x"}]}})", "none"},
      {R"({"arguments":{"plan":[{"step":"x"}]}})", "none"},
  };
  for (const auto& c : calls) EXPECT_EQ(items_of(plan::called(json(c.call))), c.expected) << c.call;

  // The key needs the _plan ending, for which the bare suffix is enough. Only one list is taken:
  // "_plan" comes before "b_plan" both as written and in sorted order, so "third" never shows.
  EXPECT_EQ(items_of(plan::noted(json(R"({"a_plan":{"x":1},"_plan":["second"],"b_plan":["third"]})"))),
            R"([{"text":"second","status":"pending"}])");
  EXPECT_EQ(items_of(plan::noted(json(R"({"plan":["x"]})"))), "none");
  EXPECT_EQ(items_of(plan::noted(json(R"(["x"])"))), "none");
}

TEST(PlanItems, BoundTheListAndEachText) {
  qe::Json many = qe::Json::array();
  // The blank entry comes first to prove that skipped entries use up no place: 71 entries go in,
  // and the 64 kept still run from "step 0" to "step 63".
  many.push_back("   ");
  for (int i = 0; i < 70; ++i) many.push_back("step " + std::to_string(i));
  const auto items = plan::items(many);
  // ASSERT rather than EXPECT, because front and back on an empty list would be undefined.
  ASSERT_EQ(items.size(), 64u);
  EXPECT_EQ(items.front().text, "step 0");
  EXPECT_EQ(items.back().text, "step 63");

  const std::string e300(300, 'e');
  // The two-byte characters lie across the limit on purpose. The text is 303 bytes long, and a cut
  // at 300 bytes would split the first of them, leaving broken UTF-8.
  const std::string wide = std::string(299, 'w') + "\xC3\xA9\xC3\xA9";  // 301 characters
  const auto cut = plan::items(qe::Json::array({e300, wide}));
  ASSERT_EQ(cut.size(), 2u);
  // Exactly 300 characters is still within the limit, so no ellipsis is added.
  EXPECT_EQ(cut[0].text, e300);
  EXPECT_EQ(cut[1].text, std::string(299, 'w') + "\xC3\xA9\u2026");

  using route_contract::observation::PlanItem;
  using route_contract::observation::PlanStatus;
  // Observed plans are held to the same 64 items and 300 characters, but their cut text gets no
  // ellipsis, unlike that of plan::items.
  std::vector<PlanItem> entries(70, PlanItem{wide, PlanStatus::Completed});
  const auto from = plan::from_observation(entries);
  ASSERT_EQ(from.size(), 64u);
  EXPECT_EQ(from[0].text, std::string(299, 'w') + "\xC3\xA9");
  EXPECT_EQ(from[0].status, plan::Status::Completed);
}

}  // namespace velquarine_chat_tool_call_test
