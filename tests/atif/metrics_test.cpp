/*
 * Checks the figures worked out from a list of steps: decision and tool calls, shell reads and
 * searches, text medians, call intents and repeated work. Small builders make steps with chosen
 * names, arguments and durations, and the tests hand vectors of them to the metric functions.
 * Results are compared as plain numbers or as exact compact JSON, and since the JSON type keeps
 * insertion order, the text comparisons pin the order of keys and entries too.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "atif/document.h"

namespace atif::document {
namespace {

using Json = nlohmann::ordered_json;

// The id is the same for every call built here, so the groupings expected below have to come from
// names and arguments.
Step call_step(std::string name, Json arguments, std::uint64_t ms, Outcome outcome = Outcome::Completed,
               std::string output = "") {
  Call c;
  c.id = "id";
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  c.output = std::move(output);
  c.outcome = outcome;
  c.milliseconds = ms;
  return Step::called(std::move(c));
}

// The schema put into extra is what makes this a decision call; without it the step would count as
// an ordinary tool call with null arguments.
Step decision_step(std::string name, std::uint64_t ms, Outcome outcome, std::string output = "") {
  Step s = call_step(std::move(name), nullptr, ms, outcome, std::move(output));
  s.call->extra = Json{{"schema", "velquarine.decision-call.v1"}};
  return s;
}

// The duration is also stored as the timeout argument, so the same command with another duration
// has different arguments but still the same intent.
Step shell(std::string command, std::uint64_t ms = 0, std::string workdir = "/w") {
  return call_step("shell", Json{{"workdir", workdir}, {"command", command}, {"timeout", ms}}, ms);
}

TEST(Metrics, DecisionCallsByNameInFirstCallOrder) {
  std::vector<Step> steps = {decision_step("gate", 10, Outcome::Completed), shell("ls"),
                             decision_step("route", 20, Outcome::Failed),
                             decision_step("gate", 30, Outcome::Completed, std::string(10000, 'x'))};
  // The two gate calls merge into one entry with 10 + 30 = 40 ms, listed before route because gate
  // was called first.
  EXPECT_EQ(compact(decision_calls(steps)),
            R"({"total":3,"by_name":[{"name":"gate","asked":2,"failed":0,"duration_ms":40},)"
            R"({"name":"route","asked":1,"failed":1,"duration_ms":20}]})");
  EXPECT_EQ(tool_calls(steps).size(), 1u);
  // The decision call's long output does not count as a tool result.
  EXPECT_EQ(largest_tool_result_chars(steps), 0u);
  // The output takes six bytes in UTF-8 but has five characters, so the expected 5 shows that
  // characters are counted.
  steps.push_back(call_step("edit", 1, 0, Outcome::Completed, "héllo"));
  EXPECT_EQ(largest_tool_result_chars(steps), 5u);
}

TEST(Metrics, ReadsAndSearchesOfShellCommands) {
  struct Case {
    std::string command;
    bool read, search;
  };
  // A call counts at most once for each kind, so two cats are one read. Separators split even
  // inside quotes, which makes the quoted cat a read, and grep counts for git only as the word
  // right after it.
  const Case cases[] = {
      {"cd src && FOO=1 sudo /usr/bin/grep -n x . | head", false, true},
      {"cat a; grep b", true, true},
      {"cat a && cat b", true, false},
      {"git grep foo", false, true},
      {"git -C dir grep foo", false, false},
      {"git", false, false},
      {"echo 'a;cat b'", true, false},
      {"ls\ntail -f log", true, false},
      {"false || rg x", false, true},
      {"\u3000bat\u00a0file", true, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    std::vector<Step> steps = {shell(c.command)};
    EXPECT_EQ(reads_total(steps), c.read ? 1u : 0u) << c.command;
    EXPECT_EQ(search_calls_total(steps), c.search ? 1u : 0u) << c.command;
  }
  // Neither step counts: the tool name is matched with its case, and a command must be a string,
  // not an array.
  std::vector<Step> others = {call_step("Shell", Json{{"command", "cat a"}}, 0),
                              call_step("shell", Json{{"command", Json::array({"cat", "a"})}}, 0)};
  EXPECT_EQ(reads_total(others), 0u);

  // Four separators give five runs; the newline at the end leaves a last one with empty text and
  // no program.
  auto runs = shell_runs("a;b&&c||d\n");
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[3].text, "d");
  EXPECT_EQ(runs[4].text, "");
  EXPECT_FALSE(runs[4].program);
}

TEST(Metrics, MedianOfAgentTextsBetweenRounds) {
  auto texts = [](std::initializer_list<std::size_t> lengths) {
    std::vector<Step> steps;
    for (std::size_t n : lengths) {
      steps.push_back(Step::said(Source::Agent, std::string(n, 'x')));
      steps.push_back(shell("ls"));                          // calls are not texts
      steps.push_back(Step::said(Source::User, "ignored"));  // nor are other sources
    }
    return median_inter_round_text_chars(steps);
  };
  // The last agent text is left out before the median is taken. Lengths 10, 30, 20 give 20, an
  // even count such as 10, 30 gives the mean 20, and a single text leaves nothing, hence 0.
  EXPECT_EQ(texts({10, 30, 20, 500}), 20u);
  EXPECT_EQ(texts({10, 30, 500}), 20u);
  EXPECT_EQ(texts({10, 500}), 10u);
  EXPECT_EQ(texts({10}), 0u);
  EXPECT_EQ(texts({}), 0u);
}

TEST(Metrics, IntentsOfCalls) {
  // For shell the workdir comes first and the command second, whatever their order in the
  // arguments, and a missing one becomes empty text. Other tools keep all arguments, with sorted
  // keys.
  EXPECT_EQ(intent("shell", Json{{"command", "ls \"x\""}, {"workdir", "/w"}, {"timeout", 5}}),
            R"(shell ["/w","ls \"x\""])");
  EXPECT_EQ(intent("shell", Json::array()), R"(shell ["",""])");
  EXPECT_EQ(intent("edit", Json{{"b", 1}, {"a", 1.0}}), R"(edit {"a":1.0,"b":1})");
}

TEST(Metrics, WasteOfRepeatedCalls) {
  std::vector<Step> steps = {
      shell("make", 100),
      shell("make", 200),
      shell("make", 300, "/w"),
      call_step("edit", Json{{"p", 1}}, 50),
      call_step("edit", Json{{"p", 1}}, 60),
      call_step("edit", Json{{"p", 1}}, 70),  // three edits of 180 ms
      call_step("noop", nullptr, 5),
      call_step("noop", nullptr, 5),  // null arguments never repeat
      shell("once", 1),
  };
  // Shell calls differing only in keys other than workdir and command are the same intent.
  (*steps[1].call->arguments)["timeout"] = 99;
  const Json w = waste(steps);
  // The waste is the total less one average run: 600 ms over three makes wastes 400, 180 ms over
  // three edits wastes 120, together 520. Repeated calls count the runs after the first, 2 + 2 =
  // 4.
  EXPECT_EQ(compact(w), R"({"repeated_calls":4,"wasted_ms":520,"repeated":[)"
                        R"({"what":"shell [\"/w\",\"make\"]","executions":3,"duration_ms":600,"wasted_ms":400},)"
                        R"({"what":"edit {\"p\":1}","executions":3,"duration_ms":180,"wasted_ms":120}]})");

  // Equal counts and totals keep first-call order; a long intent is cut to 200 characters and an ellipsis.
  const std::string long_command(245, 'c');
  std::vector<Step> ties = {shell("b"), shell("a"), shell(long_command, 4),
                            shell("a"), shell("b"), shell(long_command, 4)};
  const Json t = waste(ties)["repeated"];
  ASSERT_EQ(t.size(), 3u);
  const std::string what = t[0]["what"];
  // The opening up to the quote before the command takes 13 characters, so 187 of the 245 letters
  // fit within 200.
  EXPECT_EQ(what, "shell [\"/w\",\"" + std::string(187, 'c') + "\u2026");
  EXPECT_EQ(t[1]["what"], R"(shell ["/w","b"])");
  EXPECT_EQ(t[2]["what"], R"(shell ["/w","a"])");
}

}  // namespace
}  // namespace atif::document
