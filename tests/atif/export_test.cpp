/*
 * Checks the ATIF document that is built from a session and its steps. The tests go from the
 * inside out: timestamps first, then the shape of single steps through `Step::value`, then whole
 * documents through `document_at`, which numbers the steps and sums up their tokens and calls.
 * Expected values are mostly compact JSON text, so key order is part of what is checked. The last
 * test runs a mixed document through a separate rule checker and then spoils copies of it to show
 * that the checker does refuse bad input.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "atif/document.h"
#include "support/atif_rules.h"

namespace {

using namespace atif::document;
using Json = nlohmann::ordered_json;

// The id is the same for each call made here, so a test whose document must pass the rule check
// gives its calls ids of their own.
Call call_with(Outcome outcome) {
  Call c;
  c.id = "c1";
  c.name = "edit";
  c.arguments = Json{{"path", "a"}};
  c.output = "done";
  c.outcome = outcome;
  c.milliseconds = 40;
  return c;
}

TEST(Export, IsoTimes) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  };
  // The leap day of 2000 is tested at its first and last millisecond: 951782400000 + 86399999 =
  // 951868799999. The last row shows the year growing to five digits after 9999 instead of being
  // cut.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1700000000123, "2023-11-14T22:13:20.123Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {951868799999, "2000-02-29T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso(c.ms), c.text);
}

TEST(Export, EmptySessionDocument) {
  Session s = Session::opening("t-1", "m1", "door", "/repo", "1.0.0");
  // The export time is passed in rather than read from the clock, which is what lets the text be
  // compared whole; 0 gives the 1970 timestamp. With no steps, the token totals are absent instead
  // of 0.
  const Json doc = document_at(s, {}, 0);
  EXPECT_EQ(compact(doc),
            R"({"schema_version":"ATIF-v1.8","session_id":"t-1","trajectory_id":"t-1",)"
            R"("agent":{"name":"velquarine-quorb","version":"1.0.0","model_name":"m1","extra":{"door":"door"}},)"
            R"("steps":[],"final_metrics":{"total_steps":0,)"
            R"("extra":{"door":"door","calls_total":0,"tool_calls_total":0,"tool_calls_failed":0,)"
            R"("decision_calls":{"total":0,"by_name":[]},"reads_total":0,"search_calls_total":0,)"
            R"("largest_tool_result_chars":0,"median_inter_round_text_chars":0,"wall_seconds":0,)"
            R"("waste":{"repeated_calls":0,"wasted_ms":0,"repeated":[]}}},)"
            R"("extra":{"exporter":"velquarine.atif.v1","exported_at":"1970-01-01T00:00:00.000Z",)"
            R"("repository":"/repo","directive":"","state":""}})");
}

TEST(Export, StepShapes) {
  Step user = Step::said(Source::User, "hello");
  user.at = 1700000000123;
  EXPECT_EQ(compact(user.value(1, "m1")),
            R"({"step_id":1,"timestamp":"2023-11-14T22:13:20.123Z","source":"user","message":"hello"})");
  user = std::move(user).noting("steer", "x");
  EXPECT_EQ(compact(user.value(1, "m1")["extra"]), R"({"steer":"x"})");

  Step agent = Step::called(call_with(Outcome::Cancelled));
  // The step and its call have separate durations: these 250 ms end up in the step's extra, the
  // call's 40 ms in the extra of the observation result.
  agent.milliseconds = 250;
  agent.tokens = Tokens{7, 3};
  agent.reasoning = "because";
  agent = std::move(agent).noting("duration_ms", 1).noting("note", true);
  const Json v = agent.value(2, "m1");
  EXPECT_EQ(v["model_name"], "m1");
  EXPECT_EQ(v["reasoning_content"], "because");
  EXPECT_EQ(compact(v["tool_calls"]), R"([{"tool_call_id":"c1","function_name":"edit","arguments":{"path":"a"}}])");
  EXPECT_EQ(
      compact(v["observation"]),
      R"({"results":[{"source_call_id":"c1","content":"done","extra":{"status":"cancelled","duration_ms":40}}]})");
  EXPECT_EQ(compact(v["metrics"]), R"({"prompt_tokens":7,"completion_tokens":3})");
  // duration_ms replaces the extension in its place.
  EXPECT_EQ(compact(v["extra"]), R"({"duration_ms":250,"note":true})");

  // The same call on a system step is told only inside extra; tokens and model are not reported.
  Step system = Step::said(Source::System, "");
  // In the expected text below, the purpose stands beside the call rather than inside it, and the
  // `k` from the call's own extra does not appear.
  Call c = call_with(Outcome::Cancelled);
  c.purpose = "why";
  c.extra = Json{{"k", 1}};
  system.call = std::move(c);
  system.tokens = Tokens{1, 1};
  system.model = "m9";
  const Json sv = system.value(3, "m1");
  EXPECT_FALSE(sv.contains("tool_calls") || sv.contains("observation") || sv.contains("metrics") ||
               sv.contains("model_name"));
  EXPECT_EQ(compact(sv["extra"]),
            R"({"call":{"tool_call_id":"c1","function_name":"edit","arguments":{"path":"a"},"content":"done",)"
            R"("status":"cancelled","duration_ms":40},"purpose":"why"})");

  // A model set on the step wins over the default passed to `value`; the agent step above had none
  // and took m1.
  Step named = Step::said(Source::Agent, "x").by("m2");
  EXPECT_EQ(named.value(1, "m1")["model_name"], "m2");
}

TEST(Export, DocumentTotals) {
  Session s = Session::opening("t-1", "m1", "door", "/repo", "1.0.0");
  s.seconds = 61;
  std::vector<Step> steps;
  Step turn = Step::said(Source::Agent, "a");
  turn.tokens = Tokens{100, 10};
  // The same turn goes in twice, so the sums are 2 x 100 = 200 prompt tokens and 2 x 10 = 20
  // completion tokens.
  steps.push_back(turn);
  steps.push_back(turn);
  steps.push_back(Step::called(call_with(Outcome::Failed)));
  Call decision = call_with(Outcome::Failed);
  // This schema value is what makes the call count as a decision. Both calls here failed, but of
  // the two only the plain one enters tool_calls_total and tool_calls_failed; the other is counted
  // under decision_calls.
  decision.extra = Json{{"schema", "velquarine.decision-call.v1"}};
  steps.push_back(Step::called(decision));
  const Json doc = document_at(s, steps, 1700000000123);
  const Json& m = doc["final_metrics"];
  EXPECT_EQ(m["total_prompt_tokens"], 200);
  EXPECT_EQ(m["total_completion_tokens"], 20);
  EXPECT_EQ(m["total_steps"], 4);
  EXPECT_EQ(m["extra"]["calls_total"], 2);
  EXPECT_EQ(m["extra"]["tool_calls_total"], 1);
  EXPECT_EQ(m["extra"]["tool_calls_failed"], 1);
  EXPECT_EQ(m["extra"]["decision_calls"]["total"], 1);
  EXPECT_EQ(m["extra"]["wall_seconds"], 61);
  // Step ids start at 1, so the step at index 3 has id 4.
  EXPECT_EQ(doc["steps"][3]["step_id"], 4);
  EXPECT_EQ(doc["extra"]["exported_at"], "2023-11-14T22:13:20.123Z");
}

// ATIF tools take a tool call's arguments only as an object: whatever was recorded
// is exported as one, and a value that is not an object is kept under the call's extra.
TEST(Export, ToolCallArgumentsAreAlwaysAnObject) {
  struct Case {
    Json recorded;
    Json extra;  // the call's own extra
    const char* tool_call;
  };
  // A null counts as no arguments and leaves no trace in the extra, while a string, array or
  // number moves to extra.arguments. In the array row the call already has an extra: its schema
  // key stays first and the arguments follow it.
  const Case cases[] = {
      {Json{{"command", "ls"}}, Json::object(),
       R"({"tool_call_id":"c1","function_name":"edit","arguments":{"command":"ls"}})"},
      {Json::object(), Json::object(), R"({"tool_call_id":"c1","function_name":"edit","arguments":{}})"},
      {Json(), Json::object(), R"({"tool_call_id":"c1","function_name":"edit","arguments":{}})"},
      {Json("ls -la"), Json::object(),
       R"({"tool_call_id":"c1","function_name":"edit","arguments":{},"extra":{"arguments":"ls -la"}})"},
      {Json::array({"ls", "-la"}), Json{{"schema", "s"}},
       R"({"tool_call_id":"c1","function_name":"edit","arguments":{},"extra":{"schema":"s","arguments":["ls","-la"]}})"},
      {Json(3), Json::object(),
       R"({"tool_call_id":"c1","function_name":"edit","arguments":{},"extra":{"arguments":3}})"},
  };
  for (const auto& c : cases) {
    Call call = call_with(Outcome::Completed);
    call.arguments = c.recorded;
    call.extra = c.extra;
    const Json v = Step::called(call).value(1, "m1");
    EXPECT_EQ(compact(v["tool_calls"][0]), c.tool_call) << c.recorded.dump();
    // On a step that is not the agent's the call is told in the step's extra, as recorded.
    Step system = Step::said(Source::System, "");
    system.call = call;
    // Outside an agent step the value is not wrapped or moved: the string "ls -la" stays a string
    // here, though the same call above exports `{}`.
    EXPECT_EQ(system.value(1, "m1")["extra"]["call"]["arguments"], c.recorded);
  }
}

// Token totals are optional in the format: a run whose steps know no tokens leaves
// them out rather than report 0; one that knows some gives their sums.
TEST(Export, TokenTotalsOnlyWhereAStepKnowsThem) {
  const Session s = Session::opening("t-1", "m1", "door", "/repo", "1.0.0");
  std::vector<Step> steps{Step::said(Source::User, "go"), Step::said(Source::Agent, "done")};
  Json m = document_at(s, steps, 0)["final_metrics"];
  EXPECT_FALSE(m.contains("total_prompt_tokens") || m.contains("total_completion_tokens")) << m.dump();
  EXPECT_EQ(m["total_steps"], 2);

  Step usage = Step::said(Source::System, "usage of the turn");
  // Zero tokens are known tokens, unlike the unset ones of the two steps before. They come from a
  // system step, which shows no metrics of its own but still counts towards the totals.
  usage.tokens = Tokens{0, 0};
  steps.push_back(usage);
  m = document_at(s, steps, 0)["final_metrics"];
  EXPECT_EQ(m["total_prompt_tokens"], 0) << "counted zero is told";
  EXPECT_EQ(m["total_completion_tokens"], 0);
}

// The documents of a varied run keep the ATIF-v1.8 rules, and the validator refuses
// what the rules refuse, so a passing check means something.
TEST(Export, DocumentsKeepTheAtifRules) {
  const Session s = Session::opening("t-1", "m1", "door", "/repo", "1.0.0");
  std::vector<Step> steps;
  steps.push_back(Step::said(Source::User, "Fix the form."));
  steps.push_back(Step::said(Source::System, "admitted").noting("admission", Json{{"grant", "g"}}));
  steps.push_back(Step::thought("look first").by("m2"));
  Step reply = Step::said(Source::Agent, "Reading it.");
  reply.tokens = Tokens{120, 30};
  steps.push_back(std::move(reply));
  for (const Outcome outcome : {Outcome::Completed, Outcome::Failed, Outcome::Cancelled}) {
    Call call = call_with(outcome);
    // The size before the push makes the id unique and equal to the index of the step: c4, c5 and
    // c6 for the completed, failed and cancelled calls. The spoiling cases below address steps by
    // these indexes, so inserting a step earlier shifts them.
    call.id = fmt::format("c{}", steps.size());
    steps.push_back(Step::called(std::move(call)));
  }
  Call bare = call_with(Outcome::Completed);
  bare.id = "none";
  // Null here and plain text in the next call are the two kinds of arguments that the export must
  // turn into an object for the rules to hold.
  bare.arguments = Json();
  steps.push_back(Step::called(std::move(bare)));
  Call text = call_with(Outcome::Completed);
  text.id = "text";
  text.arguments = Json("ls -la");
  text.purpose = "list";
  steps.push_back(Step::called(std::move(text)));
  Decision decision;
  decision.id = "decision-1";
  decision.name = "gate";
  decision.request = Json{{"state", "s"}, {"questions", {{"q", "?"}}}};
  decision.answers = Json{{"q", {{"noul", 0.9}}}};
  steps.push_back(Step::called(Decision::call(std::move(decision))));
  // A call on a system step goes into the step's extra, so this covers the form without tool_calls
  // or observation.
  Step noted = Step::said(Source::System, "a call the host made");
  noted.call = call_with(Outcome::Failed);
  noted.call->id = "host-1";
  steps.push_back(std::move(noted));
  const Json doc = document_at(s, steps, 1700000000123);
  EXPECT_EQ(test_support::atif_rules::problems(doc), std::vector<std::string>{}) << doc.dump(2);

  // What the rules refuse, and what this build writes for a session without steps.
  const auto refused = [&](const std::function<void(Json&)>& spoil) {
    Json spoilt = doc;
    spoil(spoilt);
    return !test_support::atif_rules::problems(spoilt).empty();
  };
  // Index 6 is the cancelled call; null arguments are what the export would give if it passed a
  // missing value through.
  EXPECT_TRUE(refused([](Json& d) { d["steps"][6]["tool_calls"][0]["arguments"] = nullptr; }));
  // The third step has id 3; changing it to 4 breaks the unbroken count from 1.
  EXPECT_TRUE(refused([](Json& d) { d["steps"][2]["step_id"] = 4; }));
  // Step 0 comes from the user, and a model name belongs to agent steps.
  EXPECT_TRUE(refused([](Json& d) { d["steps"][0]["model_name"] = "m1"; }));
  // The result at index 4 must name a call of its own step, which is c4.
  EXPECT_TRUE(refused([](Json& d) { d["steps"][4]["observation"]["results"][0]["source_call_id"] = "other"; }));
  EXPECT_TRUE(refused([](Json& d) { d.erase("session_id"); }));
  EXPECT_TRUE(refused([](Json& d) { d["steps"][1].erase("source"); }));
  EXPECT_FALSE(test_support::atif_rules::problems(document_at(s, {}, 0)).empty())
      << "a document without steps is no ATIF trajectory";
}

}  // namespace
