/*
 * Drives the hosted route against a scripted local relay, with the test playing both the relay and
 * the decision worker. The exchange authenticates, subscribes, waits for the end of stored events,
 * publishes an encrypted request and waits for an answer. subscribe_and_receive takes a session up
 * to that request, and the payload helpers together with answer build the worker's sealed and
 * signed reply. Scripts run beside the calling thread, so promises carry what they saw back to the
 * test. The fixture's clock moves just when a test advances it, so waits of up to 120 s cost no
 * real time.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nostr/decision.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/remote_sign.h"
#include "nostr/nip44.h"
#include "orwick/client.h"
#include "orwick_hosted/relay.h"
#include "orwick_hosted/resolve.h"
#include "platform/json_text.h"
#include "support/blocking_clock.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"

namespace hosted_relay_test {

namespace oh = orwick_hosted;
namespace ex = orwick::exchange;
namespace decision = nostr::decision;
using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;
using orwick::duration::Duration;
using test_support::relay::RelayServer;
using test_support::relay::Session;

// Three different keys for three roles: the user who asks, the worker who may answer, and a
// stranger whose well-formed answers must be ignored.
const std::string kUserSecret(64, '1');
const std::string kWorkerSecret(64, '2');
const std::string kStrangerSecret(64, '3');

// Dereferences the result without a check, so it must be given 64 lowercase hex digits.
oh::SecretKey key_of(const std::string& hex) { return *nostr::domain::hex::decode_lower_hex<32>(hex, "key"); }
std::string pubkey_of(const std::string& secret) {
  return nostr::domain::expanded::RelaySigner::from_secret_hex(secret)->pubkey();
}

const std::string kRequestBody =
    R"({"model":"judge-1","state":{"step":3},"questions":{"done":{"type":"noul","instructions":"Is it done?"}}})";

// The method and path are the one pair the hosted service answers, so a test that wants the 404
// builds its own call.
ex::Call decision_call(std::optional<std::string> key = "idem-1", std::uint32_t attempt = 1,
                       Duration timeout = Duration::from_secs(30)) {
  return ex::Call{"POST", "/v1/kelthorne", kRequestBody, std::move(key), timeout, attempt};
}

std::string unreachable_text(const std::expected<ex::Reply, ex::Failure>& outcome) {
  if (outcome) return "a reply " + outcome->debug();
  const auto* u = std::get_if<ex::Failure::Unreachable>(&outcome.error().form);
  return u == nullptr ? "a time-out" : u->reason;
}

// ---- the worker's side, as the hosted worker would write it ----

// The request the client published, read from ["EVENT", event].
Event published(const std::string& text) {
  const Json message = Json::parse(text);
  // Throws because the function returns a value: the fatal ASSERT macros work just in functions
  // that return void, and carrying on with a wrong message would fail later and less clearly.
  if (!message.is_array() || message.size() != 2 || message[0] != "EVENT")
    throw std::runtime_error("not an EVENT: " + text);
  return *Event::from_json(message[1]);
}

// Keeps the event beside its decrypted payload because a reply needs both: the event's id and
// public key for addressing, the payload's request and attempt to be echoed back.
struct Opened {
  Event request;
  Json payload;
};

Opened open_request(const Event& request) {
  // Opening it with the worker's secret also proves that the client sealed the request to the
  // worker.
  auto payload = decision::decrypt_payload(request, key_of(kWorkerSecret));
  if (!payload) throw std::runtime_error("the worker cannot open the request: " + payload.error().message());
  return {request, *payload};
}

Json receipt_for(const Opened& sent, const std::string& outcome) {
  const Json& p = sent.payload;
  // These six members are what the request digest covers. A missing deadline goes in as null
  // instead of being left out, so the digested object has the same members either way.
  const Json digested = {{"attempt", p["attempt"]}, {"deadline", p.contains("deadline") ? p["deadline"] : Json()},
                         {"model", p["model"]},     {"questions", p["questions"]},
                         {"request", p["request"]}, {"state", p["state"]}};
  Json r = {{"v", decision::receipt_schema},
            {"transport", "relay"},
            {"request_digest", decision::digest_canonical(digested)},
            {"attempt_id", sent.request.id},
            {"request", p["request"]},
            {"attempt", p["attempt"]},
            {"outcome", outcome}};
  // Taken over the receipt before the digest member exists, so it has to be the last step. A
  // member changed afterwards would no longer match it.
  r["digest"] = decision::digest_canonical(r);
  return r;
}

// Echoes the request's id and attempt and attaches a receipt with the same outcome. A test that
// alters the outcome has to rebuild the receipt too, as the refusal test does.
Json answered(const Opened& sent, Json response = {{"done", {{"answer", true}}}}) {
  return {{"v", decision::schema},
          {"type", "result"},
          {"request", sent.payload["request"]},
          {"attempt", sent.payload["attempt"]},
          {"outcome", "answered"},
          {"receipt", receipt_for(sent, "answered")},
          {"response", std::move(response)}};
}

Json status(const Opened& sent, std::string state) {
  return {{"v", decision::schema},
          {"type", "status"},
          {"request", sent.payload["request"]},
          {"attempt", sent.payload["attempt"]},
          {"status", std::move(state)}};
}

// ["EVENT", "orwick", answer]: the payload sealed to the user and signed by `signer`.
std::string answer(const Opened& sent, std::uint16_t kind, const Json& payload,
                   const std::string& signer = kWorkerSecret) {
  const auto user = nostr::domain::remote_sign::hex_pubkey(sent.request.pubkey);
  // NIP-44 derives the same conversation key from either side, so the user can open the content
  // with their own secret and the signer's public key. With another signer the event is still well
  // formed, just from the wrong author.
  const auto conversation = nostr::nip44::conversation_key(key_of(signer), *user);
  const std::string content = *nostr::nip44::encrypt(platform::json::compact(payload), *conversation);
  // The e tag ties the answer to the request's event id, and the p tag names the user, which is
  // what the client's subscription filters on.
  const auto event = nostr::domain::expanded::RelaySigner::from_secret_hex(signer)->sign(
      1'700'000'000, kind, {{"e", sent.request.id}, {"p", sent.request.pubkey}}, content);
  // "orwick" is the subscription id the client chose in its REQ, and the relay has to repeat it in
  // front of each event.
  return platform::json::compact(Json::array({"EVENT", "orwick", event->to_json()}));
}

// The relay's side up to the published request: authentication, the subscription
// (answered with `before_end` and the end of stored events) and the request.
Opened subscribe_and_receive(Session& s, const std::vector<std::string>& before_end = {}) {
  s.authenticate();
  // The order matters: this read takes the subscription, and the client publishes its request
  // after the end of stored events, so the second read would find nothing if the EOSE were not
  // sent first.
  if (!s.read()) throw std::runtime_error("no subscription");
  for (const auto& text : before_end) s.text(text);
  s.text(R"(["EOSE","orwick"])");
  const auto request = s.read();
  if (!request) throw std::runtime_error("no request");
  return open_request(published(*request));
}

struct RelayFixture : ::testing::Test {
  // Shared with the exchange so that a test can advance the very time the exchange waits on. Each
  // test gets a new fixture and with it a clock that has not been moved.
  std::shared_ptr<test_support::BlockingClock> clock = std::make_shared<test_support::BlockingClock>();

  std::unique_ptr<oh::RelayExchange> exchange_on(const std::string& url) {
    auto made = oh::RelayExchange::make(url, pubkey_of(kWorkerSecret), key_of(kUserSecret), clock);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return std::move(*made);
  }
};

TEST_F(RelayFixture, MakesItselfFromTheKeysAndShowsNoSecret) {
  // Nothing needs to listen at this address, since making the exchange and asking for its names
  // opens no connection.
  const auto exchange = exchange_on("ws://127.0.0.1:9");
  EXPECT_EQ(exchange->me(), pubkey_of(kUserSecret));
  EXPECT_EQ(exchange->service(), "hosted decision service " + pubkey_of(kWorkerSecret) + " on ws://127.0.0.1:9");
  EXPECT_TRUE(exchange->relays());
  // The text shows both public keys and ends in "..", standing for the members it leaves out, the
  // secret among them.
  EXPECT_EQ(exchange->debug(), "RelayExchange { relay: \"ws://127.0.0.1:9\", worker: \"" + pubkey_of(kWorkerSecret) +
                                   "\", me: \"" + pubkey_of(kUserSecret) + "\", .. }");

  // A bad worker key is refused when the exchange is made, with the offending text in the message,
  // instead of failing at the first call.
  auto bad = oh::RelayExchange::make("ws://127.0.0.1:9", "not-a-key", key_of(kUserSecret), clock);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "the decision worker's key not-a-key is not a public key");
  bad = oh::RelayExchange::make("ws://127.0.0.1:9", pubkey_of(kWorkerSecret), oh::SecretKey{}, clock);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("invalid relay secret key"), std::string::npos) << bad.error().message();
}

TEST_F(RelayFixture, CarriesOnlyDecisionCallsAndTouchesNoRelayForTheRest) {
  // The script does nothing because no session is expected; the connection count at the end proves
  // that these calls are settled before the relay is dialled.
  RelayServer relay([](Session&) {});
  const auto exchange = exchange_on(relay.url());

  // A wrong method comes back as a 404 reply in the API's error format, not as a failure, and its
  // message names both the accepted and the attempted call.
  auto get = exchange->exchange({"GET", "/v1/kelthorne", std::nullopt, std::nullopt, Duration::from_secs(5), 1}, {});
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 404);
  EXPECT_EQ(
      get->body,
      R"({"error":{"code":"not_found","message":"The hosted decision service answers POST /v1/kelthorne, not GET /v1/kelthorne."}})");

  struct Case {
    std::optional<std::string> body;
    std::string text;
  };
  // Broken JSON reads the same as no body at all. The third body is valid JSON but lacks the model
  // and the questions; its expected text stops at the colon because just the start is compared.
  const std::vector<Case> cases = {
      {std::nullopt, "Orwick is unreachable: the call has no body"},
      {"{\"model\":", "Orwick is unreachable: the call has no body"},
      {R"({"state":{}})", "Orwick is unreachable: the call is not a NIP-DEC request: "},
  };
  for (const auto& c : cases) {
    auto call = decision_call();
    call.body = c.body;
    const std::string text = unreachable_text(exchange->exchange(call, {}));
    EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
  }
  EXPECT_EQ(relay.connections(), 0);
}

TEST_F(RelayFixture, AnAnsweredResultIsTheApisReply) {
  // Sent before the end of stored events together with a notice. The exchange must pass over both
  // and still publish its request.
  const std::string stored = R"(["EVENT","orwick",{"kind":1}])";
  std::promise<Opened> seen;
  RelayServer relay([&](Session& s) {
    const Opened sent = subscribe_and_receive(s, {stored, "[\"NOTICE\",\"hello\"]"});
    seen.set_value(sent);
    // The exchange has to answer pings while it waits for its result; the matching pong is checked
    // at the end.
    s.ping("keep");
    // Ignored on the way: another signer, a progress status, an acceptance, a
    // message that is no event.
    s.text(answer(sent, decision::result_kind, answered(sent), kStrangerSecret));
    s.text(answer(sent, decision::status_kind, status(sent, "processing")));
    s.text(platform::json::compact(Json::array({"OK", sent.request.id, true, ""})));
    s.text(R"(["EVENT","orwick",7])");
    // The real answer comes last, so a reply with its content shows that none of the messages
    // before it ended the wait.
    s.text(answer(sent, decision::result_kind, answered(sent)));
  });
  const auto exchange = exchange_on(relay.url());
  // The test clock stands still during the call, so the deadline and the expiration can be
  // compared exactly, without a margin.
  const std::uint64_t unix_now = platform::clock::unix_seconds(*clock);

  auto outcome = exchange->exchange(decision_call("idem-1", 0), {});
  ASSERT_TRUE(outcome.has_value()) << unreachable_text(outcome);
  const Opened sent = seen.get_future().get();
  EXPECT_EQ(outcome->status, 200);
  ASSERT_EQ(outcome->headers.size(), 2u);
  EXPECT_EQ(outcome->headers[0], (std::pair<std::string, std::string>{"content-type", "application/json"}));
  // The reply's request id is the id of the published event, not the caller's idempotency key,
  // which travels inside the payload instead.
  EXPECT_EQ(outcome->headers[1], (std::pair<std::string, std::string>{"x-vantelby-request-id", sent.request.id}));
  EXPECT_EQ(outcome->body, R"({"done":{"answer":true}})");

  // What the worker received: the key's request id, attempt 0 raised to 1, the
  // deadline of a 30 s call, the decision request's parts, addressed and expiring.
  EXPECT_EQ(sent.payload["request"], "idem-1");
  EXPECT_EQ(sent.payload["attempt"], 1);
  EXPECT_EQ(sent.payload["deadline"], unix_now + 30);
  EXPECT_EQ(sent.payload["model"], "judge-1");
  EXPECT_EQ(sent.payload["state"], Json::parse(R"({"step":3})"));
  EXPECT_TRUE(sent.payload["questions"].contains("done"));
  EXPECT_EQ(sent.request.kind, decision::request_kind);
  EXPECT_EQ(sent.request.pubkey, pubkey_of(kUserSecret));
  ASSERT_EQ(sent.request.tags.size(), 2u);
  EXPECT_EQ(sent.request.tags[0].items, (std::vector<std::string>{"p", pubkey_of(kWorkerSecret)}));
  EXPECT_EQ(sent.request.tags[1].items, (std::vector<std::string>{"expiration", std::to_string(unix_now + 30)}));

  // The session is finished before its record is read, so the late entries, the pong and the close
  // frame, are there to be checked.
  const auto record = relay.finish();
  EXPECT_EQ(record.failure, "");
  ASSERT_GE(record.texts.size(), 2u);  // the authentication, then the subscription
  // The filter is written out in full, which pins both event kinds and the user's key as they go
  // over the wire.
  EXPECT_EQ(record.texts[1], R"(["REQ","orwick",{"kinds":[26910,27010],"#p":[")" + pubkey_of(kUserSecret) + R"("]}])");
  EXPECT_EQ(record.pongs, (std::vector<std::string>{"keep"}));
  EXPECT_TRUE(record.close_frame);
}

TEST_F(RelayFixture, TheRequestIdAndAttemptComeFromTheKeyOrAreFresh) {
  struct Case {
    std::optional<std::string> key;
    std::uint32_t attempt;
    std::uint32_t sent_attempt;
  };
  // With a key, both the key and attempt 3 are passed on. Without one the request id is new each
  // time, so the call counts as a first attempt and 3 is sent as 1.
  for (const Case& c : {Case{"idem-3", 3, 3}, Case{std::nullopt, 3, 1}}) {
    // Made anew in each round because a promise can be fulfilled just once.
    std::promise<Opened> seen;
    RelayServer relay([&](Session& s) {
      const Opened sent = subscribe_and_receive(s);
      seen.set_value(sent);
      s.text(answer(sent, decision::result_kind, answered(sent)));
    });
    const auto exchange = exchange_on(relay.url());
    ASSERT_TRUE(exchange->exchange(decision_call(c.key, c.attempt), {}).has_value());
    const Json payload = seen.get_future().get().payload;
    EXPECT_EQ(payload["attempt"], c.sent_attempt);
    const std::string request = payload["request"];
    if (c.key) {
      EXPECT_EQ(request, *c.key);
    } else {
      // A fresh id is 32 lowercase hex digits, the text of 16 bytes.
      EXPECT_EQ(request.size(), 32u);
      EXPECT_EQ(request.find_first_not_of("0123456789abcdef"), std::string::npos) << request;
    }
  }
}

TEST_F(RelayFixture, TheWorkersRefusalsReadLikeTheApis) {
  std::promise<Opened> seen;
  RelayServer relay([&](Session& s) {
    const Opened sent = subscribe_and_receive(s);
    // This refusal carries a code but no message, so the reply's text is the general one. The wait
    // of 2500 ms is rounded up to a retry-after of 3 s.
    Json refusal = status(sent, "error");
    refusal["code"] = "rate_limited";
    refusal["retry_after_ms"] = 2500;
    s.text(answer(sent, decision::status_kind, refusal));
  });
  const auto exchange = exchange_on(relay.url());
  auto outcome = exchange->exchange(decision_call(), {});
  ASSERT_TRUE(outcome.has_value()) << unreachable_text(outcome);
  EXPECT_EQ(outcome->status, decision::http_status("rate_limited"));
  ASSERT_EQ(outcome->headers.size(), 2u);
  EXPECT_EQ(outcome->headers[1], (std::pair<std::string, std::string>{"retry-after", "3"}));
  EXPECT_EQ(outcome->body, R"({"error":{"code":"rate_limited","message":"Orwick refused: busy"}})");
  EXPECT_TRUE(relay.finish().close_frame);

  // A result that was not answered carries its refusal the same way.
  RelayServer refusing([&](Session& s) {
    const Opened sent = subscribe_and_receive(s);
    Json refused = answered(sent);
    // Turns the answered payload into a refusal: the response goes, the error comes in, and the
    // receipt is rebuilt so that its outcome and digest fit the new state.
    refused.erase("response");
    refused["outcome"] = "refused";
    refused["receipt"] = receipt_for(sent, "refused");
    refused["error"] = {{"code", "quota_exhausted"}, {"message", "come back tomorrow"}};
    s.text(answer(sent, decision::result_kind, refused));
  });
  outcome = exchange_on(refusing.url())->exchange(decision_call(), {});
  ASSERT_TRUE(outcome.has_value()) << unreachable_text(outcome);
  EXPECT_EQ(outcome->status, decision::http_status("quota_exhausted"));
  // The worker's own message is added in brackets after the general text. The raw string needs its
  // x delimiter because the body contains a closing bracket followed by a quote, which would end a
  // plain one.
  EXPECT_EQ(outcome->body,
            R"x({"error":{"code":"quota_exhausted","message":"Orwick refused: busy (come back tomorrow)"}})x");
}

TEST_F(RelayFixture, RelayTroubleIsUnreachableWithTheStepsText) {
  struct Case {
    std::string name;
    test_support::relay::Script script;
    std::string text;  // after "...the hosted decision service on {url} "
  };
  // Each script breaks off at a different step, and the expected text names that step. The table
  // covers the subscription being refused, the request being refused, and the connection going
  // away before or after the request.
  const std::vector<Case> cases = {
      {"closed subscription",
       [](Session& s) {
         s.authenticate();
         s.read();
         // Names another subscription and gives a number as its reason, yet it still ends the
         // call; with no usable reason the text falls back to "closed".
         s.text(R"(["CLOSED","other",7])");
       },
       "refused the subscription: closed"},
      {"closed with a reason",
       [](Session& s) {
         s.authenticate();
         s.read();
         s.text(R"(["CLOSED","orwick","auth-required: who are you"])");
       },
       "refused the subscription: auth-required: who are you"},
      {"refused request",
       [](Session& s) {
         const Opened sent = subscribe_and_receive(s);
         // This refusal is for another event id and must be skipped. The next one carries the
         // request's own id and no reason, which gives "no reason given".
         s.text(platform::json::compact(Json::array({"OK", std::string(64, '0'), false, "not this one"})));
         s.text(platform::json::compact(Json::array({"OK", sent.request.id, false})));
       },
       "refused the request: no reason given"},
      {"relay gone",
       [](Session& s) {
         subscribe_and_receive(s);
         // The same hang-up reads "stopped answering" here because the request is already out;
         // before the end of stored events it reads "dropped the subscription".
         s.hang_up();
       },
       "stopped answering: "},
      {"relay gone before the end of stored events",
       [](Session& s) {
         s.authenticate();
         s.read();
         s.hang_up();
       },
       "dropped the subscription: "},
  };
  for (const auto& c : cases) {
    RelayServer relay(c.script);
    const std::string text = unreachable_text(exchange_on(relay.url())->exchange(decision_call(), {}));
    const std::string expected = "Orwick is unreachable: the hosted decision service on " + relay.url() + " " + c.text;
    EXPECT_EQ(text.substr(0, expected.size()), expected) << c.name << ": " << text;
    // In none of these cases does the exchange send a close frame, unlike after a worker's answer
    // or refusal.
    EXPECT_FALSE(relay.finish().close_frame) << c.name;
  }

  // Nobody listening.
  std::string url;
  {
    // The inner scope ends the server before the call is made, which leaves an address that was
    // just in use but has no listener.
    RelayServer gone([](Session&) {});
    url = gone.url();
  }
  const std::string text = unreachable_text(exchange_on(url)->exchange(decision_call(), {}));
  EXPECT_EQ(text.rfind("Orwick is unreachable: the hosted decision service on " + url + " could not be reached: ", 0),
            0u)
      << text;
}

TEST_F(RelayFixture, TheTimeLimitEndsAWaitWithoutAnswer) {
  struct Case {
    Duration timeout;
    std::chrono::milliseconds wait;  // where the exchange's read gives up
    bool takes_request;              // else the relay never ends its stored events
    std::string text;
  };
  // The message drops fractions, so a wait of 29.75 s is reported as 29 s. In the last case the
  // connection's own limit comes first, which is why its text speaks of a read deadline and not of
  // the time allowed for the answer.
  const std::vector<Case> cases = {
      // 0.5 s counts as 1 s.
      {Duration::from_millis(500), std::chrono::seconds(1), false, "did not answer within 1 s"},
      // 30 s gives 29.75 s.
      {Duration::from_secs(30), std::chrono::milliseconds(29'750), true, "did not answer within 29 s"},
      // 200 s: the connection's own 120 s end the wait first.
      {Duration::from_secs(200), std::chrono::seconds(120), true, "stopped answering: relay read deadline"},
  };
  for (const auto& c : cases) {
    // Declared before the relay so that it is destroyed after it, because the relay's script holds
    // a reference to it.
    std::promise<void> received;
    RelayServer relay([&](Session& s) {
      if (c.takes_request) {
        subscribe_and_receive(s);
        received.set_value();
      } else {
        s.authenticate();
        s.read();
      }
    });
    const auto exchange = exchange_on(relay.url());
    // Read before the call starts. The clock does not move in between, so the deadline set by the
    // exchange is exactly this time plus the expected wait.
    const auto start = clock->now();
    // Runs on a thread of its own because the exchange blocks until the clock moves, and this
    // thread has to move it.
    auto running = std::async(std::launch::async,
                              [&] { return exchange->exchange(decision_call("k", 1, c.timeout), {}); });
    // The connection's handshake waits on its own deadline too: past it, only the
    // wait for the answer is left.
    if (c.takes_request) received.get_future().wait();
    // Returns once something waits on exactly this instant, which also checks the length of the
    // wait: an exchange using another limit would be waiting on a different time.
    ASSERT_TRUE(clock->await_deadline(start + c.wait)) << c.text;
    clock->advance(c.wait);
    const std::string text = unreachable_text(running.get());
    const std::string expected = "Orwick is unreachable: the hosted decision service on " + relay.url() + " " + c.text;
    EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
  }
}

// The test clock never moves here: only the stop request can end the waits.
TEST_F(RelayFixture, AStopRequestLeavesTheRelayAtOnce) {
  // Covers both waits: the one for the end of stored events, which the relay leaves open, and the
  // one for the worker's answer.
  for (const bool after_request : {false, true}) {
    std::promise<void> reached;
    RelayServer relay([&](Session& s) {
      if (after_request) {
        subscribe_and_receive(s);
      } else {
        s.authenticate();
        s.read();
      }
      reached.set_value();
    });
    const auto exchange = exchange_on(relay.url());
    std::stop_source stop;
    auto running = std::async(std::launch::async,
                              [&] { return exchange->exchange(decision_call(), stop.get_token()); });
    // The stop must arrive while the exchange is waiting for the relay. Requested sooner, it could
    // end the call before the subscription or the request was sent.
    reached.get_future().wait();
    stop.request_stop();
    EXPECT_EQ(unreachable_text(running.get()),
              "Orwick is unreachable: the call to the hosted decision service on " + relay.url() + " was stopped");
  }
}

// A judge's call on the hosted route, from resolution to the answer: the route makes
// the user's key, the worker answers over the loopback relay.
TEST(HostedRoute, AnswersAJudgesCallOverTheRelay) {
  std::promise<Opened> seen;
  RelayServer relay([&](Session& s) {
    const Opened sent = subscribe_and_receive(s);
    seen.set_value(sent);
    // The response is a complete API body with model and answers, because here the typed client
    // parses it; the tests above just compare the text.
    s.text(answer(
        sent, decision::result_kind,
        answered(sent, Json::parse(R"({"model":"orwick-1.13","answers":{"done":{"type":"noul","noul":0.8}}})"))));
  });
  // The route makes the user's key in this folder, so the test neither needs nor touches a real
  // one.
  test_support::TempDir folder;
  const std::map<std::string, std::string> vars = {{"VELQUARINE_DECISIONS", "legacy"},
                                                   {"VELQUARINE_ORWICK_RELAY", relay.url()},
                                                   {"VELQUARINE_ORWICK_WORKER", pubkey_of(kWorkerSecret)}};
  // Serves the settings from the map instead of the process environment, so the result does not
  // depend on the machine and nothing has to be restored afterwards.
  const oh::Lookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = vars.find(std::string(name));
    return found == vars.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  auto resolved = oh::resolve(lookup, folder.path(), oh::engine_base(), oh::unchanged());
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();

  const auto questions = orwick::questions::Questions().with(
      "done", orwick::questions::Noul{orwick::questions::Entry("done?"), std::nullopt});
  orwick::client::KelthorneRequest request(orwick::nip_dec::State{orwick::nip_dec::State::Text{"the state"}},
                                           questions);
  auto answer_got = resolved->client.kelthorne(request);
  ASSERT_TRUE(answer_got.has_value()) << answer_got.error().message();
  EXPECT_NEAR((*answer_got->noul("done"))->noul, 0.8, 1e-9);
  const Opened sent = seen.get_future().get();
  // The client takes this id from the reply's x-vantelby-request-id header, so it equals the
  // published event's id.
  EXPECT_EQ(answer_got->request_id(), std::optional<std::string_view>(sent.request.id));
  // The request above names no model, so this default was filled in on its way to the worker. The
  // text state arrives as a plain JSON string.
  EXPECT_EQ(sent.payload["model"], "orwick-latest");
  EXPECT_EQ(sent.payload["state"], "the state");
  EXPECT_EQ(relay.finish().failure, "");
}

}  // namespace hosted_relay_test
