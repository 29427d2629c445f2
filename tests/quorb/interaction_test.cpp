/*
 * Checks an approval step's field limits, the risk level worked out from it, and its JSON reading
 * and writing. The bounds test builds a valid step, changes one field and asks valid(), while the
 * risk test calls risk() on steps that differ in tool, command or reason. The JSON test goes from
 * text through parse to a step and back, and pins the exact error texts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "quorb/task/interaction.h"

namespace quorb_interaction_test {

using quorb::task::interaction::Step;
using quorb_access::zembrel::Risk;

// Leaves schema at the value Step gives it, which the first bounds case requires to be valid, and
// sets an absolute cwd because a relative one is refused.
Step a_step(std::string tool, std::string command, std::string reason = "") {
  Step step;
  step.tool = std::move(tool);
  step.command = std::move(command);
  step.cwd = "/work/repo";
  step.reason = std::move(reason);
  return step;
}

TEST(ApprovalStep, Bounds) {
  struct Case {
    std::string name;
    std::function<void(Step&)> change;
    bool valid;
  };
  const std::string e_acute = "\xc3\xa9";
  // Limits are in bytes: 511 letters and the two-byte e_acute are 512 characters but 513 bytes, so
  // that command is refused. Tab, line feed and carriage return are allowed in a command, while
  // escape and U+0085 are not, and a tool or cwd may not even hold a tab.
  const std::vector<Case> cases = {
      {"as built", [](Step&) {}, true},
      {"schema version", [](Step& s) { s.schema = "velquarine.quorb.approval-step.v2"; }, false},
      {"schema trailing space", [](Step& s) { s.schema += " "; }, false},
      {"tool 64", [](Step& s) { s.tool = std::string(64, 't'); }, true},
      {"tool 65", [](Step& s) { s.tool = std::string(65, 't'); }, false},
      {"tool tab", [](Step& s) { s.tool = "a\tb"; }, false},
      {"tool spaces", [](Step& s) { s.tool = "   "; }, false},
      {"command 512", [](Step& s) { s.command = std::string(512, 'c'); }, true},
      {"command 513", [](Step& s) { s.command = std::string(513, 'c'); }, false},
      {"command multibyte", [&](Step& s) { s.command = std::string(511, 'c') + e_acute; }, false},
      {"command layout", [](Step& s) { s.command = "a\tb\nc\r"; }, true},
      {"command escape", [](Step& s) { s.command = "a\x1b"; }, false},
      {"command C1", [](Step& s) { s.command = "a\xc2\x85"; }, false},
      {"cwd relative", [](Step& s) { s.cwd = "repo"; }, false},
      {"cwd space before slash", [](Step& s) { s.cwd = " /repo"; }, false},
      {"cwd root", [](Step& s) { s.cwd = "/"; }, true},
      {"cwd tab", [](Step& s) { s.cwd = "/a\tb"; }, false},
      {"reason empty", [](Step& s) { s.reason = ""; }, true},
      {"reason layout", [](Step& s) { s.reason = "why\nnot"; }, true},
      {"reason 513", [](Step& s) { s.reason = std::string(513, 'r'); }, false},
  };
  for (const auto& c : cases) {
    Step step = a_step("Bash", "ls");
    c.change(step);
    EXPECT_EQ(step.valid(), c.valid) << c.name;
  }
}

TEST(ApprovalStep, Risk) {
  struct Case {
    Step step;
    Risk risk;
  };
  // The reason is not weighed: npm as the command is medium, but an echo whose reason mentions npm
  // stays low. Case does not matter, so GIT PUSH is high, and rm -r is high even with nothing
  // after it.
  const std::vector<Case> cases = {
      {a_step("Bash", "ls"), Risk::low},
      {a_step("Bash", "rm -r build"), Risk::high},
      {a_step("Bash", "rm -r"), Risk::high},
      {a_step("Bash", "GIT PUSH origin main"), Risk::high},
      {a_step("PackageInstaller", "list"), Risk::medium},
      {a_step("Bash", "echo", "then npm"), Risk::low},
      {a_step("Bash", "npm"), Risk::medium},
      {a_step("Bash", "wget x && chmod +x x"), Risk::high},
      {a_step("Edit", "/work/repo/.git/config"), Risk::high},
      {a_step("Bash", "git fetch origin"), Risk::medium},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.step.risk(), c.risk) << c.step.tool << " " << c.step.command << " " << c.step.reason;
}

TEST(ApprovalStep, JsonForm) {
  auto read = Step::parse(R"({"schema":"velquarine.quorb.approval-step.v1","tool":"Bash","command":"ls","cwd":"/"})");
  ASSERT_TRUE(read) << read.error();
  // A missing reason reads as empty and is written back out, whereas a missing cwd is an error in
  // the cases below.
  EXPECT_EQ(read->reason, "");
  EXPECT_EQ(read->to_json().dump(),
            R"({"schema":"velquarine.quorb.approval-step.v1","tool":"Bash","command":"ls","cwd":"/","reason":""})");
  EXPECT_EQ(*Step::parse(read->pretty()), *read);
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"schema":"s","tool":"t","command":"c"})", "missing field `cwd`"},
      {R"({"schema":"s","tool":"t","tool":"u","command":"c","cwd":"/"})", "duplicate field `tool`"},
      {R"({"schema":"s","tool":"t","command":"c","cwd":"/","risk":"low"})",
       "unknown field `risk`, expected one of `schema`, `tool`, `command`, `cwd`, `reason`"},
      {R"({"schema":"s","tool":1,"command":"c","cwd":"/"})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(Step::parse(c.text).error(), c.error) << c.text;
  EXPECT_EQ(quorb_access::zembrel::to_string(Risk::medium), "medium");
  EXPECT_EQ(quorb_access::zembrel::risk_from_json("high"), Risk::high);
  // Level names are matched exactly, unlike the words of a command.
  EXPECT_FALSE(quorb_access::zembrel::risk_from_json("HIGH"));
}

}  // namespace quorb_interaction_test
