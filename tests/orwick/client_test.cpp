/*
 * Checks how a client is built and how it turns a request into a prepared message, stopping short
 * of sending anything. Creation resolves settings from the given config, then the environment,
 * then defaults, and yields either a client or an error text. Preparation on that client validates
 * the request, encodes its JSON body, adds URL, headers, timeout and retry policy, and takes the
 * next request number. Copies of a client share that numbering. The last test works on a bare
 * prepared value and on response headers, with no client involved.
 */
#include "orwick/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_exchange.h"
#include "support/env.h"

namespace {

namespace oc = orwick::client;
namespace q = orwick::questions;
namespace nd = orwick::nip_dec;
using Json = nlohmann::ordered_json;
using orwick::config::Config;
using orwick::duration::Duration;
using test_support::EnvGuard;
using HeaderMap = platform::http::HeaderMap;

// The script holds a single 200 reply because creation needs an exchange but no test here sends
// through it. `relays` decides whether the label "doors: a, b" is later reported by `doors()` or
// by `service()`.
std::shared_ptr<orwick_test::ScriptedExchange> an_exchange(bool relays = false) {
  return std::make_shared<orwick_test::ScriptedExchange>(
      std::vector<orwick_test::Step>{orwick_test::reply_step(200, "{}")}, "doors: a, b", relays);
}

// The smallest question set that preparation accepts. It encodes as
// {"done":{"type":"noul","instructions":"is it done?"}}, so the empty optional leaves no trace in
// the expected bodies below.
q::Questions done_question() { return q::Questions().with("done", q::Noul{q::Entry("is it done?"), std::nullopt}); }

// Every test starts from an environment without the client's variables.
class ClientTest : public ::testing::Test {
 protected:
  // A null value stands for an unset variable. Tests that need a value declare a second guard in
  // their own body; being locals, those end before these members do.
  EnvGuard key_{"VANTELBY_API_KEY", nullptr};
  EnvGuard base_{"VANTELBY_BASE_URL", nullptr};
  EnvGuard model_{"VANTELBY_DEFAULT_MODEL", nullptr};

  // Builds a keyed client with no exchange and not local-only. The address only has to parse, as
  // preparation opens no connection.
  static oc::Client remote(std::string base = "http://127.0.0.1:9") {
    auto client = oc::Client::create(Config().api_key("sk-test").base_url(std::move(base)));
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return *client;
  }
};

// Folds success and failure into one string so that a table row can state either outcome; "ok"
// means a client was created.
std::string creation_text(Config config) {
  auto client = oc::Client::create(std::move(config));
  return client ? std::string("ok") : client.error().message();
}

TEST_F(ClientTest, ConstructionRefusesEachModesFaults) {
  const std::string loopback =
      "a local-only client needs a loopback IP address URL, such as http://127.0.0.1:8080, with no user name, "
      "password, query, or fragment";
  // Two differently named headers, a cookie and a token, both have to count as credentials. The
  // cookie is tried with an exchange and the token with a local-only client, and both get the same
  // message.
  HeaderMap cookie;
  cookie.insert("cookie", "c=1");
  HeaderMap token;
  token.insert("X-Auth-Token", "t");
  orwick::retry::RetryPolicy jittery;
  jittery.backoff_jitter = 2;
  // The config is stored as a function, so each row builds its own when the loop reaches it. Rows
  // that capture by reference rely on the header maps and the policy above outliving the loop.
  struct Case {
    std::function<Config()> config;
    std::string expected;
  };
  const Case cases[] = {
      {[] { return Config(); }, "no API key was provided; pass `Config::api_key` or set VANTELBY_API_KEY"},
      {[] { return Config().exchange(an_exchange()).local_only(true).api_key("k"); },
       "a local-only client can't use an exchange"},
      {[] { return Config().exchange(an_exchange()).api_key("k").base_url("http://door"); },
       "a client that uses an exchange sends no API key; remove `Config::api_key`"},
      {[] { return Config().exchange(an_exchange()); },
       "a client that uses an exchange names its door; set `Config::base_url`"},
      {[&] { return Config().exchange(an_exchange()).base_url("http://door").headers(cookie); },
       "a local-only client can't send authorization or other credential headers"},
      {[] { return Config().local_only(true).api_key("k"); },
       "a local-only client can't use an API key; remove `Config::api_key`"},
      {[] { return Config().api_key("k").base_url("///"); }, "`base_url` is not a URL: relative URL without a base"},
      {[] { return Config().api_key("k").base_url("http://"); }, "`base_url` is not a URL: empty host"},
      {[] { return Config().api_key("k").base_url("file:///tmp"); },
       "`base_url` uses the file scheme; use http or https"},
      {[] { return Config().api_key("k").base_url("FTP://files.example"); },
       "`base_url` uses the ftp scheme; use http or https"},
      {[] { return Config().local_only(true); }, loopback},
      {[] { return Config().local_only(true).base_url("http://localhost:8080"); }, loopback},
      {[] { return Config().local_only(true).base_url("http://[::ffff:127.0.0.1]:8080"); }, loopback},
      {[] { return Config().local_only(true).base_url("http://10.0.0.1"); }, loopback},
      {[] { return Config().local_only(true).base_url("http://user@127.0.0.1"); }, loopback},
      {[] { return Config().local_only(true).base_url("http://:pw@127.0.0.1"); }, loopback},
      {[] { return Config().local_only(true).base_url("http://127.0.0.1/?q=1"); }, loopback},
      {[] { return Config().local_only(true).base_url("http://127.0.0.1/#f"); }, loopback},
      {[] { return Config().local_only(true).base_url("http://127.0.0.1").http_client(platform::http::Client()); },
       "a local-only client can't use a custom HTTP client"},
      {[&] { return Config().local_only(true).base_url("http://127.0.0.1").headers(token); },
       "a local-only client can't send authorization or other credential headers"},
      {[] { return Config().local_only(true).base_url("http://127.0.0.1").default_model("   "); },
       "a local-only client needs a model name; set `Config::default_model`"},
      {[] { return Config().api_key("k").timeout(Duration()); }, "`timeout` must be a positive duration"},
      {[&] { return Config().api_key("k").retry(jittery); }, "`retry.backoff_jitter` must be between 0 and 1, got 2"},
      {[] { return Config().api_key("k").timeout(Duration(0, 1)); }, "ok"},
      {[] { return Config().local_only(true).base_url("http://127.0.0.1:8080/v1"); }, "ok"},
      {[] { return Config().local_only(true).base_url("http://127.5.6.7"); }, "ok"},
      {[] { return Config().local_only(true).base_url("http://[::1]:9/x"); }, "ok"},
      {[] { return Config().local_only(true).base_url("http://0x7f.1"); }, "ok"},
      {[] { return Config().api_key("k").base_url("HTTPS://Example.COM"); }, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(creation_text(c.config()), c.expected);

  // A key of nothing but whitespace in the environment counts as no key at all.
  EnvGuard blank_key("VANTELBY_API_KEY", " \t ");
  EXPECT_EQ(creation_text(Config()), "no API key was provided; pass `Config::api_key` or set VANTELBY_API_KEY");
  // The environment's base URL must not stand in for a door: with an exchange, only an address set
  // on the config counts, so the error stays the same even though the variable is set.
  EnvGuard door("VANTELBY_BASE_URL", "http://127.0.0.1:1");
  EXPECT_EQ(creation_text(Config().exchange(an_exchange())),
            "a client that uses an exchange names its door; set `Config::base_url`");
}

TEST_F(ClientTest, SettingsFallBackToTheEnvironmentThenDefaults) {
  {
    // Surrounding whitespace, including the newline, is trimmed from values read from the
    // environment.
    EnvGuard key("VANTELBY_API_KEY", "  sk-env \n");
    EnvGuard base("VANTELBY_BASE_URL", " http://127.0.0.1:7/api// ");
    EnvGuard model("VANTELBY_DEFAULT_MODEL", "orwick-9");
    auto client = oc::Client::create(Config());
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ(client->inner().api_key, std::optional<std::string>("sk-env"));
    EXPECT_EQ(client->inner().base_url, "http://127.0.0.1:7/api");
    EXPECT_EQ(client->inner().model, "orwick-9");
    EXPECT_EQ(client->inner().timeout, Duration::from_secs(10));

    // The key variable is still set in this block, yet the exchange client must end up without a
    // key. Picking it up would break the rule that such a client sends none.
    auto exchange = oc::Client::create(Config().exchange(an_exchange()).base_url("http://door/"));
    ASSERT_TRUE(exchange.has_value());
    EXPECT_EQ(exchange->inner().api_key, std::nullopt);
    EXPECT_EQ(exchange->inner().base_url, "http://door");
  }
  // Values given on the config are not treated like environment values: the empty key is kept as a
  // present key, and the model keeps its spaces. Trailing slashes are still removed from the URL.
  auto given = oc::Client::create(Config().api_key("").default_model(" spaced ").base_url("https://h///"));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->inner().api_key, std::optional<std::string>(""));
  EXPECT_EQ(given->inner().model, " spaced ");
  EXPECT_EQ(given->inner().base_url, "https://h");

  // A blank model in the environment falls through to the default, whereas a blank model set on
  // the config of a local-only client is refused, as the table above shows.
  EnvGuard blank_model("VANTELBY_DEFAULT_MODEL", "   ");
  auto local = oc::Client::create(Config().local_only(true).base_url("http://127.0.0.1:8080"));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->inner().model, "orwick-latest");
  EXPECT_EQ(local->inner().api_key, std::nullopt);
  // A redirect or a proxy could carry a local-only request off the loopback address, so both are
  // turned off. The ordinary client below keeps redirects.
  EXPECT_FALSE(local->inner().http_client.options().follow_redirects);
  EXPECT_FALSE(local->inner().http_client.options().use_proxy);
  EXPECT_TRUE(remote().inner().http_client.options().follow_redirects);
}

TEST_F(ClientTest, DoorsAndServiceDescribeTheRoute) {
  // Without an exchange there is no route to describe, so both are empty.
  EXPECT_EQ(remote().doors(), std::nullopt);
  EXPECT_EQ(remote().service(), std::nullopt);
  auto doors = oc::Client::create(Config().exchange(an_exchange(false)).base_url("http://door"));
  ASSERT_TRUE(doors.has_value());
  EXPECT_EQ(doors->doors(), std::optional<std::string>("doors: a, b"));
  EXPECT_EQ(doors->service(), std::nullopt);
  // Same label as above, but a relaying exchange moves it from `doors()` to `service()`; one of
  // the two is filled, not both.
  auto relays = oc::Client::create(Config().exchange(an_exchange(true)).base_url("http://door"));
  ASSERT_TRUE(relays.has_value());
  EXPECT_EQ(relays->doors(), std::nullopt);
  EXPECT_EQ(relays->service(), std::optional<std::string>("doors: a, b"));
}

TEST_F(ClientTest, PreparationWritesACompactBodyInOrder) {
  const oc::Client client = remote();
  // The key "k" stands before "a" on purpose: the ordered JSON type keeps insertion order, and a
  // sorting one would swap them in the body.
  oc::KelthorneRequest object_state(nd::State::from_value(Json::parse(R"({"k": 1, "a": [true]})")), done_question());
  auto prepared = client.prepare_kelthorne(object_state);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(prepared->body,
            std::optional<std::string>(R"({"model":"orwick-latest","state":{"k":1,"a":[true]},)"
                                       R"("questions":{"done":{"type":"noul","instructions":"is it done?"}}})"));
  EXPECT_EQ(prepared->method, "POST");
  EXPECT_EQ(prepared->url, "http://127.0.0.1:9/v1/kelthorne");
  EXPECT_EQ(prepared->timeout, Duration::from_secs(10));
  EXPECT_EQ(prepared->body_text(), *prepared->body);

  // A state made from an entry is encoded as a plain JSON string instead of an object. The
  // argument of `body` supplies the model when the request names none.
  oc::KelthorneRequest text_state(nd::State::from_entry(q::Entry("the state")), done_question());
  EXPECT_EQ(
      text_state.body("other-model")->dump(),
      R"({"model":"other-model","state":"the state","questions":{"done":{"type":"noul","instructions":"is it done?"}}})");
  // An extra member with an existing name replaces the value in place, so "model" stays first and
  // even beats the request's own "mine". A new name such as "tag" goes after the questions.
  text_state.model("mine").extra("tag", 1).extra("model", "replaced");
  EXPECT_EQ(
      text_state.body("other-model")->dump(),
      R"({"model":"replaced","state":"the state","questions":{"done":{"type":"noul","instructions":"is it done?"}},"tag":1})");
  // The decision takes the model set on the request, not the extra member, so it says "mine" while
  // the body says "replaced".
  EXPECT_EQ(text_state.decision("ignored").model, "mine");

  // Extra members take the general road through the body value; the bytes agree.
  oc::KelthorneRequest same_model = object_state;
  same_model.extra("model", "orwick-latest");
  EXPECT_EQ(client.prepare_kelthorne(same_model)->body, prepared->body);

  oc::KelthorneRequest not_finite(nd::State::from_entry(q::Entry("s")), done_question());
  // JSON has no form for NaN, and the library's dump would quietly write null, so preparation has
  // to fail instead.
  not_finite.extra("score", std::nan(""));
  EXPECT_EQ(client.prepare_kelthorne(not_finite).error().message(),
            "the request body can't be encoded as JSON: a number is not finite");
  // The same check must reach numbers nested in the state of a request that has no extra members,
  // and so does not take the general road.
  Json bad_state = Json::object();
  bad_state["x"] = std::nan("");
  oc::KelthorneRequest not_finite_state(nd::State::from_value(bad_state), done_question());
  EXPECT_EQ(client.prepare_kelthorne(not_finite_state).error().message(),
            "the request body can't be encoded as JSON: a number is not finite");
}

TEST_F(ClientTest, RequestNumbersCountOnlySuccessfulPreparations) {
  const oc::Client client = remote("http://127.0.0.1:9//");
  // The copy draws from the same counter as the client, which is why the numbers below run on
  // across both.
  const oc::Client copy = client;
  oc::KelthorneRequest good(nd::State::from_entry(q::Entry("s")), done_question());
  EXPECT_EQ(client.prepare_kelthorne(good)->number, 1u);

  // From here to the jitter case, four preparations fail for different reasons. If one of them
  // used up a number, the next success would not get 2.
  oc::KelthorneRequest empty(nd::State::from_entry(q::Entry("s")), q::Questions());
  EXPECT_EQ(copy.prepare_kelthorne(empty).error().message(), "a request must ask at least one question");
  // 256 options are more than one choice may hold; only the refusal is checked, not its wording.
  q::Choice wide;
  for (int i = 0; i < 256; ++i) wide.option(std::to_string(i), "o");
  oc::KelthorneRequest too_wide(nd::State::from_entry(q::Entry("s")), q::Questions().with("c", wide));
  EXPECT_FALSE(client.prepare_kelthorne(too_wide).has_value());
  oc::KelthorneRequest zero(nd::State::from_entry(q::Entry("s")), done_question());
  // Timeout and retry policy can be set per request as well, and they meet the same limits and
  // messages as those on the config.
  zero.timeout(Duration());
  EXPECT_EQ(client.prepare_kelthorne(zero).error().message(), "`timeout` must be a positive duration");
  orwick::retry::RetryPolicy jittery;
  jittery.backoff_jitter = 1.5;
  oc::KelthorneRequest own_policy(nd::State::from_entry(q::Entry("s")), done_question());
  own_policy.retry(jittery);
  EXPECT_EQ(client.prepare_kelthorne(own_policy).error().message(),
            "`retry.backoff_jitter` must be between 0 and 1, got 1.5");

  auto second = copy.prepare_kelthorne(good);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->number, 2u);
  EXPECT_EQ(second->url, "http://127.0.0.1:9/v1/kelthorne");

  // Copies on many threads never share a number.
  std::vector<std::vector<std::uint64_t>> seen(8);
  {
    // The inner block matters: a jthread joins when destroyed, so every thread has finished before
    // `seen` is read.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      // Each thread owns a copy of the client and writes only to its own slot of `seen`, so the
      // vectors need no lock. `t` is captured by value because the loop goes on changing it.
      threads.emplace_back([&, t, handle = client] {
        for (int i = 0; i < 50; ++i) seen[t].push_back(handle.prepare_kelthorne(good)->number);
      });
    }
  }
  std::set<std::uint64_t> all;
  for (const auto& numbers : seen) all.insert(numbers.begin(), numbers.end());
  // Eight threads with 50 preparations each make 400 numbers, and a duplicate would shrink the
  // set. As 1 and 2 are already taken, the range must be 3 to 402; size and both ends together
  // rule out gaps.
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(*all.begin(), 3u);
  EXPECT_EQ(*all.rbegin(), 402u);
}

TEST_F(ClientTest, PreparedHeadersPolicyAndDescription) {
  // Set on the client, this policy has to show up in a prepared request that sets none of its own.
  orwick::retry::RetryPolicy patient;
  patient.max_retries = 7;
  auto client = oc::Client::create(
      Config().api_key("sk-1234567890").base_url("http://User:Pw@HOST.Example:80/base/").retry(patient));
  ASSERT_TRUE(client.has_value());
  oc::KelthorneRequest request(nd::State::from_entry(q::Entry("s")), done_question());
  auto prepared = client->prepare_kelthorne(request);
  ASSERT_TRUE(prepared.has_value());
  // The URL to send keeps the base as written, less its trailing slash. The description drops the
  // user name, password and default port 80 and lowercases the host, so the password does not
  // appear in it.
  EXPECT_EQ(prepared->url, "http://User:Pw@HOST.Example:80/base/v1/kelthorne");
  EXPECT_EQ(prepared->description, "POST http://host.example/base/v1/kelthorne");
  EXPECT_EQ(prepared->headers.get("authorization"), std::optional<std::string_view>("Bearer sk-1234567890"));
  EXPECT_EQ(prepared->headers.get("content-type"), std::optional<std::string_view>("application/json"));
  EXPECT_EQ(prepared->retry.max_retries, 7u);

  auto bare = oc::Client::create(Config().api_key("k").base_url("https://Example.COM"));
  EXPECT_EQ(bare->prepare_kelthorne(request)->description, "POST https://example.com/v1/kelthorne");

  // The same request is prepared by a third client: the key belongs to the client, not the
  // request, so going through a door leaves no authorization header.
  auto door = oc::Client::create(Config().exchange(an_exchange()).base_url("http://door"));
  auto through_door = door->prepare_kelthorne(request);
  ASSERT_TRUE(through_door.has_value());
  EXPECT_FALSE(through_door->headers.contains("authorization"));
  for (const auto& [name, value] : through_door->headers) {
    EXPECT_EQ(name.find("token"), std::string::npos);
    EXPECT_NE(name, "cookie");
  }
}

TEST(Prepared, BodyTextAndRequestIds) {
  oc::Prepared prepared;
  EXPECT_EQ(prepared.body_text(), "");
  // The byte FF can't occur in UTF-8, so the text form replaces it with U+FFFD, encoded as EF BF
  // BD.
  prepared.body = std::string("ok \xFF");
  EXPECT_EQ(prepared.body_text(), "ok \xEF\xBF\xBD");

  HeaderMap headers;
  EXPECT_EQ(oc::request_id(headers), std::nullopt);
  // When the header is repeated, the first value wins.
  headers.append("x-vantelby-request-id", "req-1");
  headers.append("x-vantelby-request-id", "req-2");
  EXPECT_EQ(oc::request_id(headers), std::optional<std::string_view>("req-1"));
  // `insert` replaces both earlier values. Bytes outside ASCII make the id count as absent, even
  // though they are valid UTF-8 here.
  headers.insert("x-vantelby-request-id", "caf\xC3\xA9");
  EXPECT_EQ(oc::request_id(headers), std::nullopt);
  headers.insert("x-vantelby-request-id", "bell\x07");
  EXPECT_EQ(oc::request_id(headers), std::nullopt);
  // Tab is the exception among control characters: the bell above is refused, while a tab is kept
  // as it stands.
  headers.insert("x-vantelby-request-id", "tab\tok");
  EXPECT_EQ(oc::request_id(headers), std::optional<std::string_view>("tab\tok"));
}

}  // namespace
