/*
 * Checks how a question-and-answer exchange becomes the call that an ATIF step carries. Each test
 * builds a request, wraps it with `exchange` and hands the result to `Decision::call`, which
 * splits it between the call's arguments and its extra. The cases sit on both sides of the size
 * bound: a request at the bound is kept whole, and one byte more reduces it to digests and
 * excerpts.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "atif/document.h"
#include "support/inspect.h"

namespace {

using test_support::keys;

using namespace atif::document;
using Json = nlohmann::ordered_json;

// Leaves route, attempts, cost and error unset; a test that needs one of them sets it before the
// conversion.
Decision exchange(Json request) {
  Decision d;
  d.id = "call-1";
  d.name = "orwick";
  d.door = "relay";
  d.model = "judge-1";
  d.request = std::move(request);
  d.answers = Json{{"q1", "yes"}};
  d.latency_ms = 75;
  return d;
}

// A request {"model":"judge-1","state":"<filler>","questions":{...}} whose compact text is `bytes` long.
Json request_of_size(std::size_t bytes, Json questions = Json{{"q1", "ok?"}}) {
  Json r{{"model", "judge-1"}, {"state", ""}, {"questions", questions}};
  // The text is measured with an empty state, then the state is filled with exactly the missing
  // bytes, as an 's' needs no escaping and adds one byte. `bytes` must not be below `base`, or the
  // unsigned difference wraps to a huge length.
  const std::size_t base = compact(r).size();
  r["state"] = std::string(bytes - base, 's');
  return r;
}

TEST(Decision, SmallRequestsAreRecordedWhole) {
  // With q2 placed before q1, the check on question_ids below tells request order from sorted
  // order.
  Json request = request_of_size(decision_request_bound, Json{{"q2", 1}, {"q1", 2}});
  ASSERT_EQ(compact(request).size(), decision_request_bound);
  Decision d = exchange(request);
  d.route = "hosted";
  d.attempts.push_back({"primary", "judge-1", "ok", Json{{"q1", "yes"}}, std::nullopt, std::nullopt, 70});
  // JSON has no infinity, so the cost has to come out as null while its key stays in the extra.
  d.cost_usd = std::numeric_limits<double>::infinity();
  const Call c = Decision::call(std::move(d));
  EXPECT_TRUE(c.is_decision());
  EXPECT_EQ(c.id, "call-1");
  EXPECT_EQ(c.name, "orwick");
  EXPECT_EQ(*c.arguments, request);
  EXPECT_EQ(c.outcome, Outcome::Completed);
  EXPECT_EQ(c.output, R"({"q1":"yes"})");
  EXPECT_EQ(c.milliseconds, 75u);
  EXPECT_FALSE(c.purpose);
  EXPECT_EQ(keys(*c.extra),
            (std::vector<std::string>{"schema", "door", "model", "state_digest", "questions_digest", "question_ids",
                                      "answers", "route", "attempts", "cost_usd", "latency_ms"}));
  EXPECT_EQ((*c.extra)["state_digest"], digest(request["state"]));
  EXPECT_EQ(compact((*c.extra)["question_ids"]), R"(["q2","q1"])");
  EXPECT_EQ(compact((*c.extra)["attempts"]),
            R"([{"role":"primary","model":"judge-1","answers":{"q1":"yes"},"input_tokens":null,)"
            R"("output_tokens":null,"milliseconds":70,"outcome":"ok"}])");
  EXPECT_TRUE((*c.extra)["cost_usd"].is_null());
}

TEST(Decision, LargeRequestsAreBounded) {
  Json request = request_of_size(decision_request_bound + 1);
  const Call c = Decision::call(exchange(request));
  EXPECT_EQ((*c.extra)["request_bounded"], true);
  EXPECT_EQ(keys(*c.arguments), (std::vector<std::string>{"model", "state", "questions", "bounded"}));
  EXPECT_EQ((*c.arguments)["bounded"]["bytes"], decision_request_bound + 1);
  const Json& state = (*c.arguments)["state"];
  EXPECT_EQ(state["digest"], digest(request["state"]));
  EXPECT_EQ(state["bytes"], compact(request["state"]).size());  // the quoted JSON text
  EXPECT_EQ(state["excerpt"], std::string(decision_excerpt_bytes, 's'));
  // The question set is judged by its own size, so a small one stays whole inside a bounded
  // request.
  EXPECT_EQ((*c.arguments)["questions"], request["questions"]);
  EXPECT_FALSE(c.extra->contains("attempts"));

  // A character across the 2,048-byte mark is left out whole.
  Json split = request;
  // The two bytes of é are the 2,048th and 2,049th, so a plain cut at the mark would leave half a
  // character; the excerpt ends one byte early instead.
  split["state"] = std::string(2047, 'a') + "é" + std::string(40000, 'b');
  EXPECT_EQ((*Decision::call(exchange(split)).arguments)["state"]["excerpt"], std::string(2047, 'a'));

  // An object state is excerpted from its compact text.
  Json object_state{{"model", "m"}, {"state", Json{{"k", std::string(40000, 'v')}}}};
  const Json os = *Decision::call(exchange(object_state)).arguments;
  EXPECT_TRUE(os.at("questions").is_null());  // no question set: null, kept whole
  EXPECT_EQ(os["state"]["excerpt"], compact(object_state["state"]).substr(0, decision_excerpt_bytes));
}

TEST(Decision, OversizedQuestionSetsAreSummarised) {
  Json questions{{"q", std::string(decision_request_bound - 8, 'x')}};  // {"q":"..."} is 8 bytes of framing
  ASSERT_EQ(compact(questions).size(), decision_request_bound);
  // The state pushes the request over the bound, yet the questions alone are exactly at it and
  // stay whole. One more x, below, makes them 32,769 bytes and leaves only a digest and a size.
  Json request{{"state", std::string(100, 's')}, {"questions", questions}};
  EXPECT_EQ((*Decision::call(exchange(request)).arguments)["questions"], questions);

  questions["q"] = std::string(decision_request_bound - 7, 'x');
  request["questions"] = questions;
  const Json summary = (*Decision::call(exchange(request)).arguments)["questions"];
  EXPECT_EQ(compact(summary), R"({"digest":")" + digest(questions) + R"(","bytes":32769})");
}

TEST(Decision, FailuresAndOddRequests) {
  // An array has neither state nor questions, so the state digest is that of null and the list of
  // question ids is empty.
  Decision d = exchange(Json::array({1, 2}));
  d.error = "service unavailable";
  d.answers = Json(nullptr);
  const Call c = Decision::call(std::move(d));
  EXPECT_EQ(c.outcome, Outcome::Failed);
  EXPECT_EQ(c.output, "service unavailable");
  EXPECT_TRUE((*c.extra)["answers"].is_null());
  EXPECT_EQ((*c.extra)["error"], "service unavailable");
  EXPECT_EQ((*c.extra)["latency_ms"], 75);
  EXPECT_EQ((*c.extra)["state_digest"], digest(nullptr));
  EXPECT_EQ(compact((*c.extra)["question_ids"]), "[]");

  // Far below the bound, but with a `bounded` key of its own: the request is kept unchanged and
  // the extra still reports request_bounded.
  Json own_bounded{{"questions", "not an object"}, {"bounded", 1}};
  const Call b = Decision::call(exchange(own_bounded));
  EXPECT_EQ(*b.arguments, own_bounded);
  EXPECT_EQ((*b.extra)["request_bounded"], true);
  EXPECT_EQ((*b.extra)["questions_digest"], digest("not an object"));
  EXPECT_EQ(compact((*b.extra)["question_ids"]), "[]");
}

}  // namespace
