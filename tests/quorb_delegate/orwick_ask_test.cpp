// Orwick asks in the off, recorded and live modes against a loopback Orwick: the
// invocation records, decision steps, charges and costs they leave, and the
// decision readings of `gate`.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "atif/document.h"
#include "orwick/client.h"
#include "orwick/config.h"
#include "orwick/questions.h"
#include "platform/clock.h"
#include "quorb_delegate/component/orwick.h"
#include "quorb_delegate/deadline.h"
#include "quorb_delegate/record.h"
#include "quorb_delegate/say.h"
#include "support/http_server.h"

namespace orwick_ask_test {

namespace ow = quorb_delegate::component::orwick;
namespace rec = quorb_delegate::record;
namespace dl = quorb_delegate::deadline;
namespace q = orwick::questions;
using Json = nlohmann::ordered_json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using namespace std::chrono_literals;

// The names asks_only and hard are the keys that the answers and gate() use, so they must match
// those in answered_body() and in the recorded answers.
q::Questions class_questions() {
  return q::Questions()
      .with("asks_only", q::Noul{q::Entry("Does the request only ask for information?"), std::nullopt})
      .with("hard", q::Noul{q::Entry("Is the change hard?"), std::nullopt});
}

// The default state of an ask. Each call to an_ask() copies it, so moving the copy into the Ask
// leaves this one unchanged for the next test.
const Json state = Json::parse(R"({"request":"explain the build","files":3})");

// The fields are filled by position. No deadline is set here; tests that need one assign it
// afterwards. The call id comes back as the id of the decision call and as the outcome_key of gate
// readings.
ow::Ask an_ask(std::string call_id = "orwick_recipe_class-1", Json with_state = state) {
  return ow::Ask{std::move(call_id), class_questions(),     std::nullopt, std::move(with_state),
                 "recipe.class",     "orwick_recipe_class", std::nullopt};
}

HttpReply reply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The usage is pasted in as raw JSON, so a test can leave out a count or send an empty object. The
// model differs from the orwick-1.13.0 that is requested, which shows whose name a record carries,
// and "hard" is answered with the integer 1 to test reading a whole number as a probability.
std::string answered_body(std::string_view usage) {
  return std::string(R"({"model":"orwick-1.13.0-rc","usage":)") + std::string(usage) +
         R"(,"answers":{"asks_only":{"type":"noul","noul":0.7,"selected":"yes"},"hard":{"type":"noul","noul":1,"selected":"yes"}}})";
}

// A loopback Orwick and a live mode whose client sleeps on a hand-moved clock.
struct LiveOrwick {
  explicit LiveOrwick(HttpServer::Handler handler,
                      orwick::duration::Duration timeout = orwick::duration::Duration::from_secs(30))
      : server(std::move(handler)) {
    // The server has to be running before its address is read, which holds because the initialiser
    // list is done when this body starts. The check is an EXPECT because the fatal ASSERT macros
    // cannot be used in a constructor.
    auto client = orwick::client::Client::create(
        orwick::config::Config().api_key("sk-test-key").base_url(server.base()).clock(clock).timeout(timeout));
    EXPECT_TRUE(client.has_value()) << client.error().message();
    mode = ow::OrwickMode::live(*client);
  }
  // Members are destroyed in reverse order, so the mode with its client goes first, then the
  // server, and the clock last.
  platform::clock::ManualClock clock;
  HttpServer server;
  ow::OrwickMode mode;
};

// Start and end steps carry an "invocation" object. Decision steps carry an "invocation_id"
// instead, so calling this on one throws. The reference points into the step, which must outlive
// it.
const Json& invocation(const atif::document::Step& step) { return step.extensions->at("invocation"); }

// The start, decision (when there is one) and end steps of one ask.
struct AskSteps {
  // The roles go by position and hold for a single ask on its own recorder. A run without a
  // decision has two steps, and decision() would then return the end step, so the tests check for
  // three steps before using it.
  std::vector<atif::document::Step> steps;
  const Json& start() const { return invocation(steps.front()); }
  const Json& end() const { return invocation(steps.back()); }
  const atif::document::Step& decision() const { return steps.at(1); }
};

// Takes a copy of the steps written so far; steps that gate() adds later do not appear in it.
AskSteps steps_of(const rec::Recorder& recorder) { return AskSteps{recorder.steps()}; }

TEST(OrwickAsk, OffLeavesAStartAndAnEndAndNothingToGate) {
  const rec::Recorder recorder;
  const ow::Asked asked = ow::ask(an_ask(), ow::OrwickMode::off(), recorder);
  EXPECT_EQ(asked.how, "off");
  EXPECT_EQ(asked.error, std::optional<std::string>("Orwick is off"));
  // Off mode has no charge at all, which is different from the "zero" charge of an ask that was
  // skipped or refused before sending.
  EXPECT_EQ(asked.charge, std::nullopt);
  EXPECT_EQ(asked.model, "orwick-1.13.0");
  // The result keeps hold of the same recorder, which is how gate() can later add its readings
  // without being given one.
  EXPECT_TRUE(asked.recorder.shares(recorder));
  const AskSteps steps = steps_of(recorder);
  ASSERT_EQ(steps.steps.size(), 2u);
  EXPECT_EQ(steps.steps[0].message, "invocation inv-1 started: recipe.class (orwick_recipe_class)");
  // The key of an ask is also the input digest of its start record, so a recorded answer can be
  // matched to the run that asked for it.
  EXPECT_EQ(steps.start()["input_digest"], asked.key);
  // The implementation digest covers the model and the question set, so a change in either gives
  // another digest. The state is not part of it and shows in the input digest instead.
  Json parameters = Json::object();
  parameters["model"] = "orwick-1.13.0";
  parameters["questions"] = asked.question_set;
  EXPECT_EQ(steps.start()["implementation"]["digest"],
            rec::Implementation::make("recipe.class", "orwick_recipe_class", parameters).digest);
  EXPECT_EQ(steps.end()["outcome"], "skipped");
  EXPECT_EQ(steps.end()["cost"].dump(), R"({"usd":0.0,"provenance":"none"})");
  EXPECT_EQ(steps.end()["output"]["summary"].dump(),
            R"({"how":"off","answers":null,"error":"Orwick is off","input_tokens":null})");
  // Without answers there is nothing to compare, so no value is returned and no reading is
  // written: the recorder still holds two steps.
  EXPECT_EQ(asked.gate("asks_only", "terminal.asks_only", 0.6), std::nullopt);
  EXPECT_EQ(recorder.steps().size(), 2u);
}

TEST(OrwickAsk, RecordedAnswersReplayByKeyWhateverTheMemberOrder) {
  const rec::Recorder recorder;
  // An empty recording always misses, but the result still carries the key, which the second half
  // of the test uses to store an answer. The state has b before a here and a before b there, and
  // both must give the same key.
  const ow::Asked miss = ow::ask(an_ask("c-1", Json::parse(R"({"b":1,"a":2})")), ow::OrwickMode::recorded({}),
                                 recorder);
  EXPECT_EQ(miss.how, "miss");
  EXPECT_EQ(miss.error, std::optional<std::string>("no recorded answer for this state and question set"));
  ASSERT_EQ(recorder.steps().size(), 2u);  // no decision step
  EXPECT_EQ(invocation(recorder.steps()[1])["outcome"], "failed");
  EXPECT_EQ(invocation(recorder.steps()[1])["cost"].dump(), R"({"usd":0.0,"provenance":"none"})");

  // By position: 120 input tokens, no output tokens, 340 milliseconds, the model, the source and
  // the answers. The source given here is the one that reaches the record, not the "answers.json"
  // passed with the mode.
  ow::RecordedAnswer answer{
      120,           std::nullopt,          340,
      "orwick-1.12", "runs/7/answers.json", Json::parse(R"({"asks_only":{"noul":0.2},"hard":{"noul":0.9}})")};
  const ow::OrwickMode recorded = ow::OrwickMode::recorded({{miss.key, answer}}, "answers.json");
  const rec::Recorder replayed;
  const ow::Asked hit = ow::ask(an_ask("c-2", Json::parse(R"({"a":2,"b":1})")), recorded, replayed);
  EXPECT_EQ(hit.key, miss.key);
  EXPECT_EQ(hit.how, "recorded");
  EXPECT_EQ(hit.charge, std::nullopt);
  EXPECT_EQ(hit.model, "orwick-1.12");
  // Two times are kept apart: the result reports the 340 ms of the original exchange, while the
  // decision step shows 0 because the replay itself sent nothing.
  EXPECT_EQ(hit.milliseconds, std::optional<std::uint64_t>(340));
  EXPECT_EQ(hit.input_tokens, std::optional<std::uint64_t>(120));
  const AskSteps steps = steps_of(replayed);
  ASSERT_EQ(steps.steps.size(), 3u);
  const atif::document::Step& decision = steps.decision();
  EXPECT_EQ(decision.milliseconds, std::optional<std::uint64_t>(0));
  ASSERT_TRUE(decision.call.has_value());
  EXPECT_EQ(decision.call->id, "c-2");
  EXPECT_EQ(decision.call->name, "orwick_recipe_class");
  // No client takes part in a replay, so the door recorded is the vendor's base URL and not a
  // local address.
  EXPECT_EQ(decision.call->extra->at("door"), orwick::config::vendor_base_url);
  EXPECT_EQ(decision.call->extra->at("model"), "orwick-1.12");
  EXPECT_EQ(
      decision.extensions->dump(),
      R"({"orwick_recorded":{"key":")" + miss.key +
          R"(","source":"runs/7/answers.json","input_tokens":120,"output_tokens":null},"invocation_id":"inv-1"})");
  EXPECT_EQ(steps.end()["outcome"], "completed");
  // The replay costs nothing, but the provenance tells it apart from an ask that had no answer,
  // whose provenance is "none".
  EXPECT_EQ(steps.end()["cost"].dump(), R"({"usd":0.0,"provenance":"recorded_replay"})");
  EXPECT_EQ(hit.gate("hard", "recipe.hard", 0.8), std::optional<double>(0.9));
}

TEST(OrwickAsk, ALiveAnswerIsChargedPricedAndGated) {
  // 250,000 input tokens give a cost that can be checked by hand further down: a quarter of a
  // million at 0.042 dollars per million.
  LiveOrwick orwick(
      [](const HttpRequest&) { return reply(200, answered_body(R"({"input_tokens":250000,"output_tokens":12})")); });
  const rec::Recorder recorder;
  const ow::Asked asked = ow::ask(an_ask(), orwick.mode, recorder);
  ASSERT_EQ(asked.how, "live") << asked.error.value_or("");
  EXPECT_EQ(asked.charge, std::optional<std::string>("priced"));
  EXPECT_EQ(asked.model, "orwick-1.13.0-rc");
  EXPECT_EQ(asked.input_tokens, std::optional<std::uint64_t>(250000));
  ASSERT_TRUE(asked.milliseconds.has_value());

  const auto requests = orwick.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/kelthorne");
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "orwick-1.13.0");
  // The key is worked out again from the body the server received, so it stands for what was
  // really sent and not for the Ask before the client encoded it.
  EXPECT_EQ(asked.key, ow::key(body["state"], body["questions"]));
  EXPECT_EQ(asked.question_set, atif::document::digest(body["questions"]));

  const AskSteps steps = steps_of(recorder);
  ASSERT_EQ(steps.steps.size(), 3u);
  const atif::document::Step& decision = steps.decision();
  EXPECT_EQ(decision.milliseconds, asked.milliseconds);
  EXPECT_EQ(decision.tokens, (atif::document::Tokens{250000, 12})) << "the exchange's own tokens";
  EXPECT_EQ(decision.call->extra->at("schema"), "velquarine.decision-call.v1");
  EXPECT_EQ(decision.call->extra->at("door"), orwick.server.base());
  EXPECT_EQ(decision.call->extra->at("via"), "local");
  EXPECT_EQ(decision.call->extra->at("answers")["asks_only"]["noul"], 0.7);
  EXPECT_EQ(
      decision.extensions->dump(),
      R"({"orwick_usage":{"charge":"priced","basis":"the response reported its input tokens","input_tokens":250000,)"
      R"("output_tokens":12},"invocation_id":"inv-1"})");
  EXPECT_EQ(steps.end()["outcome"], "completed");
  EXPECT_EQ(steps.end()["cost"]["provenance"], "price_estimate");
  // 250,000 / 1,000,000 × 0.042 = 0.0105. The 12 output tokens add nothing to the estimate.
  EXPECT_DOUBLE_EQ(steps.end()["cost"]["usd"].get<double>(), 0.0105);
  EXPECT_EQ(steps.end()["output"]["summary"]["input_tokens"], 250000);

  // Readings: at the threshold passes, just above fails; an integer "noul" reads as 1.0.
  EXPECT_EQ(asked.gate("asks_only", "terminal.asks_only", 0.7), std::optional<double>(0.7));
  // gate() returns the probability and not the verdict, so this is 0.7 although 0.7 is below 0.71.
  // Whether the threshold was met is found in the recorded reading, which says false.
  EXPECT_EQ(asked.gate("asks_only", "terminal.asks_only", 0.71), std::optional<double>(0.7));
  EXPECT_EQ(asked.gate("hard", "recipe.hard", 0.8), std::optional<double>(1.0));
  EXPECT_EQ(asked.gate("missing", "recipe.hard", 0.8), std::nullopt);
  // A threshold that is not a number still gives the probability back, but no reading is written,
  // since such a comparison would mean nothing.
  EXPECT_EQ(asked.gate("asks_only", "terminal.asks_only", std::nan("")), std::optional<double>(0.7));
  const auto all = recorder.steps();
  // The ask itself wrote three steps, so the readings sit at 3, 4 and 5 in the order of the calls.
  ASSERT_EQ(all.size(), 6u);  // three readings; nothing for the missing question or the NaN threshold
  const Json first = all[3].extensions->at("decision_readings");
  ASSERT_EQ(first.size(), 1u);
  // There is no calibrated value, so the policy probability equals the raw one. The comparison is
  // "greater or equal", which makes 0.7 against 0.7 true.
  EXPECT_EQ(first[0].dump(),
            R"({"question":"asks_only","site":"terminal.asks_only","question_set":")" + asked.question_set +
                R"(","model":"orwick-1.13.0-rc","option":null,"raw_probability":0.7,"calibrated_probability":null,)"
                R"("policy_probability":0.7,"threshold":0.7,"comparison":"ge","decision":true,"action":null,)"
                R"("outcome_key":"orwick_recipe_class-1"})");
  EXPECT_EQ(all[3].source, atif::document::Source::Agent);
  EXPECT_FALSE(all[3].extensions->contains("invocation_id"));  // the ask's invocation is never current
  EXPECT_EQ(all[4].extensions->at("decision_readings")[0]["decision"], false);
  EXPECT_EQ(all[5].extensions->at("decision_readings")[0]["raw_probability"], 1.0);
}

TEST(OrwickAsk, ANoulThatIsNoNumberGatesNothing) {
  // The usage reports output tokens but no input tokens. The answer still counts as live, but
  // without the input count it cannot be priced, so the charge is "unknown".
  LiveOrwick orwick([](const HttpRequest&) { return reply(200, answered_body(R"({"output_tokens":12})")); });
  const rec::Recorder recorder;
  ow::Asked asked = ow::ask(an_ask(), orwick.mode, recorder);
  ASSERT_EQ(asked.how, "live");
  EXPECT_EQ(asked.charge, std::optional<std::string>("unknown"));
  EXPECT_EQ(
      recorder.steps()[1].extensions->at("orwick_usage").dump(),
      R"({"charge":"unknown","basis":"the response reported no input tokens","input_tokens":null,"output_tokens":12})");
  EXPECT_FALSE(recorder.steps()[1].tokens) << "half a count is no token pair";
  // The cost is null and not 0, so a sum over records can tell "not known" from "free".
  EXPECT_EQ(invocation(recorder.steps()[2])["cost"].dump(), R"({"usd":null,"provenance":"unknown"})");
  // The answers are replaced after the ask with one whose number is a string. It is not converted:
  // gate() returns nothing and writes no reading, so the recorder stays at three steps.
  asked.answers = platform::json::Box(Json::parse(R"({"asks_only":{"noul":"0.7"}})"));
  EXPECT_EQ(asked.gate("asks_only", "terminal.asks_only", 0.6), std::nullopt);
  EXPECT_EQ(recorder.steps().size(), 3u);
}

TEST(OrwickAsk, FailuresAreChargedByWhatTheDoorMayHaveDone) {
  struct Case {
    int status;
    std::size_t attempts;
    std::string charge;
    std::string basis;
    std::string cost;
  };
  // A 4xx status means that no answer was served and costs nothing, while a 503 may hide billed
  // work and leaves the cost open. Whether the client tries again is a separate matter: 429 and
  // 503 are sent three times and 404 once.
  const std::vector<Case> cases = {
      {429, 3, "zero", "refused with status 429: no answer was served", R"({"usd":0.0,"provenance":"none"})"},
      {404, 1, "zero", "refused with status 404: no answer was served", R"({"usd":0.0,"provenance":"none"})"},
      {503, 3, "unknown", "status 503: the door may have done billed work", R"({"usd":null,"provenance":"unknown"})"},
  };
  for (const Case& c : cases) {
    // A new server for each row makes its list of requests start empty, so the attempts can be
    // counted directly. The handler refers to the row c, which outlives it within the loop body.
    LiveOrwick orwick([&](const HttpRequest&) { return reply(c.status, R"({"error":{"message":"no"}})"); });
    const rec::Recorder recorder;
    const ow::Asked asked = ow::ask(an_ask(), orwick.mode, recorder);
    EXPECT_EQ(asked.how, "failed") << c.status;
    EXPECT_EQ(asked.charge, std::optional<std::string>(c.charge)) << c.status;
    // A failed ask has no model from a response, so the requested one is kept.
    EXPECT_EQ(asked.model, "orwick-1.13.0");
    EXPECT_EQ(orwick.server.requests().size(), c.attempts) << c.status;
    const AskSteps steps = steps_of(recorder);
    ASSERT_EQ(steps.steps.size(), 3u);
    // A failed charge holds just these two members; the token counts are left out and not written
    // as null.
    EXPECT_EQ(steps.decision().extensions->at("orwick_usage").dump(),
              R"({"charge":")" + c.charge + R"(","basis":")" + c.basis + R"("})");
    EXPECT_EQ(steps.decision().call->outcome, atif::document::Outcome::Failed);
    EXPECT_FALSE(steps.decision().tokens);
    EXPECT_EQ(steps.decision().call->output, *asked.error);
    EXPECT_EQ(steps.end()["outcome"], "failed");
    EXPECT_EQ(steps.end()["cost"].dump(), c.cost) << c.status;
  }
}

TEST(OrwickAsk, AHeldReplyTimesOutAsUnknown) {
  HttpReply held;
  held.stall = true;
  // The server accepts the request and then holds its reply, so the client gives up after 200 ms,
  // the figure that returns in the error text.
  LiveOrwick orwick([held](const HttpRequest&) { return held; }, orwick::duration::Duration::from_millis(200));
  const rec::Recorder recorder;
  const ow::Asked asked = ow::ask(an_ask(), orwick.mode, recorder);
  EXPECT_EQ(asked.how, "failed");
  EXPECT_EQ(asked.error, std::optional<std::string>("the request timed out after 200ms"));
  EXPECT_EQ(asked.charge, std::optional<std::string>("unknown"));
  // A timeout says nothing about what happened at the other end: the request did arrive, so it may
  // be billed and the cost must stay unknown.
  EXPECT_EQ(recorder.steps()[1].extensions->at("orwick_usage")["basis"],
            "no response arrived: the door may have done billed work");
  EXPECT_EQ(invocation(recorder.steps()[2])["cost"].dump(), R"({"usd":null,"provenance":"unknown"})");
}

TEST(OrwickAsk, AQuestionSetTheClientRefusesIsNeverSent) {
  // The server would answer if asked, so the empty request list at the end shows that the refusal
  // took place in the client.
  LiveOrwick orwick([](const HttpRequest&) { return reply(200, answered_body("{}")); });
  const rec::Recorder recorder;
  ow::Ask empty = an_ask();
  empty.questions = q::Questions();
  const ow::Asked asked = ow::ask(std::move(empty), orwick.mode, recorder);
  // With the set refused there is no encoded state or question set to hash, so the key is the one
  // for two nulls. It is still 64 characters long, so readers of the record find a key of the
  // usual form, but such asks all share it.
  EXPECT_EQ(asked.key, ow::key(nullptr, nullptr));
  EXPECT_EQ(asked.key.size(), 64u);
  EXPECT_EQ(asked.how, "failed");
  EXPECT_EQ(asked.charge, std::optional<std::string>("zero"));
  // The client refused the set itself, so the charge is surely zero, unlike a failure after
  // sending.
  EXPECT_EQ(recorder.steps()[1].extensions->at("orwick_usage")["basis"], "refused by the SDK before it was sent");
  EXPECT_EQ(invocation(recorder.steps()[2])["cost"].dump(), R"({"usd":0.0,"provenance":"none"})");
  EXPECT_TRUE(orwick.server.requests().empty());
}

TEST(OrwickAsk, ADeadlineThatGrantsNothingSkipsWithALine) {
  LiveOrwick orwick([](const HttpRequest&) { return reply(200, answered_body("{}")); });
  auto clock = std::make_shared<platform::clock::ManualClock>();
  ow::Ask skipped = an_ask();
  // Ten seconds with ten held in reserve leave nothing for the ask. The clock is moved by hand and
  // stands still, so this does not depend on how fast the test runs.
  skipped.deadline = dl::Deadline::bounded(10s, 10s, clock);
  std::vector<std::string> lines;
  const rec::Recorder recorder;
  ow::Asked asked;
  {
    // The capture lasts as long as this block, so the lines are complete when they are checked
    // below. The result is declared outside because it is needed afterwards.
    auto capture = quorb_delegate::say::capture([&](std::string_view line) { lines.emplace_back(line); });
    asked = ow::ask(std::move(skipped), orwick.mode, recorder);
  }
  EXPECT_EQ(asked.how, "skipped");
  EXPECT_EQ(asked.charge, std::optional<std::string>("zero"));
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{"  orwick_recipe_class \xE2\x96\xB8 skipped: the episode deadline left no time"}));
  const AskSteps steps = steps_of(recorder);
  // A skipped ask leaves a decision step, unlike one that is off or misses its recording, so the
  // run shows a call that was meant to happen.
  ASSERT_EQ(steps.steps.size(), 3u);
  // There was no exchange to time, so the duration is absent and not 0 as in a replay.
  EXPECT_EQ(steps.decision().milliseconds, std::nullopt);
  EXPECT_EQ(steps.decision().call->output, "skipped: the episode deadline left no time");
  EXPECT_EQ(steps.decision().extensions->at("orwick_usage").dump(),
            R"({"charge":"zero","basis":"not sent: the episode deadline left no time"})");
  EXPECT_EQ(steps.end()["outcome"], "skipped");
  EXPECT_EQ(steps.end()["cost"].dump(), R"({"usd":0.0,"provenance":"none"})");
  EXPECT_TRUE(orwick.server.requests().empty());
}

TEST(OrwickAsk, TheRetryBudgetFollowsTheDeadline) {
  auto clock = std::make_shared<platform::clock::ManualClock>();
  EXPECT_EQ(ow::retry_budget(std::nullopt), 60s);
  EXPECT_EQ(ow::retry_budget(dl::Deadline::unbounded(clock)), 60s);
  // The budget is what the deadline leaves after its reserve, held between 1 and 60 seconds: 90 s
  // is cut to 60 s and 30 s stays as it is.
  EXPECT_EQ(ow::retry_budget(dl::Deadline::bounded(90s, 0s, clock)), 60s);
  EXPECT_EQ(ow::retry_budget(dl::Deadline::bounded(30s, 0s, clock)), 30s);
  EXPECT_EQ(ow::retry_budget(dl::Deadline::bounded(1400ms, 1s, clock)), 1s);
  EXPECT_EQ(ow::retry_budget(dl::Deadline::bounded(2500ms, 1s, clock)), 1500ms);
}

TEST(OrwickAsk, AsksStartedTogetherStartInOrderAndEndAsTheyFinish) {
  // The first ask's answer is held until the second ask's end record is in the
  // run record, so the two finish in the opposite order to their start.
  const rec::Recorder recorder;
  // The watcher thread sets the promise and the server's handler waits for it. The future is
  // shared so that the handler can be copied and more than one request may hold it.
  std::promise<void> second_done;
  auto released = second_done.get_future().share();
  LiveOrwick orwick([released](const HttpRequest& request) {
    const Json body = Json::parse(request.body);
    // Just the ask whose state has n equal to 1 waits. The wait is limited to 60 seconds, so the
    // reply is sent even if the signal never comes.
    if (body["state"]["n"] == 1) released.wait_for(60s);
    return reply(200, answered_body(R"({"input_tokens":10})"));
  });
  // The watcher wakes as each record is written. It also stops at the first ask's
  // end, which comes after its held answer if the second ask never ends, so a
  // failing run ends too.
  std::thread watcher([&] {
    (void)recorder.steps_once([](const std::vector<atif::document::Step>& steps) {
      return std::ranges::any_of(steps, [](const atif::document::Step& step) {
        // The test for the member must come first, because invocation() throws on decision steps,
        // which have none.
        return step.extensions->contains("invocation") && invocation(step)["event"] == "end" &&
               (invocation(step)["id"] == "inv-2" || invocation(step)["id"] == "inv-1");
      });
    });
    // Releases the held reply. By now the end record that the watcher waited for has been written,
    // which fixes the order of the last four steps.
    second_done.set_value();
  });
  std::vector<ow::Ask> asks;
  // The number n goes into the state, where the handler reads it back to know which ask it is
  // serving.
  for (int n = 1; n <= 3; ++n) asks.push_back(an_ask(fmt::format("batch-{}", n), Json{{"n", n}}));
  // The third ask has no time at all, so it is skipped without a request and finishes while the
  // other two are still waiting.
  asks[2].deadline = dl::Deadline::bounded(0s, 0s, std::make_shared<platform::clock::ManualClock>());
  std::vector<std::string> lines;
  std::vector<ow::Asked> results;
  {
    auto capture = quorb_delegate::say::capture([&](std::string_view line) { lines.emplace_back(line); });
    results = ow::ask_all(std::move(asks), orwick.mode, recorder);
  }
  // The thread uses the recorder and the promise, both local to this test, so it has to end before
  // they do.
  watcher.join();

  ASSERT_EQ(results.size(), 3u);
  // Results come back in the order of the asks and not in the order they finished.
  EXPECT_EQ(results[0].call_id, "batch-1");
  EXPECT_EQ(results[0].how, "live");
  EXPECT_EQ(results[1].how, "live");
  EXPECT_EQ(results[2].how, "skipped");
  EXPECT_EQ(lines.size(), 1u);  // the skip line reached the caller's capture
  std::vector<std::string> order;
  for (const auto& step : recorder.steps()) {
    if (step.extensions->contains("invocation")) {
      order.push_back(invocation(step)["event"].get<std::string>() + " " + invocation(step)["id"].get<std::string>());
    } else {
      // A decision step names its invocation by id alone, so the label is built from that and can
      // be compared with the start and end entries.
      order.push_back("decision " + step.extensions->at("invocation_id").get<std::string>());
    }
  }
  // All three starts come before any ask is carried out. Then inv-3 ends first because it sends
  // nothing, inv-2 next, and inv-1 last because its reply waited for the end of inv-2.
  EXPECT_EQ(order, (std::vector<std::string>{"start inv-1", "start inv-2", "start inv-3", "decision inv-3", "end inv-3",
                                             "decision inv-2", "end inv-2", "decision inv-1", "end inv-1"}));
}

TEST(OrwickCharges, WordsBasesAndCosts) {
  EXPECT_EQ(
      ow::charge_answered(orwick::answers::Usage{1'000'000, 2'000, std::nullopt}).dump(),
      R"({"charge":"priced","basis":"the response reported its input tokens","input_tokens":1000000,"output_tokens":2000})");
  // A reported count of 0 is still a count, so the charge is "priced". Only a missing count makes
  // it unknown.
  EXPECT_EQ(ow::charge_answered(orwick::answers::Usage{0, std::nullopt, 0.5})["charge"], "priced");
  EXPECT_EQ(ow::charge_skipped().dump(), R"({"charge":"zero","basis":"not sent: the episode deadline left no time"})");

  namespace oe = orwick::error;
  auto api = [](std::uint16_t status) {
    return oe::Error(oe::ApiError("POST http://door/v1/kelthorne", status, {}, std::nullopt));
  };
  // Each expected text is the charge and its basis joined by a bar. The rows sit at the edges of
  // the status ranges: 401 and 499 cost nothing, while 399 and 500 leave the charge unknown. An
  // answer that arrived but could not be read is unknown too, since the work behind it may have
  // been billed.
  const std::vector<std::pair<oe::Error, std::string>> failures = {
      {oe::Error::invalid("`retry.budget` must be a positive duration"),
       R"(zero|refused by the SDK before it was sent)"},
      {oe::Error(oe::Error::Question{"q", "no"}), R"(zero|refused by the SDK before it was sent)"},
      {api(401), "zero|refused with status 401: no answer was served"},
      {api(499), "zero|refused with status 499: no answer was served"},
      {api(399), "unknown|status 399: the door may have done billed work"},
      {api(500), "unknown|status 500: the door may have done billed work"},
      {api(599), "unknown|status 599: the door may have done billed work"},
      {oe::Error(oe::Error::Connection{"down", std::nullopt}),
       "unknown|no response arrived: the door may have done billed work"},
      {oe::Error(oe::Error::Timeout{orwick::duration::Duration::from_secs(1)}),
       "unknown|no response arrived: the door may have done billed work"},
      {oe::Error(oe::Error::Decode{"model", std::nullopt, std::nullopt, 200}),
       "unknown|answered, but the answer did not read: its usage is unknown"},
      {oe::Error(oe::Error::WrongKind{"q", "noul", "score"}),
       "unknown|answered, but the answer did not read: its usage is unknown"},
      {oe::Error(oe::Error::MissingAnswer{"q"}), "unknown|answered, but the answer did not read: its usage is unknown"},
  };
  for (const auto& [error, expected] : failures) {
    const Json charge = ow::charge_failed(error);
    // Two members and no more, so a failure carries no token counts that might be taken for real
    // ones.
    EXPECT_EQ(charge.size(), 2u);
    EXPECT_EQ(charge["charge"].get<std::string>() + "|" + charge["basis"].get<std::string>(), expected);
  }

  // One million input tokens cost 0.042 dollars, the rate behind the 0.0105 of the live test. With
  // 0 tokens the amount is 0 but the provenance stays "price_estimate".
  EXPECT_EQ(ow::cost_of("live", "priced", 1'000'000), (rec::Cost{0.042, "price_estimate"}));
  EXPECT_EQ(ow::cost_of("live", "priced", 0), (rec::Cost{0.0, "price_estimate"}));
  EXPECT_EQ(ow::cost_of("live", "unknown", std::nullopt), rec::Cost::unknown());
  // The five tokens do not count here: a replay costs 0 whatever its recording used.
  EXPECT_EQ(ow::cost_of("recorded", std::nullopt, 5), (rec::Cost{0.0, "recorded_replay"}));
  for (const char* how : {"off", "miss", "skipped"})
    EXPECT_EQ(ow::cost_of(how, std::nullopt, std::nullopt), rec::Cost::none());
  // For a failed ask the charge decides: "zero" gives no cost and "unknown" gives an unknown one.
  // The word "failed" alone is not enough to tell.
  EXPECT_EQ(ow::cost_of("failed", "zero", std::nullopt), rec::Cost::none());
  EXPECT_EQ(ow::cost_of("failed", "unknown", std::nullopt), rec::Cost::unknown());
}

}  // namespace orwick_ask_test
