/*
 * Checks the HTTP exchange with the decision API, the helpers for refusals and unavailable
 * services, the comparison of two answers, and the wrapper that mirrors some calls to a second
 * service. The network tests run against local servers that record what reaches them, so they can
 * check both the outcome handed back and the request as sent. maker and a_call supply an exchange
 * and a call, and FixedExchange plays the primary so that just the wrapper's own behaviour varies.
 * Mirrored calls can outlive the exchange that started them, so the counting tests drain the
 * wrapper before they look at the server's record or the captured log.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orwick/error.h"
#include "orwick_hosted/shadow.h"
#include "orwick_hosted/velquarine.h"
#include "platform/log.h"
#include "support/blocking_clock.h"
#include "support/closed_port.h"
#include "support/http_server.h"

namespace {

namespace oh = orwick_hosted;
namespace ex = orwick::exchange;
using Json = nlohmann::ordered_json;
using orwick::duration::Duration;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::RawHttpServer;

// The defaults form a call the shadow wrapper counts as a decision call. Body and key are optional
// so a test can leave either out. The 30 s timeout is the one the stalled-body test has to pass on
// its clock.
ex::Call a_call(std::string method = "POST", std::optional<std::string> body = R"({"model":"m"})",
                std::optional<std::string> key = "idem", std::uint32_t attempt = 1) {
  return ex::Call{std::move(method), "/v1/kelthorne",         std::move(body),
                  std::move(key),    Duration::from_secs(30), attempt};
}

// Returns a non-const exchange because tests set its order, shadow flag and clock before the first
// call, and a shared one because Shadowed keeps its exchanges by shared pointer.
std::shared_ptr<oh::VelquarineExchange> maker(std::string url) {
  auto made = oh::VelquarineExchange::make(url);
  EXPECT_TRUE(made.has_value());
  return std::make_shared<oh::VelquarineExchange>(std::move(*made));
}

// Flattens an outcome to one string, so an outcome of the wrong kind shows up as a readable
// mismatch: "a reply" for success, "a time-out" for a failure of another form, and otherwise the
// reason itself.
std::string unreachable_text(const std::expected<ex::Reply, ex::Failure>& outcome) {
  if (outcome) return "a reply";
  const auto* u = std::get_if<ex::Failure::Unreachable>(&outcome.error().form);
  return u == nullptr ? "a time-out" : u->reason;
}

TEST(VelquarineExchange, SendsTheCallAsTheApiReadsIt) {
  HttpServer server([](const HttpRequest&) {
    HttpReply reply;
    // An error status is still a reply: the 500 and its body must come back unchanged, because
    // failures stand for transport trouble.
    reply.status = 500;
    reply.body = R"({"error":{"code":"internal"}})";
    return reply;
  });
  // The two extra slashes must vanish from the service name, the debug text and the request path.
  // Joined as they stand, the path would arrive as ///v1/kelthorne.
  auto api = maker(server.base() + "//");
  EXPECT_EQ(api->service(), "Velquarine decision API at " + server.base());
  EXPECT_TRUE(api->relays());
  EXPECT_EQ(api->debug(), "VelquarineExchange { url: \"" + server.base() + "\", .. }");

  // DELETE arrives as POST, while the GET sent next stays GET. A missing body arrives empty, a
  // missing key sends no idempotency-key header, and attempt 0 goes out as 0 instead of being
  // raised.
  auto outcome = api->exchange(a_call("DELETE", std::nullopt, std::nullopt, 0), {});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 500);
  EXPECT_EQ(outcome->body, R"({"error":{"code":"internal"}})");
  (void)api->exchange(a_call("GET"), {});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/kelthorne");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-attempt"), "0");
  EXPECT_FALSE(requests[0].header("idempotency-key").has_value());
  // The order was left at its default, so the header has to be absent, not present with an empty
  // value.
  EXPECT_FALSE(requests[0].header("x-decision-order").has_value());
  EXPECT_EQ(requests[1].method, "GET");
}

TEST(VelquarineExchange, WritesItsHeadersInOrderAndKeepsOnlyTextValues) {
  // The reply is spelled out byte by byte so that one header value can hold a tab and another the
  // non-ASCII bytes c3 a9. The tabbed header must come through; the other must be dropped without
  // failing the reply.
  RawHttpServer raw(
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Tabbed: a\tb\r\nX-High: caf\xc3\xa9\r\nX-Request-ID: r1\r\n"
      "Connection: close\r\n\r\n{}");
  struct Case {
    oh::VelquarineExchange::Order order;
    bool shadow;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {oh::VelquarineExchange::Order::sorvane,
       true,
       {"content-type: application/json", "x-attempt: 3", "x-decision-order: sorvane", "x-decision-shadow: 1",
        "idempotency-key: idem"}},
      {oh::VelquarineExchange::Order::hosted,
       false,
       {"content-type: application/json", "x-attempt: 3", "x-decision-order: hosted", "idempotency-key: idem"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto api = maker(raw.base());
    api->order = cases[i].order;
    api->shadow = cases[i].shadow;
    auto outcome = api->exchange(a_call("POST", R"({"model":"m"})", "idem", 3), {});
    ASSERT_TRUE(outcome.has_value());
    std::vector<std::string> names;
    // The server writes X-Tabbed and X-Request-ID, yet the searches below use lower case, so the
    // exchange has to hand names back lowered.
    for (const auto& [name, value] : outcome->headers) names.push_back(name);
    EXPECT_NE(std::find(names.begin(), names.end(), "x-tabbed"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "x-request-id"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "x-high"), names.end());

    // One server serves both cases, so the case index is also the request index. This holds as
    // long as each exchange sends exactly one request.
    const std::string head = raw.requests().at(i).head;
    // Holds where the previous line was found, so each expected line must start later than the one
    // before it. Starting from 0 also demands that the first header is not at the very beginning
    // of the head.
    std::size_t last = 0;
    for (const std::string& line : cases[i].lines) {
      const std::size_t at = head.find(line);
      ASSERT_NE(at, std::string::npos) << line << "\n" << head;
      EXPECT_GT(at, last) << line;
      last = at;
    }
    // The ordered search would not notice an extra line, so the absence of the shadow header needs
    // its own check.
    if (!cases[i].shadow) EXPECT_EQ(head.find("x-decision-shadow"), std::string::npos);
  }
}

TEST(VelquarineExchange, TurnsTransportTroubleIntoFailures) {
  const std::string closed = test_support::closed_port_base();
  auto refused = maker(closed)->exchange(a_call(), {});
  EXPECT_TRUE(unreachable_text(refused).starts_with("Decisions are unreachable: the Velquarine decision API at " +
                                                    closed + " could not be reached: could not connect"))
      << unreachable_text(refused);
  ASSERT_FALSE(refused.has_value());
  // never_connected() separates this case from the flooded one below: here no connection came
  // about, there the server had already taken the call.
  EXPECT_TRUE(refused.error().never_connected());

  HttpReply huge;
  // One byte past 16 MiB, 16777217 in all. The exchange must give up on such a body and report a
  // failure instead of handing back a shortened reply.
  huge.body = std::string(16 * 1024 * 1024 + 1, ' ');
  huge.content_type = "application/octet-stream";
  HttpServer flooding([huge](const HttpRequest&) { return huge; });
  const auto flooded = maker(flooding.base())->exchange(a_call(), {});
  EXPECT_EQ(unreachable_text(flooded),
            "Decisions are unreachable: the Velquarine decision API at " + flooding.base() + " stopped answering");
  ASSERT_FALSE(flooded.has_value());
  EXPECT_FALSE(flooded.error().never_connected());

  // A body that stops coming: the call's deadline on the test clock ends it.
  HttpReply stuck;
  stuck.content_type = "application/octet-stream";
  stuck.chunks = {"{", "}"};
  // The first chunk arrives and the second is an hour away, so the exchange is stuck inside the
  // body and just the call's deadline can end the wait.
  stuck.chunk_delay = std::chrono::hours(1);
  HttpServer stalling([stuck](const HttpRequest&) { return stuck; });
  test_support::BlockingClock clock;
  auto api = maker(stalling.base());
  api->set_clock(clock);
  // Matches the timeout in a_call. The clock stands still until it is advanced, so the deadline
  // the exchange works out for itself lands on this same instant.
  const auto deadline = clock.now() + std::chrono::seconds(30);
  // The exchange blocks the test's thread, so another one has to move the clock. It first waits
  // until this deadline is being waited on: advancing sooner could let the exchange start from the
  // later time and set its deadline 30 s further on.
  std::thread mover([&] {
    if (clock.await_deadline(deadline)) clock.advance(std::chrono::seconds(30));
  });
  auto outcome = api->exchange(a_call(), {});
  mover.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<ex::Failure::TimedOut>(outcome.error().form));
}

TEST(RefusalReply, IsTheApisErrorFormat) {
  const ex::Reply reply = oh::refusal_reply(429, "rate_limited", "slow down", 1500);
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"},
                                                                             {"retry-after", "2"}}));
  EXPECT_EQ(reply.body, R"({"error":{"code":"rate_limited","message":"slow down"}})");
  struct Case {
    std::optional<std::uint64_t> ms;
    std::optional<std::string> header;
  };
  // Waits are rounded up to whole seconds, so 1 ms gives 1, 1000 ms gives 1 and 1001 ms gives 2. A
  // wait of zero is still written as 0, while an absent wait leaves the header out, and the reply
  // has one header instead of two.
  for (const Case& c : std::vector<Case>{{0, "0"}, {1, "1"}, {1000, "1"}, {1001, "2"}, {std::nullopt, std::nullopt}}) {
    const ex::Reply r = oh::refusal_reply(503, "busy", "m", c.ms);
    EXPECT_EQ(r.headers.size(), c.header ? 2u : 1u);
    if (c.header) EXPECT_EQ(r.headers[1].second, *c.header);
  }
}

TEST(Unavailable, TellsWhenDecisionsAreUnavailableNow) {
  namespace err = orwick::error;
  // The status is 429 in each of these errors, so a difference in the result can come just from
  // the code in the body: busy gives nothing although it shares its status with the other three.
  const auto api_error = [](std::string body) {
    return err::Error(err::ApiError("POST x", 429, {}, err::ResponseBody::json(Json::parse(body))));
  };
  struct Case {
    err::Error error;
    std::optional<std::string> expected;
  };
  // Where an API error counts, the expected text is the message from its body; for a connection
  // error it is the whole reason. The two connection errors that count have the third field set to
  // true, and the two that do not leave it out.
  const std::vector<Case> cases = {
      {api_error(R"({"error":{"code":"rate_limited","message":"later"}})"), "later"},
      {api_error(R"({"error":{"code":"not_admitted","message":"no"}})"), "no"},
      {api_error(R"({"error":{"code":"quota_exhausted","message":"spent"}})"), "spent"},
      {api_error(R"({"error":{"code":"busy","message":"x"}})"), std::nullopt},
      {err::Error(err::Error::Connection{"Orwick is unreachable: gone", std::nullopt, true}),
       "Orwick is unreachable: gone"},
      {err::Error(err::Error::Connection{"Decisions are unreachable: x", std::nullopt, true}),
       "Decisions are unreachable: x"},
      {err::Error(err::Error::Connection{"elsewhere", std::nullopt}), std::nullopt},
      // The kind decides, not the words.
      {err::Error(err::Error::Connection{"Orwick is unreachable: a door's words", std::nullopt}), std::nullopt},
      {err::Error(err::Error::Timeout{Duration::from_secs(1)}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(oh::unavailable(c.error), c.expected) << c.error.message();
}

// asked counts the questions that can be compared, agreed those where both sides pick the same,
// and max_dp is the largest gap between two probabilities. For noul the side matters: 0.62 and
// 0.48 disagree with a gap of 0.14, while 0.9 and 0.8 agree.
TEST(Agreement, ComparesAnswersSideBySide) {
  struct Case {
    std::string primary, shadow;
    oh::Agreement expected;
  };
  // Options are taken from the primary: z at 0.9 changes the shadow's pick, but the gap stays 0.1.
  // An option the shadow lacks counts as 0, so y gives a gap of 0.5. The tie between y and x goes
  // to x although y is written first. A question with a null shadow answer is not asked, a
  // differing score has no gap, and a primary that is no object compares nothing.
  const std::vector<Case> cases = {
      {R"({"a":{"noul":0.62}})", R"({"a":{"noul":0.48}})", {0, 1, 0.14}},
      {R"({"a":{"noul":0.5}})", R"({"a":{"noul":0.5}})", {1, 1, 0}},
      {R"({"a":{"probabilities":{"x":0.7,"y":0.3}}})",
       R"({"a":{"probabilities":{"x":0.6,"y":0.4,"z":0.9}}})",
       {0, 1, 0.1}},
      {R"({"a":{"probabilities":{"x":0.7,"y":0.3}}})", R"({"a":{"probabilities":{"x":0.5,"y":0.2}}})", {1, 1, 0.2}},
      {R"({"a":{"probabilities":{"y":0.5,"x":0.5}}})", R"({"a":{"probabilities":{"x":0.9}}})", {1, 1, 0.5}},
      {R"({"a":{"noul":0.9},"b":{"noul":0.1}})", R"({"a":{"noul":0.8},"b":null})", {1, 1, 0.1}},
      {R"({"a":{"score":1}})", R"({"a":{"score":2}})", {0, 1, 0}},
      {R"([1])", R"({"a":1})", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const oh::Agreement got = oh::agreement(Json::parse(c.primary), Json::parse(c.shadow));
    EXPECT_EQ(got.agreed, c.expected.agreed) << c.primary;
    EXPECT_EQ(got.asked, c.expected.asked) << c.primary;
    // Differences such as 0.62 - 0.48 are not exact in binary floating point, so the gap is
    // compared with a tolerance.
    EXPECT_NEAR(got.max_dp, c.expected.max_dp, 1e-9) << c.primary;
  }
}

// A primary that answers every call with the reply it is given.
class FixedExchange final : public ex::Exchange {
 public:
  explicit FixedExchange(std::expected<ex::Reply, ex::Failure> outcome) : outcome_(std::move(outcome)) {}
  std::string debug() const override { return "Fixed"; }
  // Returns a copy of the stored outcome, so repeated calls get the same result whatever the call
  // or stop token.
  std::expected<ex::Reply, ex::Failure> exchange(ex::Call, std::stop_token) const override { return outcome_; }
  std::string service() const override { return "doors a \u2192 b"; }
  // VelquarineExchange answers true here, so a false from the wrapper proves that it asked the
  // primary and not the shadow.
  bool relays() const override { return false; }
  std::expected<ex::Reply, ex::Failure> outcome_;
};

std::shared_ptr<const ex::Exchange> answering(std::uint16_t status, std::string body) {
  return std::make_shared<FixedExchange>(ex::Reply{status, {}, std::move(body), {}});
}

// Names a different model from the shadow's reply, so a test can tell which side a body or a
// logged model came from.
constexpr std::string_view kPrimaryBody = R"({"answers":{"a":{"noul":0.9}},"model":"orwick-1.13"})";

// Twenty-one calls are the fewest that show the period: the 1st and the 21st are mirrored and the
// 19 between them are not.
TEST(Shadowed, MirrorsTheFirstOfEveryTwentyEligibleCalls) {
  HttpServer shadow_api([](const HttpRequest&) {
    HttpReply reply;
    reply.body = R"({"answers":{"a":{"noul":0.7}},"model":"sorvane-2"})";
    return reply;
  });
  auto shadow = maker(shadow_api.base());
  shadow->order = oh::VelquarineExchange::Order::sorvane;
  shadow->shadow = true;
  // Has to exist before the calls, since the comparisons are logged while the mirrored calls
  // finish.
  platform::log::Capture capture("orwick_hosted");
  oh::Shadowed shadowed(answering(200, std::string(kPrimaryBody)), shadow);
  EXPECT_EQ(shadowed.service(), "doors a \u2192 b");
  EXPECT_FALSE(shadowed.relays());

  for (int i = 0; i < 21; ++i) {
    auto outcome = shadowed.exchange(a_call(), {});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->body, kPrimaryBody);
  }
  // Waits for the mirrored calls. Without it the second request or its log event might still be on
  // its way when they are counted.
  shadowed.drain();
  const auto requests = shadow_api.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const HttpRequest& r : requests) {
    EXPECT_EQ(r.header("x-decision-order"), "sorvane");
    EXPECT_EQ(r.header("x-decision-shadow"), "1");
    // a_call sets the key "idem", so the wrapper has to remove it from the mirrored copy while
    // leaving the body as it was.
    EXPECT_FALSE(r.header("idempotency-key").has_value());
    EXPECT_EQ(r.body, R"({"model":"m"})");
  }
  const auto events = capture.with_message("Decision shadow comparison completed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, platform::log::Level::Debug);
  EXPECT_EQ(events[0].field_names(),
            (std::vector<std::string_view>{"door", "model", "agreed", "asked", "max_dp", "orwick_ms", "shadow_ms"}));
  EXPECT_EQ(events[0].text("door"), "our API");
  EXPECT_EQ(events[0].text("model"), "sorvane-2");
  // The primary's 0.9 and the shadow's 0.7 fall on the same side, so the one question agrees.
  EXPECT_EQ(events[0].number("agreed"), 1u);
  EXPECT_EQ(events[0].number("asked"), 1u);
}

TEST(Shadowed, MovesItsCounterOnlyForSuccessfulDecisionCalls) {
  HttpServer shadow_api([](const HttpRequest&) {
    HttpReply reply;
    reply.body = R"({"model":"no answers"})";
    return reply;
  });
  struct Case {
    std::string name;
    std::shared_ptr<const ex::Exchange> primary;
    std::string path;
    std::uint64_t counted;
    std::size_t mirrored;
  };
  // Counting and mirroring are decided separately. A 200 on the decision path moves the counter
  // even when its body is not JSON or names a door, but neither is mirrored. A null door is
  // treated like no door.
  const std::vector<Case> cases = {
      {"a failure", std::make_shared<FixedExchange>(std::unexpected(ex::Failure::unreachable("x"))), "/v1/kelthorne", 0,
       0},
      {"a 429", answering(429, "{}"), "/v1/kelthorne", 0, 0},
      {"another path", answering(200, "{}"), "/v1/other", 0, 0},
      {"a door named", answering(200, R"({"service":{"door":"https://gw"}})"), "/v1/kelthorne", 1, 0},
      {"not JSON", answering(200, "answers"), "/v1/kelthorne", 1, 0},
      {"a null door", answering(200, R"({"service":{"door":null}})"), "/v1/kelthorne", 1, 1},
  };
  platform::log::Capture capture("orwick_hosted");
  std::size_t mirrored = 0;
  for (const Case& c : cases) {
    // A new wrapper for each case starts its counter at zero, so an eligible call is the first of
    // its twenty and would be mirrored if nothing else held it back.
    oh::Shadowed shadowed(c.primary, maker(shadow_api.base()));
    ex::Call call = a_call();
    call.path = c.path;
    (void)shadowed.exchange(call, {});
    shadowed.drain();
    EXPECT_EQ(shadowed.eligible_calls(), c.counted) << c.name;
    // The shadow server is shared by the cases and its record keeps growing, so the check compares
    // against a running total.
    mirrored += c.mirrored;
    EXPECT_EQ(shadow_api.requests().size(), mirrored) << c.name;
  }
  // A shadow answer without "answers" is compared with nothing.
  EXPECT_TRUE(capture.with_message("Decision shadow comparison completed").empty());
}

TEST(Shadowed, DroppingItStopsAndJoinsTheMirroredCalls) {
  HttpReply stall;
  // The server takes the request but holds back its reply, so the mirrored call cannot finish by
  // itself. If destruction did not stop it, the reset below would have to sit out the call's own
  // time limit.
  stall.stall = true;
  HttpServer shadow_api([stall](const HttpRequest&) { return stall; });
  auto shadowed = std::make_shared<oh::Shadowed>(answering(200, std::string(kPrimaryBody)), maker(shadow_api.base()));
  (void)shadowed->exchange(a_call(), {});
  // Wait until the mirrored call has reached the server, then drop the exchange.
  while (shadow_api.requests().empty()) std::this_thread::yield();
  shadowed.reset();  // returns once the mirrored call has stopped
  SUCCEED();
}

}  // namespace
