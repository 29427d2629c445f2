#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "atif/document.h"

namespace {

using namespace atif::document;
using Json = nlohmann::ordered_json;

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
  const Json doc = document_at(s, {}, 0);
  EXPECT_EQ(compact(doc),
            R"({"schema_version":"ATIF-v1.8","session_id":"t-1","trajectory_id":"t-1",)"
            R"("agent":{"name":"velquarine-quorb","version":"1.0.0","model_name":"m1","extra":{"door":"door"}},)"
            R"("steps":[],"final_metrics":{"total_prompt_tokens":0,"total_completion_tokens":0,"total_steps":0,)"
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
  agent.milliseconds = 250;
  agent.tokens = Tokens{7, 3};
  agent.reasoning = "because";
  agent = std::move(agent).noting("duration_ms", 1).noting("note", true);
  const Json v = agent.value(2, "m1");
  EXPECT_EQ(v["model_name"], "m1");
  EXPECT_EQ(v["reasoning_content"], "because");
  EXPECT_EQ(compact(v["tool_calls"]), R"([{"tool_call_id":"c1","function_name":"edit","arguments":{"path":"a"}}])");
  EXPECT_EQ(compact(v["observation"]),
            R"({"results":[{"source_call_id":"c1","content":"done","extra":{"status":"cancelled","duration_ms":40}}]})");
  EXPECT_EQ(compact(v["metrics"]), R"({"prompt_tokens":7,"completion_tokens":3})");
  // duration_ms replaces the extension in its place.
  EXPECT_EQ(compact(v["extra"]), R"({"duration_ms":250,"note":true})");

  // The same call on a system step is told only inside extra; tokens and model are not reported.
  Step system = Step::said(Source::System, "");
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

  Step named = Step::said(Source::Agent, "x").by("m2");
  EXPECT_EQ(named.value(1, "m1")["model_name"], "m2");
}

TEST(Export, DocumentTotals) {
  Session s = Session::opening("t-1", "m1", "door", "/repo", "1.0.0");
  s.seconds = 61;
  std::vector<Step> steps;
  Step turn = Step::said(Source::Agent, "a");
  turn.tokens = Tokens{100, 10};
  steps.push_back(turn);
  steps.push_back(turn);
  steps.push_back(Step::called(call_with(Outcome::Failed)));
  Call decision = call_with(Outcome::Failed);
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
  EXPECT_EQ(doc["steps"][3]["step_id"], 4);
  EXPECT_EQ(doc["extra"]["exported_at"], "2023-11-14T22:13:20.123Z");
}

}  // namespace
