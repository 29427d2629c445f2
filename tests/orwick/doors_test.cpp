/*
 * Checks how orwick::doors translates calls and answers for different doors, and how a Failover
 * walks its doors when one refuses, stalls or cannot be reached. The first tests call the pure
 * helpers with tables of input and expected result. The FailoverTest cases send whole calls
 * through carry, against scripted exchanges that record what they were asked or against loopback
 * HTTP servers. They share a fixture whose clock moves when a test advances it and whose log
 * capture gathers events over the whole test, so the order of carrying, advancing and clearing
 * matters within a test.
 */
#include "orwick/doors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "fake_exchange.h"
#include "platform/log.h"
#include "support/blocking_clock.h"
#include "support/closed_port.h"
#include "support/http_server.h"

namespace {

namespace od = orwick::doors;
namespace ex = orwick::exchange;
using Json = nlohmann::ordered_json;
using orwick::duration::Duration;
using orwick_test::ScriptedExchange;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;

// The model is already in its canonical form, so a canonical door sends these bytes unchanged,
// while a gateway door has to rewrite the model.
constexpr std::string_view kBody = R"({"model":"orwick-1.13.0","state":"s","questions":{"q":{"type":"noul"}}})";

// The attempt is 2 rather than 1, so tests can see that the number travels with the call, both in
// a carried call and in the x-attempt header.
ex::Call decision_call(Duration timeout = Duration::from_secs(30), std::optional<std::string> key = "idem-1") {
  return ex::Call{"POST", "/v1/kelthorne", std::string(kBody), std::move(key), timeout, 2};
}

// Shared ownership lets a test keep its own handle and read calls() after a door has taken the
// exchange. Several tests ask a one-step script more than once and count on the same outcome each
// time.
std::shared_ptr<ScriptedExchange> scripted(std::vector<orwick_test::Step> steps, std::string service = "carried") {
  return std::make_shared<ScriptedExchange>(std::move(steps), std::move(service), true);
}

// The second argument is the door's URL. Here it is plain text such as "about one", because the
// exchange carries the call and no address is dialled.
od::Door carried_door(std::string name, std::shared_ptr<ScriptedExchange> exchange) {
  return od::Door::make(name, "about " + name, od::Naming::Canonical, od::DoorKey::carried(std::move(exchange)));
}

// A loopback door that answers every request with one reply.
struct DoorServer {
  // The handler captures the reply by value, since it runs for requests that arrive long after the
  // constructor's parameter is gone.
  explicit DoorServer(HttpReply reply) : server([reply](const HttpRequest&) { return reply; }) {}
  HttpServer server;
};

HttpReply json_reply(int status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

std::string closed_port_url() { return test_support::closed_port_base(); }

// The wanted name depends on the door's naming. The alias "vantelby/orwick-1.13" becomes
// "orwick-1.13.0" for a canonical door, and both that name and "orwick-latest" become
// "vantelby/orwick-1.13" for OpenRouter. A name with another owner's prefix, "other/model", passes
// through. An empty name still gives a result: the bare prefix for OpenRouter, the fixed model for
// the gateway.
TEST(DoorNaming, NamesTheModelAsEachDoorKnowsIt) {
  struct Case {
    od::Naming naming;
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {od::Naming::Canonical, "vantelby/orwick-1.13", "orwick-1.13.0"},
      {od::Naming::Canonical, "orwick-1.13.0", "orwick-1.13.0"},
      {od::Naming::OpenRouter, "orwick-1.13.0", "vantelby/orwick-1.13"},
      {od::Naming::OpenRouter, "orwick-latest", "vantelby/orwick-1.13"},
      {od::Naming::OpenRouter, "vantelby/orwick-1.13", "vantelby/orwick-1.13"},
      {od::Naming::OpenRouter, "orwick-2", "vantelby/orwick-2"},
      {od::Naming::OpenRouter, "other/model", "other/model"},
      {od::Naming::OpenRouter, "", "vantelby/"},
      {od::Naming::Gateway, "orwick-1.13.0", "vantelby-ai/orwick"},
      {od::Naming::Gateway, "", "vantelby-ai/orwick"},
      {od::Naming::Gateway, "other/model", "other/model"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(od::model(c.naming, c.name), c.expected) << od::debug(c.naming) << " " << c.name;
  }
}

// The return value tells whether the answer was changed. A cost may be a number or a numeric
// string and is written as a floating-point number, so 2 becomes 2.0. Negative zero is accepted
// and keeps its sign.
TEST(DoorNormalize, CopiesAGatewayCostIntoUsageOnlyWhenItReads) {
  struct Case {
    std::string answer;
    bool changed;
    std::string expected;  // empty: unchanged
  };
  // The unchanged rows mark the limits: a cost already in usage wins, and a negative cost, a
  // leading space, "inf", an object, a null usage or an array at the top leaves the answer alone.
  const std::vector<Case> cases = {
      {R"({"a":1,"provider_metadata":{"gateway":{"cost":"0.25"}}})", true,
       R"({"a":1,"provider_metadata":{"gateway":{"cost":"0.25"}},"usage":{"cost":0.25}})"},
      {R"({"provider_metadata":{"gateway":{"cost":2}},"usage":{"input_tokens":3}})", true,
       R"({"provider_metadata":{"gateway":{"cost":2}},"usage":{"input_tokens":3,"cost":2.0}})"},
      {R"({"provider_metadata":{"gateway":{"cost":-0.0}}})", true,
       R"({"provider_metadata":{"gateway":{"cost":-0.0}},"usage":{"cost":-0.0}})"},
      {R"({"provider_metadata":{"gateway":{"cost":0.25}},"usage":{"input_tokens":3,"cost":1}})", false, ""},
      {R"({"provider_metadata":{"gateway":{"cost":-0.25}}})", false, ""},
      {R"({"provider_metadata":{"gateway":{"cost":" 0.25"}}})", false, ""},
      {R"({"provider_metadata":{"gateway":{"cost":"inf"}}})", false, ""},
      {R"({"provider_metadata":{"gateway":{"cost":{"usd":1}}}})", false, ""},
      {R"({"provider_metadata":{"gateway":{"cost":0.25}},"usage":null})", false, ""},
      {R"([{"provider_metadata":{"gateway":{"cost":0.25}}}])", false, ""},
      {R"({"usage":{}})", false, ""},
  };
  for (const Case& c : cases) {
    // The ordered JSON type keeps keys in the order they were read or added, so the dumped text
    // can be compared exactly, with usage expected last when it is new.
    Json answer = Json::parse(c.answer);
    EXPECT_EQ(od::normalize_answer(answer), c.changed) << c.answer;
    // An unchanged answer is compared with a fresh parse and dump of the input, so spacing in the
    // table's text would not matter.
    EXPECT_EQ(answer.dump(), c.expected.empty() ? Json::parse(c.answer).dump() : c.expected) << c.answer;
  }
}

TEST(DoorText, HidesKeysAndUrls) {
  // This door holds its own key, which the debug text must show as ***. A carried door has no key
  // to hide and says "carried" instead.
  const od::Door own = od::Door::make("https://door", "https://door/x", od::Naming::Gateway,
                                      od::DoorKey::own("sk-secret"));
  EXPECT_EQ(own.debug(), R"(Door { door: "https://door", url: "https://door/x", naming: Gateway, key: *** })");
  const od::Door carried = carried_door("d", scripted({orwick_test::reply_step(200, "{}")}));
  EXPECT_NE(carried.debug().find("key: carried"), std::string::npos);

  od::Failover failover(own, {carried});
  EXPECT_EQ(failover.debug().find("sk-secret"), std::string::npos);
  // The service name joins the door names in walking order with an arrow, and uses the name rather
  // than the URL.
  EXPECT_EQ(failover.service(), "doors https://door \u2192 d");
  EXPECT_FALSE(failover.relays());

  // The URL stands twice in the message to show that each occurrence is replaced by "the door". A
  // URL that does not occur leaves the message as it was.
  const platform::http::Error error{platform::http::ErrorKind::Transfer, "at https://x/y and https://x/y again",
                                    nullptr};
  EXPECT_EQ(od::without_url(error, "https://x/y"), "the transfer failed: at the door and the door again");
  EXPECT_EQ(od::without_url(error, "https://z"), error.message());
}

// A true result means the next door may be asked; false means the refusal concerns the call itself
// and is final. The status and the JSON body decide together.
TEST(DoorRefusals, DecideWhetherTheCallMovesOn) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool moves_on;
  };
  // For 402, 404, 408, 413, 429 and 503 these rows move on whatever the body. A 401 or 403 moves
  // on without a code or with a listed one, but 401 with "invalid_api_key" stays. A 400 needs a
  // known code or message text, matched without regard to case and with either dash in "2-26". The
  // message may sit in error.message, in error as a string, or at the top level. An empty code
  // still hides error_type: 403 with "" and "nope" moves on.
  const std::vector<Case> cases = {
      {402, R"({"error":{"code":"bad_key"}})", true},
      {404, "null", true},
      {408, "null", true},
      {413, "null", true},
      {429, "null", true},
      {503, R"({"error":{"code":"anything"}})", true},
      {401, "null", true},
      {401, R"({"error":{"code":"invalid_api_key"}})", false},
      {401, R"({"error":{"code":"rate_limited"}})", true},
      {403, R"({"error_type":"quota_exhausted"})", true},
      {403, R"({"error":{"code":""},"error_type":"nope"})", true},
      {400, R"({"error":{"code":""},"error_type":"unsupported"})", false},
      {403, R"({"error":{"code":""}})", true},
      {400, "null", false},
      {400, R"({"error":{"code":"invalid_question"}})", false},
      {400, R"({"error":{"code":"context_length_exceeded"}})", true},
      {422, R"({"error":{"code":"context_length_exceeded"}})", false},
      {400, R"({"error":{"code":"Busy"}})", false},
      {400, R"({"error":{"message":"Input is too large to process."}})", true},
      {400, R"({"error":"The request exceeds the available context window"})", true},
      {400, R"({"error":{"detail":"x"},"message":"Criteria must contain 2\u201326 candidates"})", true},
      {400, R"({"message":"criteria must contain 2-26 candidates"})", true},
      {400, R"({"error":{"code":"bad","message":"MUST NOT EXCEED 64 KiB"}})", true},
      {400, R"({"error":{"message":"too long"}})", false},
  };
  for (const Case& c : cases) {
    // The body "null" parses to a JSON null, so those rows test the status with no code or message
    // to read.
    EXPECT_EQ(od::fails_over_reply(c.status, Json::parse(c.body)), c.moves_on) << c.status << " " << c.body;
  }
}

class FailoverTest : public ::testing::Test {
 protected:
  // Hands every Failover the fixture's clock before its first call, so that benches and deadlines
  // follow the test. Tests that need a primary time-out set it on the returned object.
  od::Failover make(od::Door primary, std::vector<od::Door> fallbacks) {
    od::Failover failover(std::move(primary), std::move(fallbacks));
    failover.set_clock(clock);
    return failover;
  }

  // Stands still until a test advances it, which makes the remaining time and the end of a bench
  // exact numbers.
  test_support::BlockingClock clock;
  // Collects events from the start of the test. A count therefore covers every carry so far,
  // unless the test calls clear() in between.
  platform::log::Capture capture{"orwick"};
};

TEST_F(FailoverTest, WalksTheDoorsAndTellsWhatEndedTheWalk) {
  using orwick_test::failure_step;
  using orwick_test::reply_step;
  const std::string r503 = R"({"error":{"code":"overloaded"}})";
  const std::string r400 = R"({"error":{"code":"invalid_question"}})";
  struct Case {
    std::string name;
    std::vector<orwick_test::Step> first, second;
    std::uint16_t status;  // 0: a failure
    std::string body;
    bool second_asked;
  };
  // The outcome comes from the last door whose result lets the walk go on. With 503 and then a
  // final 400, the caller gets the 503, because a fallback's own final refusal does not replace
  // it. Two failures give the second one, "two", and a time-out followed by 429 gives the 429.
  const std::vector<Case> cases = {
      {"first answers", {reply_step(200, "{}")}, {reply_step(200, "[]")}, 200, R"({})", false},
      {"first refuses for good", {reply_step(400, r400)}, {reply_step(200, "{}")}, 400, r400, false},
      {"the second's own refusal is dropped", {reply_step(503, r503)}, {reply_step(400, r400)}, 503, r503, true},
      {"both unreachable",
       {failure_step(ex::Failure::unreachable("one"))},
       {failure_step(ex::Failure::unreachable("two"))},
       0,
       "two",
       true},
      {"a failure then a refusal", {failure_step(ex::Failure::timed_out())}, {reply_step(429, "{}")}, 429, "{}", true},
      {"a 401 with an unlisted code stays",
       {reply_step(401, R"({"error":{"code":"invalid_api_key"}})")},
       {reply_step(200, "{}")},
       401,
       R"({"error":{"code":"invalid_api_key"}})",
       false},
  };
  for (const Case& c : cases) {
    // New exchanges for each case start their call lists at zero, which the check of second_asked
    // relies on.
    auto first = scripted(c.first, "first service");
    auto second = scripted(c.second, "second service");
    const od::Failover failover = make(carried_door("one", first), {carried_door("two", second)});
    auto outcome = failover.carry(decision_call(), {});
    if (c.status == 0) {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      // The failure's form is a variant, and get_if gives null for another alternative such as a
      // time-out, so the pointer is checked before the reason is read.
      const auto* unreachable = std::get_if<ex::Failure::Unreachable>(&outcome.error().form);
      ASSERT_NE(unreachable, nullptr) << c.name;
      EXPECT_EQ(unreachable->reason, c.body) << c.name;
    } else {
      ASSERT_TRUE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome->status, c.status) << c.name;
      if (c.status != 200) EXPECT_EQ(outcome->body, c.body) << c.name;
    }
    EXPECT_EQ(second->calls().size(), c.second_asked ? 1u : 0u) << c.name;
  }
}

TEST_F(FailoverTest, ACarriedDoorGetsTheCallAsItCameAndMarksItsAnswer) {
  // The empty object carries no code, which is why the refusal is logged below with "-" as its
  // code.
  auto first = scripted({orwick_test::reply_step(503, "{}")});
  auto second = scripted({orwick_test::reply_step(200, R"({"answers":{},"service":{"route":"r"}})")},
                         "Velquarine decision API at https://d");
  const od::Failover failover = make(carried_door("one", first), {carried_door("two", second)});
  auto outcome = failover.carry(decision_call(), {});
  ASSERT_TRUE(outcome.has_value());
  // The fallback's answer is marked by adding the exchange's service name to the existing
  // "service" object; the "route" that was already there stays.
  EXPECT_EQ(outcome->body,
            R"({"answers":{},"service":{"route":"r","exchange":"Velquarine decision API at https://d"}})");
  ASSERT_EQ(second->calls().size(), 1u);
  const ex::Call sent = second->calls()[0];
  // A carried door gets body, key, attempt and path as they came, without renaming the model,
  // because the exchange behind it takes the original call.
  EXPECT_EQ(sent.body, std::string(kBody));
  EXPECT_EQ(sent.idempotency_key, "idem-1");
  EXPECT_EQ(sent.attempt, 2u);
  EXPECT_EQ(sent.path, "/v1/kelthorne");

  // The primary that is not translated passes its answer on untouched.
  auto plain = scripted({orwick_test::reply_step(200, R"({"answers":{} })")});
  const od::Failover untouched = make(carried_door("one", plain), {carried_door("two", second)});
  EXPECT_EQ(untouched.carry(decision_call(), {})->body, R"({"answers":{} })");

  // The capture spans both failovers above, yet one event is expected: in the second one the
  // primary answered, and no fallback was involved.
  const auto answered = capture.with_message("a fallback door answered");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].text("first"), "one");
  EXPECT_EQ(answered[0].text("why"), "HTTP 503");
  EXPECT_EQ(answered[0].text("door"), "two");
  EXPECT_EQ(answered[0].field_names(), (std::vector<std::string_view>{"first", "why", "door", "elapsed_ms"}));
  const auto refused = capture.with_message("a door refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].text("code"), "-");
  EXPECT_EQ(refused[0].number("status"), 503u);
}

TEST_F(FailoverTest, AZeroTimeOutAsksNoDoor) {
  auto first = scripted({orwick_test::reply_step(200, "{}")});
  // Both doors share one exchange, so a single empty call list proves that neither was asked.
  const od::Failover failover = make(carried_door("one", first), {carried_door("two", first)});
  auto outcome = failover.carry(decision_call(Duration()), {});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<ex::Failure::TimedOut>(outcome.error().form));
  EXPECT_TRUE(first->calls().empty());
}

TEST_F(FailoverTest, BenchesADoorRefusedForItsKeyUntilTheBenchEnds) {
  // A 401 without a code both moves the walk on and puts the door on the bench, here for 300
  // seconds. The 503 from the second door moves on as well but does not bench it, so that door is
  // asked on each carry.
  auto first = scripted({orwick_test::reply_step(401, "{}")});
  auto second = scripted({orwick_test::reply_step(503, R"({"n":2})")});
  const od::Failover failover = make(carried_door("one", first), {carried_door("two", second)});

  auto outcome = failover.carry(decision_call(), {});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 503);
  EXPECT_EQ(first->calls().size(), 1u);
  const auto benched = capture.with_message("a door refused for its key or account; skipping it until the bench ends");
  ASSERT_EQ(benched.size(), 1u);
  EXPECT_EQ(benched[0].level, platform::log::Level::Warn);
  EXPECT_EQ(benched[0].number("bench_s"), 300u);

  // Within the bench the stored refusal is judged instead of asking the door.
  clock.advance(std::chrono::seconds(299));
  // At 299 of 300 seconds the refusal is still stored.
  ASSERT_TRUE(failover.benched_refusal("one").has_value());
  // Drops the events of the first carry, so that the count below covers the second carry alone.
  capture.clear();
  outcome = failover.carry(decision_call(), {});
  EXPECT_EQ(first->calls().size(), 1u);
  EXPECT_EQ(second->calls().size(), 2u);
  EXPECT_TRUE(capture.with_message("a door refused").size() == 1u);  // only the second door's

  // Every door benched: nothing is sent, the last door's stored refusal comes back.
  auto third = scripted({orwick_test::reply_step(402, R"({"last":true})")});
  // Both doors use the same exchange, so two calls mean each was asked once. The 402 benches both,
  // and the next carry must leave the count at two.
  const od::Failover all = make(carried_door("a", third), {carried_door("b", third)});
  (void)all.carry(decision_call(), {});
  EXPECT_EQ(third->calls().size(), 2u);
  outcome = all.carry(decision_call(), {});
  EXPECT_EQ(third->calls().size(), 2u);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 402);

  // After the bench the door is asked again.
  clock.advance(std::chrono::seconds(1));
  // The clock now stands at exactly 300 seconds, and the bench has already ended at that moment,
  // not one tick later.
  EXPECT_FALSE(failover.benched_refusal("one").has_value());
  (void)failover.carry(decision_call(), {});
  EXPECT_EQ(first->calls().size(), 2u);
}

TEST_F(FailoverTest, APrimaryTimeOutBoundsTheFirstDoorAskedWhenMoreFollow) {
  // Reports a time-out at once without moving the clock, so the whole 30 seconds are still left
  // for the next door.
  auto slow = scripted({[](const ex::Call&) -> std::expected<ex::Reply, ex::Failure> {
    return std::unexpected(ex::Failure::timed_out());
  }});
  auto second = scripted({orwick_test::reply_step(200, "{}")});
  od::Failover failover = make(carried_door("one", slow), {carried_door("two", second)});
  failover.primary_timeout = Duration::from_secs(10);
  (void)failover.carry(decision_call(Duration::from_secs(30)), {});
  ASSERT_EQ(slow->calls().size(), 1u);
  EXPECT_EQ(slow->calls()[0].timeout, Duration::from_secs(10));
  EXPECT_EQ(second->calls()[0].timeout, Duration::from_secs(30));  // the clock did not move

  // A benched primary does not count: the first door asked gets the bound.
  auto refuses = scripted({orwick_test::reply_step(402, "{}")});
  auto third = scripted({orwick_test::reply_step(200, "{}")});
  // In the first carry "a" answers 402 and is benched, so "b" is asked second. In the second carry
  // "b" is the first door asked and gets the 10-second bound. Together with the earlier failover
  // that makes three calls to the slow exchange, and index 2 is the one that counts.
  od::Failover benched = make(carried_door("a", refuses), {carried_door("b", slow), carried_door("c", third)});
  benched.primary_timeout = Duration::from_secs(10);
  (void)benched.carry(decision_call(), {});
  (void)benched.carry(decision_call(), {});
  ASSERT_EQ(slow->calls().size(), 3u);
  EXPECT_EQ(slow->calls()[2].timeout, Duration::from_secs(10));
}

// A door that never answers: the failover's deadline, on the test clock, ends it.
TEST_F(FailoverTest, ADoorThatDoesNotAnswerInTimeTimesOutAndTheNextGetsTheRest) {
  HttpReply stall;
  stall.stall = true;
  DoorServer primary(stall);
  auto second = scripted({orwick_test::reply_step(200, "{}")});
  od::Failover failover = make(
      od::Door::make(primary.server.base(), primary.server.base(), od::Naming::Canonical, od::DoorKey::own("k")),
      {carried_door("two", second)});
  failover.primary_timeout = Duration::from_secs(10);
  // Read before carry starts, because the mover thread has to wait for a deadline at exactly this
  // moment plus 10 seconds.
  const auto start = clock.now();
  // carry blocks this thread and the test clock does not run by itself, so a second thread moves
  // it. It waits until the deadline is set; advancing sooner could make carry start from the later
  // time and set its deadline at 20 seconds instead of 10.
  std::thread mover([&] {
    if (clock.await_deadline(start + std::chrono::seconds(10))) clock.advance(std::chrono::seconds(10));
  });
  auto outcome = failover.carry(decision_call(Duration::from_secs(30)), {});
  // Joined before any assertion, since a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the program.
  mover.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(second->calls().size(), 1u);
  // The primary used up its 10 seconds of the 30, which leaves 20 for the fallback.
  EXPECT_EQ(second->calls()[0].timeout, Duration::from_secs(20));
  const auto missed = capture.with_message("a door did not answer");
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(missed[0].text("why"), "timeout");

  // A translated primary alone: its time-out is the whole remaining time.
  od::Failover alone = make(
      od::Door::make(primary.server.base(), primary.server.base() + "/gw", od::Naming::Gateway, od::DoorKey::own("k")),
      {});
  // Has no effect here: no door follows, so the bound for a first door is not applied and the
  // deadline is the full 30 seconds that the mover below waits for.
  alone.primary_timeout = Duration::from_secs(10);
  // Read anew because the first part of the test has already moved the clock by 10 seconds.
  const auto again = clock.now();
  std::thread mover2([&] {
    if (clock.await_deadline(again + std::chrono::seconds(30))) clock.advance(std::chrono::seconds(30));
  });
  outcome = alone.carry(decision_call(Duration::from_secs(30)), {});
  mover2.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<ex::Failure::TimedOut>(outcome.error().form));
}

TEST_F(FailoverTest, SendsEachOwnKeyDoorItsDialect) {
  // The 503 makes the walk move on, so one carry shows the requests of both doors.
  DoorServer primary(json_reply(503, R"({"error":{"code":"overloaded"}})"));
  DoorServer gateway(json_reply(200, R"({"answers":{},"provider_metadata":{"gateway":{"cost":"0.5"}}})"));
  // The slashes at the end must be dropped before the path is joined, so that the server sees
  // "/v1/kelthorne" without extra slashes.
  const od::Door primary_door = od::Door::make(primary.server.base(), primary.server.base() + "//",
                                               od::Naming::Canonical, od::DoorKey::own("sk-1"));
  // The URL of this fallback already holds its whole path, and the server is expected to see just
  // that path with nothing appended.
  const od::Door gateway_door = od::Door::fallback(
      od::Fallback{"the gateway", gateway.server.base(), gateway.server.base() + "/vantelby/v1/kelthorne", "GW_KEY",
                   od::Naming::Gateway},
      od::DoorKey::own("gw-2"));
  const od::Failover failover = make(primary_door, {gateway_door});
  auto outcome = failover.carry(decision_call(), {});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 200);
  // Doubled braces are literal braces to fmt, and the one "{}" takes the door's name. The
  // gateway's cost "0.5" is copied into usage as a number, and service.door names the door that
  // answered.
  EXPECT_EQ(outcome->body, fmt::format(R"({{"answers":{{}},"provider_metadata":{{"gateway":{{"cost":"0.5"}}}},)"
                                       R"("usage":{{"cost":0.5}},"service":{{"door":"{}"}}}})",
                                       gateway.server.base()));

  const auto first = primary.server.requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].path, "/v1/kelthorne");
  EXPECT_EQ(first[0].body, kBody);
  EXPECT_EQ(first[0].header("authorization"), "Bearer sk-1");
  const auto second = gateway.server.requests();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].path, "/vantelby/v1/kelthorne");
  // The gateway body is parsed because its model was rewritten, while the canonical primary above
  // received the exact original bytes.
  EXPECT_EQ(Json::parse(second[0].body)["model"], "vantelby-ai/orwick");
  EXPECT_EQ(second[0].header("authorization"), "Bearer gw-2");
  EXPECT_EQ(second[0].header("x-attempt"), "2");
  EXPECT_EQ(second[0].header("idempotency-key"), "idem-1");

  // The headers go out in their order, after the credential.
  test_support::RawHttpServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  const od::Failover direct = make(od::Door::make(raw.base(), raw.base(), od::Naming::Canonical, od::DoorKey::own("k")),
                                   {});
  ASSERT_TRUE(direct.carry(decision_call(), {}).has_value());
  ASSERT_EQ(raw.requests().size(), 1u);
  const std::string head = raw.requests()[0].head;
  // Gives the position of a header in the head, so a smaller number means it was sent earlier.
  const auto at = [&](std::string_view name) { return head.find(std::string(name)); };
  EXPECT_LT(at("authorization: Bearer k"), at("accept: application/json"));
  EXPECT_LT(at("accept: application/json"), at("x-attempt: 2"));
  EXPECT_LT(at("x-attempt: 2"), at("idempotency-key: idem-1"));
  EXPECT_LT(at("idempotency-key: idem-1"), at("content-type: application/json"));
}

TEST_F(FailoverTest, AskingTheOnePrimaryPassesAnyOtherCallThrough) {
  DoorServer primary(json_reply(500, R"({"x":1})"));
  DoorServer fallback(json_reply(200, "{}"));
  // A fallback is configured on purpose: the GET is not a decision call, so it goes to the primary
  // alone, and even its 500 comes back unchanged, with no second door asked and nothing logged.
  const od::Failover failover = make(
      od::Door::make(primary.server.base(), primary.server.base() + "/", od::Naming::Canonical, od::DoorKey::own("k")),
      {od::Door::make(fallback.server.base(), fallback.server.base(), od::Naming::Gateway, od::DoorKey::own("k"))});
  ex::Call call{"GET", "/v1/models", std::nullopt, std::nullopt, Duration::from_secs(5), 1};
  auto outcome = failover.carry(call, {});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 500);
  EXPECT_EQ(outcome->body, R"({"x":1})");
  ASSERT_EQ(primary.server.requests().size(), 1u);
  EXPECT_EQ(primary.server.requests()[0].path, "/v1/models");
  EXPECT_TRUE(fallback.server.requests().empty());
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(FailoverTest, SendFailuresAreUnreachableTextsWithoutSecrets) {
  const std::string closed = closed_port_url();
  HttpReply cut;
  cut.content_type = "application/octet-stream";
  cut.chunks = {"{\"partial\":"};
  // The server breaks off after the first piece of the body, so the door has answered but the
  // answer stays incomplete.
  cut.cut = true;
  DoorServer cutting(cut);
  HttpReply huge;
  // One byte more than 16 MiB, 16777217 bytes, which has to be turned down as too large.
  huge.body = std::string(16 * 1024 * 1024 + 1, ' ');
  huge.content_type = "application/octet-stream";
  DoorServer flooding(huge);

  // Only the door that nobody took says that nothing of the call was sent.
  struct Case {
    std::string url;
    std::string method;
    std::string expected_start;
    bool never_connected = false;
  };
  // The message tells how far the call got: "the call to" when no connection was made, "the answer
  // from" when the door was reached. "BAD METHOD" contains a space, which an HTTP method may not,
  // and is reported as such rather than as a failed connection.
  const std::vector<Case> cases = {
      {closed, "POST", "the call to " + closed + "/v1/kelthorne failed: could not connect", true},
      {cutting.server.base(), "POST", "the answer from " + cutting.server.base() + "/v1/kelthorne did not arrive: "},
      {flooding.server.base(), "POST",
       "the answer from " + flooding.server.base() + "/v1/kelthorne did not arrive: the response body is too large"},
      {closed, "BAD METHOD", "BAD METHOD is not an HTTP method"},
  };
  for (const Case& c : cases) {
    const od::Failover failover = make(
        od::Door::make(c.url, c.url, od::Naming::Canonical, od::DoorKey::own("sk-hidden")), {});
    ex::Call call = decision_call();
    call.method = c.method;
    auto outcome = failover.carry(call, {});
    ASSERT_FALSE(outcome.has_value()) << c.url;
    const auto* unreachable = std::get_if<ex::Failure::Unreachable>(&outcome.error().form);
    ASSERT_NE(unreachable, nullptr) << c.url;
    // Just the start is compared, because the rest of the text may carry details from the network
    // layer.
    EXPECT_TRUE(unreachable->reason.starts_with(c.expected_start)) << unreachable->reason;
    EXPECT_EQ(unreachable->reason.find("sk-hidden"), std::string::npos);
    EXPECT_EQ(unreachable->never_connected, c.never_connected) << c.url;
  }
  // A walk whose first door answered (and failed over) and whose last never
  // connected may have been billed by the first.
  const od::Failover walked = make(
      od::Door::make(cutting.server.base(), cutting.server.base(), od::Naming::Canonical, od::DoorKey::own("k")),
      {od::Door::make(closed, closed, od::Naming::Canonical, od::DoorKey::own("k"))});
  auto outcome = walked.carry(decision_call(), {});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_FALSE(outcome.error().never_connected());
}

TEST_F(FailoverTest, KeepsOnlyHeaderValuesOfVisibleText) {
  // Written as raw bytes so that the tab and the two bytes above ASCII reach the client as they
  // are.
  test_support::RawHttpServer raw(
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Plain: a b\r\nX-Tabbed: a\tb\r\nX-High: caf\xc3\xa9\r\n"
      "Connection: close\r\n\r\n{}");
  const od::Failover failover = make(
      od::Door::make(raw.base(), raw.base(), od::Naming::Canonical, od::DoorKey::own("k")), {});
  auto outcome = failover.carry(decision_call(), {});
  ASSERT_TRUE(outcome.has_value());
  std::vector<std::string> names;
  for (const auto& [name, value] : outcome->headers) names.push_back(name);
  // Names are looked up in lower case although the server sent "X-Plain". A tab inside a value is
  // accepted; a value with non-ASCII bytes loses its header, but the reply itself still succeeds.
  EXPECT_NE(std::find(names.begin(), names.end(), "x-plain"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "x-tabbed"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "x-high"), names.end());
}

TEST(DoorsExchange, SharesTheFailover) {
  auto inner = scripted({orwick_test::reply_step(200, "{}")});
  // The failover is moved behind the general Exchange interface, so callers can use a walk over
  // doors like any other exchange. With a single door the service name has no arrow.
  const std::shared_ptr<const ex::Exchange> shared = od::exchange(od::Failover(carried_door("one", inner), {}));
  EXPECT_EQ(shared->service(), "doors one");
  EXPECT_FALSE(shared->relays());
  EXPECT_TRUE(shared->exchange(decision_call(), {}).has_value());
}

}  // namespace
