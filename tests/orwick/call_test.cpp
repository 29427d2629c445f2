#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fake_exchange.h"
#include "orwick/client.h"
#include "orwick/transport.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/http_date.h"
#include "platform/log.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/http_server.h"

namespace {

namespace oc = orwick::client;
namespace q = orwick::questions;
namespace nd = orwick::nip_dec;
namespace ex = orwick::exchange;
namespace err = orwick::error;
namespace log = platform::log;
using orwick::config::Config;
using orwick::duration::Duration;
using orwick_test::ScriptedExchange;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using namespace std::chrono_literals;

constexpr std::string_view ok_body =
    R"({"model":"orwick-1","answers":{"done":{"type":"noul","noul":0.9,"selected":"yes"}}})";
constexpr std::string_view request_body =
    R"({"model":"orwick-latest","state":"the state","questions":{"done":{"type":"noul","instructions":"is it done?"}}})";

oc::KelthorneRequest done_request() {
  return oc::KelthorneRequest(nd::State::from_entry(q::Entry("the state")),
                              q::Questions().with("done", q::Noul{q::Entry("is it done?"), std::nullopt}));
}

HttpReply reply(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Answers each request with the next reply of the list (the last one repeats).
HttpServer::Handler replies(std::vector<HttpReply> list) {
  auto shared = std::make_shared<std::vector<HttpReply>>(std::move(list));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [shared, next](const HttpRequest&) { return shared->at(std::min(next->fetch_add(1), shared->size() - 1)); };
}

oc::Client direct_client(const HttpServer& server, const platform::clock::Clock& clock,
                         orwick::retry::RetryPolicy policy = {}) {
  auto client =
      oc::Client::create(Config().api_key("sk-test-key-123456").base_url(server.base()).clock(clock).retry(policy));
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return *client;
}

oc::Client exchange_client(std::shared_ptr<ScriptedExchange> exchange, const platform::clock::Clock& clock,
                           orwick::retry::RetryPolicy policy = {}) {
  auto client = oc::Client::create(
      Config().exchange(std::move(exchange)).base_url("https://door.example").clock(clock).retry(policy));
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return *client;
}

orwick::retry::RetryPolicy no_retries() {
  orwick::retry::RetryPolicy policy;
  policy.max_retries = 0;
  return policy;
}

std::vector<std::string_view> field_names(const std::vector<log::Event>& events, std::size_t i = 0) {
  return i < events.size() ? events[i].field_names() : std::vector<std::string_view>{};
}

using Names = std::vector<std::string_view>;

TEST(Call, ADirectCallSendsTheExactRequestAndLogsEachStep) {
  HttpServer server(replies({reply(200, std::string(ok_body), {{"X-Vantelby-Request-Id", "req-1"}})}));
  platform::clock::ManualClock clock;
  const oc::Client client = direct_client(server, clock);
  log::Capture capture("orwick");

  auto answer = client.kelthorne(done_request());
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ((*answer->noul("done"))->noul, 0.9);
  EXPECT_EQ(answer->request_id(), std::optional<std::string_view>("req-1"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/kelthorne");
  EXPECT_EQ(sent.body, request_body);
  EXPECT_EQ(sent.header("authorization"), std::optional<std::string>("Bearer sk-test-key-123456"));
  EXPECT_EQ(sent.header("content-type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(sent.header("accept"), std::optional<std::string>("application/json"));
  EXPECT_EQ(sent.header("user-agent"), std::optional<std::string>("orwick-cpp/1.0.0"));
  EXPECT_EQ(sent.header("x-vantelby-sdk"), std::optional<std::string>("orwick-cpp/1.0.0"));
  EXPECT_EQ(sent.header("x-vantelby-runtime"), std::optional<std::string>(orwick::transport::RUNTIME()));
  EXPECT_EQ(sent.header("x-vantelby-retry-count"), std::nullopt);
  EXPECT_EQ(sent.header("x-attempt"), std::nullopt);

  const auto sending = capture.with_message("sending an attempt");
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0].level, log::Level::Debug);
  EXPECT_EQ(sending[0].module, "orwick::client");
  EXPECT_EQ(field_names(sending), (Names{"request", "method", "url", "headers", "body"}));
  EXPECT_EQ(sending[0].number("request"), std::optional<std::uint64_t>(1));
  EXPECT_EQ(sending[0].text("url"), std::optional<std::string>(server.base() + "/v1/kelthorne"));
  EXPECT_EQ(sending[0].text("body"), std::optional<std::string>(request_body));
  const std::string headers = sending[0].text("headers").value_or("");
  EXPECT_NE(headers.find("authorization: Bearer ***3456"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("sk-test"), std::string::npos) << headers;

  const auto answered = capture.with_message("the API answered");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].level, log::Level::Info);
  EXPECT_EQ(field_names(answered), (Names{"request", "method", "url", "status", "elapsed_ms", "request_id"}));
  EXPECT_EQ(answered[0].number("status"), std::optional<std::uint64_t>(200));
  EXPECT_EQ(answered[0].text("request_id"), std::optional<std::string>("req-1"));
}

// A base URL that the URL reader accepts in a loose spelling is sent as it reads.
TEST(Call, ABaseUrlIsSentAsTheUrlReaderReadsIt) {
  HttpServer server(replies({reply(200, std::string(ok_body))}));
  platform::clock::ManualClock clock;
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  for (const std::string& base :
       {" http://" + authority, "http:\\\\" + authority, "http:" + authority, "http://" + authority + "/a b"}) {
    auto client =
        oc::Client::create(Config().api_key("sk-test-key-123456").base_url(base).clock(clock).retry(no_retries()));
    ASSERT_TRUE(client.has_value()) << base << ": " << client.error().message();
    auto answer = client->kelthorne(done_request());
    ASSERT_TRUE(answer.has_value()) << base << ": " << answer.error().message();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/v1/kelthorne");
  EXPECT_EQ(requests[3].path, "/a%20b/v1/kelthorne");
}

TEST(Call, RetriesFollowThePolicyAndMarkEachAttempt) {
  HttpServer server(replies({reply(503), reply(503, "", {{"Retry-After", "2"}}), reply(200, std::string(ok_body))}));
  platform::clock::ManualClock clock;
  const oc::Client client = direct_client(server, clock);
  log::Capture capture("orwick");

  auto request = done_request();
  platform::http::HeaderMap own;
  own.insert("Idempotency-Key", "k-1");
  request.headers(own);
  auto answer = client.kelthorne(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("x-vantelby-retry-count"), std::nullopt);
  EXPECT_EQ(requests[1].header("x-vantelby-retry-count"), std::optional<std::string>("1"));
  EXPECT_EQ(requests[2].header("x-vantelby-retry-count"), std::optional<std::string>("2"));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].header("x-attempt"), std::optional<std::string>(std::to_string(i + 1)));
    EXPECT_EQ(requests[i].header("idempotency-key"), std::optional<std::string>("k-1"));
  }

  const auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GT(sleeps[0], 375ms);
  EXPECT_LE(sleeps[0], 500ms);
  EXPECT_EQ(sleeps[1], 2s);

  const auto waiting = capture.with_message("waiting before the next attempt");
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(field_names(waiting), (Names{"request", "retry", "of", "delay_ms", "reason"}));
  EXPECT_EQ(waiting[1].number("retry"), std::optional<std::uint64_t>(2));
  EXPECT_EQ(waiting[1].number("of"), std::optional<std::uint64_t>(2));
  EXPECT_EQ(waiting[1].number("delay_ms"), std::optional<std::uint64_t>(2000));
  EXPECT_EQ(waiting[1].text("reason"),
            std::optional<std::string>("POST " + server.base() + "/v1/kelthorne: 503 status code (no body)"));

  const auto failed = capture.with_message("the failed response carried this body");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, log::Level::Debug);
  EXPECT_EQ(field_names(failed), (Names{"request", "status", "headers", "body"}));
  EXPECT_TRUE(capture.with_message("the retry budget is spent; returning the last failure").empty());
}

TEST(Call, TheLatestFailureIsReturnedWhenRetriesRunOutOrDoNotApply) {
  platform::clock::ManualClock clock;
  {
    HttpServer server(replies({reply(500, R"({"error": "boom"})")}));
    auto failure = direct_client(server, clock).kelthorne(done_request());
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(failure.error().message(), "POST " + server.base() + "/v1/kelthorne: 500 boom");
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(clock.sleeps().size(), 2u);
  }
  {
    log::Capture capture("orwick");
    HttpServer server(replies({reply(500)}));
    EXPECT_FALSE(direct_client(server, clock, no_retries()).kelthorne(done_request()).has_value());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(capture.with_message("waiting before the next attempt").empty());
  }
  {
    HttpServer server(replies({reply(400, R"({"detail": "no"})")}));
    auto refused = direct_client(server, clock).kelthorne(done_request());
    EXPECT_EQ(refused.error().get_if<err::Error::Api>()->error.status, 400);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  {
    const auto asked_at = clock.wall();
    const auto date = std::chrono::floor<std::chrono::seconds>(asked_at) + 5s;
    const auto in_five = platform::http_date::format(date);
    HttpServer server(replies({reply(429, "", {{"Retry-After", in_five}}), reply(200, std::string(ok_body))}));
    const auto before = clock.sleeps().size();
    ASSERT_TRUE(direct_client(server, clock).kelthorne(done_request()).has_value());
    ASSERT_EQ(clock.sleeps().size(), before + 1);
    EXPECT_EQ(clock.sleeps().back(), date - asked_at);  // up to the date, the wall clock's fraction included
  }
}

TEST(Call, DecodingAndCheckingFailuresAreNotRetried) {
  platform::clock::ManualClock clock;
  HttpServer server(replies({reply(200, "{}")}));
  auto undecoded = direct_client(server, clock).kelthorne(done_request());
  ASSERT_FALSE(undecoded.has_value());
  EXPECT_EQ(undecoded.error().message(), "the response has a missing or unreadable field at \"model\"");
  EXPECT_EQ(server.requests().size(), 1u);

  HttpServer other(replies({reply(200, std::string(ok_body))}));
  auto request = oc::KelthorneRequest(nd::State::from_entry(q::Entry("s")), q::Questions().with("other", q::Noul{}));
  auto unchecked = direct_client(other, clock).kelthorne(request);
  ASSERT_FALSE(unchecked.has_value());
  EXPECT_EQ(unchecked.error().message(), "the response has no answer named \"other\"");
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST(Call, FailedResponsesBecomeApiErrorsWithTheirBodies) {
  platform::clock::ManualClock clock;
  log::Capture capture("orwick");
  HttpServer server(
      replies({reply(422, R"({"detail": [{"loc": ["body", "questions", "done", "type"], "msg": "field required"}]})",
                     {{"X-Vantelby-Request-Id", "r-9"}, {"Set-Cookie", "s=1"}})}));
  auto failure = direct_client(server, clock).kelthorne(done_request());
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error().message(),
            "POST " + server.base() + "/v1/kelthorne: 422 questions.done.type: field required (request_id=r-9)");
  const auto& api = failure.error().get_if<err::Error::Api>()->error;
  EXPECT_EQ(api.headers.get("set-cookie"), std::optional<std::string_view>("s=1"));
  const auto logged = capture.with_message("the failed response carried this body");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].text("headers")->find("set-cookie: ***"), std::string::npos);

  HttpServer garbled(replies({reply(502, "\xFF"
                                         "bad")}));
  auto bad_bytes = direct_client(garbled, clock, no_retries()).kelthorne(done_request());
  EXPECT_EQ(bad_bytes.error().message(), "POST " + garbled.base() +
                                             "/v1/kelthorne: 502 \xEF\xBF\xBD"
                                             "bad");
  EXPECT_EQ(capture.with_message("the failed response carried this body").back().text("body"),
            std::optional<std::string>("\xEF\xBF\xBD"
                                       "bad"));
}

// The time-out here is short and real, against a server that holds its answer back.
TEST(Call, DirectTimeOutsAndBodiesThatBreakOff) {
  platform::clock::ManualClock clock;
  log::Capture capture("orwick");
  HttpReply stalled;
  stalled.stall = true;
  HttpServer silent(replies({stalled}));
  auto request = done_request();
  request.timeout(Duration::from_millis(200));
  auto timed_out = direct_client(silent, clock, no_retries()).kelthorne(request);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "the request timed out after 200ms");
  const auto unreached = capture.with_message("the attempt did not reach the API");
  ASSERT_EQ(unreached.size(), 1u);
  EXPECT_EQ(field_names(unreached), (Names{"request", "method", "url", "elapsed_ms", "reason"}));
  EXPECT_EQ(unreached[0].text("reason"), std::optional<std::string>("the request timed out after 200ms"));

  // A success whose body breaks off keeps its headers for the wait. (The server
  // drops these connections mid-body: the replies that come need no short bound.)
  auto patient = done_request();
  patient.timeout(Duration::from_secs(60));
  HttpReply broken_success = reply(200, "", {{"Retry-After", "1"}});
  broken_success.content_type = "application/octet-stream";  // not compressed: the pieces leave as they are
  broken_success.chunks = {"{\"model\":", "\"m\"}"};
  broken_success.cut = true;
  HttpServer flaky(replies({broken_success, reply(200, std::string(ok_body))}));
  orwick::retry::RetryPolicy once;
  once.max_retries = 1;
  auto recovered = direct_client(flaky, clock, once).kelthorne(patient);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  EXPECT_EQ(flaky.requests().size(), 2u);
  EXPECT_EQ(clock.sleeps().back(), 1s);

  // A failed response whose body breaks off counts as one without a body.
  HttpReply broken_failure = reply(503);
  broken_failure.content_type = "application/octet-stream";
  broken_failure.chunks = {"{\"error\":", "\"late\"}"};
  broken_failure.cut = true;
  HttpServer half(replies({broken_failure}));
  capture.clear();
  auto cut = direct_client(half, clock, no_retries()).kelthorne(patient);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "POST " + half.base() + "/v1/kelthorne: 503 status code (no body)");
  const auto logged = capture.with_message("the failed response carried this body");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text("body"), std::optional<std::string>(""));
}

TEST(Call, ClientsFindTheirAddressAndKeyInTheEnvironment) {
  platform::clock::ManualClock clock;
  HttpServer server(replies({reply(200, std::string(ok_body))}));
  {
    test_support::EnvGuard base("VANTELBY_BASE_URL", (server.base() + "/").c_str());
    test_support::EnvGuard key("VANTELBY_API_KEY", "sk-env");
    auto remote = oc::Client::create(Config().clock(clock));
    ASSERT_TRUE(remote.has_value()) << remote.error().message();
    ASSERT_TRUE(remote->kelthorne(done_request()).has_value());
    EXPECT_EQ(server.requests().back().header("authorization"), std::optional<std::string>("Bearer sk-env"));
    EXPECT_EQ(server.requests().back().path, "/v1/kelthorne");
  }
  auto local = oc::Client::create(Config().local_only(true).base_url(server.base()).clock(clock));
  ASSERT_TRUE(local.has_value()) << local.error().message();
  ASSERT_TRUE(local->kelthorne(done_request()).has_value());
  EXPECT_EQ(server.requests().back().header("authorization"), std::nullopt);
}

TEST(Call, AStopTokenAbandonsTheCall) {
  platform::clock::ManualClock clock;
  HttpServer server(replies({reply(503)}));
  std::stop_source stop;
  stop.request_stop();
  auto stopped = direct_client(server, clock).kelthorne(done_request(), stop.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "connection error: the request was cancelled");
  EXPECT_TRUE(server.requests().empty());
}

// ---- the exchange route ----

orwick_test::Step ok_step() { return orwick_test::reply_step(200, std::string(ok_body)); }

orwick_test::Step advance_then(platform::clock::ManualClock& clock, std::chrono::nanoseconds by,
                               orwick_test::Step then) {
  return [&clock, by, then](const ex::Call& call) {
    clock.advance(by);
    return then(call);
  };
}

TEST(Exchange, CallsCarryTheBodyPathAndAttemptButNoHeaders) {
  platform::clock::ManualClock clock;
  log::Capture capture("orwick");
  auto exchange = std::make_shared<ScriptedExchange>(
      std::vector<orwick_test::Step>{orwick_test::failure_step(ex::Failure::timed_out()), ok_step()});
  auto request = done_request();
  platform::http::HeaderMap own;
  own.insert("idempotency-key", "k-2");
  own.insert("x-custom", "stays home");
  request.headers(own);
  auto answer = exchange_client(exchange, clock).kelthorne(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();

  const auto calls = exchange->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/v1/kelthorne");
  EXPECT_EQ(calls[0].body, std::optional<std::string>(request_body));
  EXPECT_EQ(calls[0].idempotency_key, std::optional<std::string>("k-2"));
  EXPECT_EQ(calls[0].timeout, Duration::from_secs(10));
  EXPECT_EQ(calls[0].attempt, 1u);
  EXPECT_EQ(calls[1].attempt, 2u);
  // The exchange's time-out is retried like the loop's own, and makes no event.
  EXPECT_EQ(clock.sleeps().size(), 1u);
  EXPECT_TRUE(capture.with_message("the attempt did not reach the service").empty());
  const auto answered = capture.with_message("the service answered");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(field_names(answered), (Names{"request", "service", "status", "elapsed_ms"}));
  EXPECT_EQ(answered[0].text("service"), std::optional<std::string>("doors: test"));

  auto odd_key = done_request();
  platform::http::HeaderMap control;
  control.insert("idempotency-key", "caf\xC3\xA9");  // a valid value, but not text
  odd_key.headers(control);
  auto quiet = std::make_shared<ScriptedExchange>(std::vector<orwick_test::Step>{ok_step()});
  ASSERT_TRUE(exchange_client(quiet, clock).kelthorne(odd_key).has_value());
  EXPECT_EQ(quiet->calls()[0].idempotency_key, std::nullopt);
}

TEST(Exchange, FailuresAndUnreadableRepliesAreConnectionErrors) {
  platform::clock::ManualClock clock;
  log::Capture capture("orwick");
  struct Case {
    orwick_test::Step step;
    std::string message;
  };
  const Case cases[] = {
      {orwick_test::failure_step(ex::Failure::unreachable("relay closed")), "relay closed"},
      {orwick_test::reply_step(200, std::string(ok_body), {{"bad name", "v"}}),
       "the service's reply does not read: invalid HTTP header name"},
      {orwick_test::reply_step(200, std::string(ok_body), {{"x-ok", "line\nbreak"}}),
       "the service's reply does not read: invalid HTTP header value"},
      {orwick_test::reply_step(42, std::string(ok_body)), "the service's reply does not read: invalid status code 42"},
      {orwick_test::failure_step(ex::Failure::timed_out()), "the request timed out after 10000ms"},
      {advance_then(clock, 11s, ok_step()), "the request timed out after 10000ms"},
  };
  for (const auto& c : cases) {
    auto exchange = std::make_shared<ScriptedExchange>(std::vector<orwick_test::Step>{c.step});
    auto failure = exchange_client(exchange, clock, no_retries()).kelthorne(done_request());
    ASSERT_FALSE(failure.has_value()) << c.message;
    EXPECT_EQ(failure.error().message(), c.message);
  }
  const auto unreached = capture.with_message("the attempt did not reach the service");
  ASSERT_EQ(unreached.size(), 1u);
  EXPECT_EQ(field_names(unreached), (Names{"request", "service", "elapsed_ms", "reason"}));
  EXPECT_EQ(unreached[0].text("reason"), std::optional<std::string>("relay closed"));
  EXPECT_TRUE(capture.with_message("the service answered").empty());

  // A readable failure counts as it would over HTTP: its retry-after sets the wait.
  auto busy = std::make_shared<ScriptedExchange>(std::vector<orwick_test::Step>{
      orwick_test::reply_step(503, "", {{"Retry-After", "2"}, {"X-Vantelby-Request-Id", "e-1"}}), ok_step()});
  const auto before = clock.sleeps().size();
  ASSERT_TRUE(exchange_client(busy, clock).kelthorne(done_request()).has_value());
  ASSERT_EQ(clock.sleeps().size(), before + 1);
  EXPECT_EQ(clock.sleeps().back(), 2s);

  for (std::uint16_t status : {199, 200, 299, 300}) {
    auto exchange = std::make_shared<ScriptedExchange>(
        std::vector<orwick_test::Step>{orwick_test::reply_step(status, std::string(ok_body))});
    auto answer = exchange_client(exchange, clock, no_retries()).kelthorne(done_request());
    const bool success = status == 200 || status == 299;
    EXPECT_EQ(answer.has_value(), success) << status;
    if (!success) {
      EXPECT_EQ(answer.error().get_if<err::Error::Api>()->error.status, status);
    }
  }
}

// A call none of whose attempts made a connection says that nothing was sent; one
// whose earlier attempt may have reached the service does not, though its last
// attempt never connected.
TEST(Exchange, ACallSaysItNeverConnectedOnlyWhenNoAttemptDid) {
  platform::clock::ManualClock clock;
  const ex::Failure unconnected = ex::Failure::unreachable("refused").connecting(
      platform::http::Error{platform::http::ErrorKind::Unreachable, "Connection refused", nullptr});
  ASSERT_TRUE(unconnected.never_connected());
  struct Case {
    std::vector<orwick_test::Step> steps;
    bool never_connected;
  };
  const Case cases[] = {
      {{orwick_test::failure_step(unconnected)}, true},
      {{orwick_test::failure_step(ex::Failure::unreachable("relay closed"))}, false},
      {{orwick_test::failure_step(ex::Failure::timed_out()), orwick_test::failure_step(unconnected)}, false},
      {{orwick_test::reply_step(503, ""), orwick_test::failure_step(unconnected)}, false},
  };
  for (const Case& c : cases) {
    orwick::retry::RetryPolicy policy;
    policy.max_retries = static_cast<std::uint32_t>(c.steps.size() - 1);
    auto exchange = std::make_shared<ScriptedExchange>(c.steps);
    auto failure = exchange_client(exchange, clock, policy).kelthorne(done_request());
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(exchange->calls().size(), c.steps.size());
    EXPECT_EQ(failure.error().never_connected(), c.never_connected) << failure.error().message();
  }
}

TEST(Exchange, EventsKeepCredentialsOfTheBaseUrlOut) {
  platform::clock::ManualClock clock;
  log::Capture capture("orwick");
  auto exchange = std::make_shared<ScriptedExchange>(std::vector<orwick_test::Step>{ok_step()});
  auto client =
      oc::Client::create(Config().exchange(exchange).base_url("https://user:s3cret@Door.Example/v1/").clock(clock));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_TRUE(client->kelthorne(done_request()).has_value());
  EXPECT_EQ(exchange->calls()[0].path, "/v1/kelthorne");
  const auto sending = capture.with_message("sending an attempt");
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0].text("url"), std::optional<std::string>("https://door.example/v1/v1/kelthorne"));
  const ex::Reply busy{503, {{"retry-after", "2"}}, "x", {}};
  EXPECT_EQ(busy.debug(), "Reply { status: 503, headers: [(\"retry-after\", \"2\")], body: \"x\" }");
}

// A clock whose time moves on by one millisecond at every reading.
class TickingClock final : public platform::clock::Clock {
 public:
  platform::clock::Steady::time_point now() const override {
    std::lock_guard lock(mutex_);
    ticks_ += 1ms;
    return platform::clock::Steady::time_point(ticks_);
  }
  platform::clock::System::time_point wall() const override { return {}; }
  bool sleep_until(platform::clock::Time, std::stop_token) const override { return true; }
  // The client waits only through sleeps.
  std::unique_ptr<platform::clock::Timer> timer(std::optional<platform::clock::Time>) const override { return nullptr; }

 private:
  mutable std::mutex mutex_;
  mutable platform::clock::Steady::duration ticks_{};
};

// The attempt keeps its time-out even against an exchange that ignores it: the
// call ends with a time-out at the deadline on the client's clock, and the stuck
// exchange finishes on its own later.
TEST(Exchange, AnExchangeThatIgnoresItsTimeOutIsCutOffAtTheDeadline) {
  test_support::BlockingClock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The call is on the exchange's own thread once the step is entered.
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> in_exchange = entered->get_future();
  auto exchange =
      std::make_shared<ScriptedExchange>(std::vector<orwick_test::Step>{[released, entered](const ex::Call&) {
        entered->set_value();
        released.wait();
        return std::expected<ex::Reply, ex::Failure>(ex::Reply{200, {}, std::string(ok_body), {}});
      }});
  auto client = oc::Client::create(Config()
                                       .exchange(exchange)
                                       .base_url("https://door.example")
                                       .clock(clock)
                                       .timeout(Duration::from_millis(200))
                                       .retry(no_retries()));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  std::optional<std::expected<orwick::answers::KelthorneResponse, err::Error>> answer;
  const auto deadline = clock.now() + 200ms + std::chrono::nanoseconds(1);
  std::thread caller([&] { answer.emplace(client->kelthorne(done_request())); });
  ASSERT_TRUE(clock.await_deadline(deadline));
  in_exchange.wait();
  clock.advance(deadline - clock.now());
  caller.join();
  release.set_value();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().message(), "the request timed out after 200ms");
  EXPECT_EQ(exchange->calls().size(), 1u);
}

TEST(Exchange, TheBudgetBoundsAttemptsAndWaits) {
  log::Capture capture("orwick");
  {
    // 4.5 s spent plus a 0.5 s wait reaches a 5 s budget: no wait, the failure.
    platform::clock::ManualClock clock;
    orwick::retry::RetryPolicy policy;
    policy.budget = Duration::from_secs(5);
    auto exchange = std::make_shared<ScriptedExchange>(std::vector<orwick_test::Step>{
        advance_then(clock, 4500ms, orwick_test::reply_step(503, "", {{"retry-after-ms", "500"}}))});
    auto failure = exchange_client(exchange, clock, policy).kelthorne(done_request());
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(failure.error().get_if<err::Error::Api>()->error.status, 503);
    EXPECT_TRUE(clock.sleeps().empty());
    const auto spent = capture.with_message("the retry budget is spent; returning the last failure");
    ASSERT_EQ(spent.size(), 1u);
    EXPECT_EQ(field_names(spent), (Names{"request", "budget_ms"}));
    EXPECT_EQ(spent[0].number("budget_ms"), std::optional<std::uint64_t>(5000));
  }
  {
    // The remaining budget bounds an attempt, and a time-out then names it.
    platform::clock::ManualClock clock;
    orwick::retry::RetryPolicy policy;
    policy.budget = Duration::from_secs(3);
    policy.backoff_jitter = 0;
    auto exchange = std::make_shared<ScriptedExchange>(std::vector<orwick_test::Step>{
        advance_then(clock, 2s, orwick_test::failure_step(ex::Failure::unreachable("down"))),
        advance_then(clock, 1s, ok_step())});
    auto failure = exchange_client(exchange, clock, policy).kelthorne(done_request());
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(failure.error().message(), "the request timed out after 500ms");
    const auto calls = exchange->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].timeout, Duration::from_secs(3));
    EXPECT_EQ(calls[1].timeout, Duration::from_millis(500));
    EXPECT_EQ(clock.sleeps(), (std::vector<platform::clock::Steady::duration>{500ms}));
  }
  {
    // A deadline already passed when the first attempt is due: nothing is sent.
    TickingClock clock;
    orwick::retry::RetryPolicy policy;
    policy.budget = Duration(0, 1);
    auto exchange = std::make_shared<ScriptedExchange>(std::vector<orwick_test::Step>{ok_step()});
    auto failure = exchange_client(exchange, clock, policy).kelthorne(done_request());
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(failure.error().kind(), err::Error::Kind::Timeout);
    EXPECT_EQ(failure.error().get_if<err::Error::Timeout>()->after, Duration(0, 1));
    EXPECT_TRUE(exchange->calls().empty());
  }
}

}  // namespace
