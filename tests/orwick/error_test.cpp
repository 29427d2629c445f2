/*
 * Checks how failures turn into text and how requests and replies are built and read, with no
 * network involved. JSON literals go through json_body into ApiError, which picks a message out of
 * the body; Error then covers the other forms of failure. The transport tests call headers, redact
 * and parse_body directly, and the last test reads and writes decision requests. The tests share
 * no state, and the tables compare whole strings, so a change of wording in the library has to be
 * made here too.
 */
#include "orwick/error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "orwick/nip_dec.h"
#include "orwick/transport.h"

namespace {

namespace err = orwick::error;
namespace transport = orwick::transport;
using Json = nlohmann::ordered_json;
using HeaderMap = platform::http::HeaderMap;
using orwick::duration::Duration;

// Json::parse throws on malformed text, so a slip in a literal fails the test that uses it instead
// of turning into a text body.
std::optional<err::ResponseBody> json_body(std::string_view text) { return err::ResponseBody::json(Json::parse(text)); }

// Repeats whole byte sequences, which the fill constructor of std::string can't do for a character
// of two bytes.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ApiError, PicksTheServicesMessageOutOfTheBody) {
  // Longer than the 200 characters at which a JSON body is cut, yet expected back whole, because a
  // text body is passed on at full length.
  const std::string long_text(300, 'x');
  // A list whose compact text has 250 characters, and one of exactly 200.
  const std::string list_250 = "[\"" + std::string(246, 'a') + "\"]";
  // Sits exactly on the limit and must come back without an ellipsis, which pins the comparison as
  // "more than 200" and not "200 or more".
  const std::string list_200 = "[\"" + std::string(196, 'a') + "\"]";
  // Tells characters from bytes. The two opening characters and 198 accented ones make the 200
  // that are kept, although they take 398 bytes. A cut at 200 bytes would keep only 99 accented
  // characters.
  const std::string accented = "[\"" + repeated("\xC3\xA9", 250) + "\"]";
  struct Case {
    std::optional<err::ResponseBody> body;
    std::string expected;
  };
  // An `error` object without a `message` lets the top-level `message` speak, but an empty `error`
  // string ends the search and the whole body is printed as compact JSON. A JSON null counts as no
  // body, while an empty text body stays an empty message. In a `detail` list, entries without a
  // string `msg` are skipped if another entry can be described; if none can, the whole body is
  // printed.
  const Case cases[] = {
      {std::nullopt, "status code (no body)"},
      {json_body("null"), "status code (no body)"},
      {err::ResponseBody::text("plain words"), "plain words"},
      {err::ResponseBody::text(""), ""},
      {err::ResponseBody::text(long_text), long_text},
      {json_body(R"("oops")"), "oops"},
      {json_body(R"("")"), R"("")"},
      {json_body("true"), "true"},
      {json_body("[1, 2]"), "[1,2]"},
      {json_body(R"({"error": "bad key"})"), "bad key"},
      {json_body(R"({"error": {"message": "inner"}})"), "inner"},
      {json_body(R"({"error": {"code": "x"}, "message": "top"})"), "top"},
      {json_body(R"({"error": "", "message": "m"})"), R"({"error":"","message":"m"})"},
      {json_body(R"({"message": "plain"})"), "plain"},
      {json_body(R"({"detail": "as text"})"), "as text"},
      {json_body(R"({"detail": [{"loc": ["body", "questions", "done", "type"], "msg": "field required"},
                                {"loc": ["query", 0], "msg": "bad"}]})"),
       "questions.done.type: field required; query.0: bad"},
      {json_body(R"({"detail": [{"loc": ["body"], "msg": "m1"}, {"loc": "x", "msg": "m2"}, {"msg": 3}]})"), "m1; m2"},
      {json_body(R"({"detail": [{"loc": [null, true], "msg": "m"}]})"), "null.true: m"},
      {json_body(R"({"detail": [{"msg": 3}]})"), R"({"detail":[{"msg":3}]})"},
      {json_body(R"({"detail": [1, 2]})"), R"({"detail":[1,2]})"},
      {json_body(R"({"detail": {"message": "dm"}})"), "dm"},
      {json_body(R"({"detail": 5})"), R"({"detail":5})"},
      {json_body(R"({"other": 1})"), R"({"other":1})"},
      {json_body(list_250), list_250.substr(0, 200) + "\u2026"},
      {json_body(list_200), list_200},
      {json_body(accented), "[\"" + repeated("\xC3\xA9", 198) + "\u2026"},
  };
  for (const auto& c : cases) {
    // Status and headers are the same for each case, so a difference in the message can only come
    // from the body.
    err::ApiError api("POST http://h/v1/kelthorne", 502, {}, c.body);
    EXPECT_EQ(api.message(), c.expected);
  }
}

// The full text is the description, the status, the message and, if there is one, the request ID
// in parentheses. An ID is taken only from a header value that reads as plain text.
TEST(ApiError, TextCarriesDescriptionStatusMessageAndRequestId) {
  // With no headers at all there is no ID, and the text ends right after the message.
  err::ApiError plain("POST http://h/v1/kelthorne", 502, {}, std::nullopt);
  EXPECT_EQ(err::Error(plain).message(), "POST http://h/v1/kelthorne: 502 status code (no body)");

  struct Case {
    std::string id;
    std::optional<std::string> expected;
  };
  // A tab is accepted inside an ID, but the DEL character and bytes outside ASCII make the value
  // unusable. An empty value still counts as an ID, so its text ends in "(request_id=)".
  const Case cases[] = {
      {"req-1", "req-1"}, {"", ""}, {"a\tb", "a\tb"}, {"bad\x7F", std::nullopt}, {"caf\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderMap headers;
    headers.append("x-vantelby-request-id", c.id);
    // The second value must never show up: the first one wins, and when the first is unusable the
    // ID is absent instead of falling back to this one.
    headers.append("x-vantelby-request-id", "second");
    err::ApiError api("GET http://h/x", 429, headers, json_body(R"({"error": "slow down"})"));
    EXPECT_EQ(api.request_id, c.expected);
    // An absent ID drops the whole parenthesis, whereas an empty one keeps it, so the optional
    // itself is tested and not the string's length.
    EXPECT_EQ(api.text(), c.expected ? "GET http://h/x: 429 slow down (request_id=" + *c.expected + ")"
                                     : std::string("GET http://h/x: 429 slow down"));
  }
}

TEST(Error, TextsOfEveryForm) {
  struct Case {
    err::Error error;
    std::string_view text;
  };
  const Case cases[] = {
      {err::Error::invalid("refused"), "refused"},
      {err::Error::Question{"", "a request must ask at least one question"},
       "a request must ask at least one question"},
      {err::Error::Question{"a\"b\n\tc\\", "m"}, "question \"a\\\"b\\n\\tc\\\\\": m"},
      {err::Error::Connection{"the service is away", std::nullopt}, "the service is away"},
      {err::Error::Timeout{Duration(1, 500'000'000)}, "the request timed out after 1500ms"},
      {err::Error::Timeout{Duration(0, 999'999)}, "the request timed out after 0ms"},
      {err::Error::Timeout{Duration::max()}, "the request timed out after 18446744073709551615999ms"},
      {err::Error::Decode{"answers.x.noul", std::nullopt, std::nullopt, 200},
       "the response has a missing or unreadable field at \"answers.x.noul\""},
      {err::Error::WrongKind{"n", "score", "noul"}, "answer \"n\" is a score answer, not a noul answer"},
      {err::Error::MissingAnswer{"n\x01"}, "the response has no answer named \"n\\u{1}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);

  // The factory puts its own prefix and the words for the error kind before the platform's text.
  // The Connection value in the table is built directly and prints nothing but its own text.
  auto connection = err::Error::connection(
      platform::http::Error{platform::http::ErrorKind::Unreachable, "Couldn't connect to server", nullptr});
  EXPECT_EQ(connection.message(), "connection error: could not connect: Couldn't connect to server");
  // ASSERT leaves the test on failure, so the next line never reads through an empty cause.
  ASSERT_TRUE(connection.get_if<err::Error::Connection>()->cause.has_value());
  // The original error travels along as the cause, so callers can branch on its kind without
  // parsing the message.
  EXPECT_EQ(connection.get_if<err::Error::Connection>()->cause->kind, platform::http::ErrorKind::Unreachable);
}

// Tests the helpers behind the `detail` messages one at a time. An entry needs a string `msg` to
// be described; its location is optional extra detail.
TEST(Error, ValidationEntriesAndLocationParts) {
  EXPECT_EQ(err::describe_entry(Json::parse(R"({"loc": ["body"], "msg": "m"})")), std::optional<std::string>("m"));
  EXPECT_EQ(err::describe_entry(Json::parse(R"({"loc": "x", "msg": "m"})")), std::optional<std::string>("m"));
  // The part "body" is dropped wherever it stands, not just at the front: a, body, 2 becomes
  // "a.2".
  EXPECT_EQ(err::describe_entry(Json::parse(R"({"loc": ["a", "body", 2], "msg": "m"})")),
            std::optional<std::string>("a.2: m"));
  // A missing text and a value that isn't an object both give nullopt, which lets the caller skip
  // the entry and go on with the next.
  EXPECT_EQ(err::describe_entry(Json::parse(R"({"msg": null})")), std::nullopt);
  EXPECT_EQ(err::describe_entry(Json::parse("7")), std::nullopt);
  // Strings are rendered without JSON quotes, other values as their JSON text, so that parts can
  // be joined with dots into a path.
  EXPECT_EQ(err::render_part(Json("s")), "s");
  EXPECT_EQ(err::render_part(Json(0)), "0");
  EXPECT_EQ(err::render_part(Json(nullptr)), "null");
}

// Three layers are merged: the configured headers, the request's headers over them, and the
// client's own on top. A replaced header keeps its earlier place in the order, and new ones go to
// the end.
TEST(Transport, HeadersLayTheRequestOverTheConfigurationAndAddTheClientsOwn) {
  HeaderMap configured, request;
  configured.insert("a", "1");
  // A caller can't choose the user agent; the client's own value takes over in the same place.
  configured.insert("user-agent", "mine");
  configured.insert("both", "configured");
  // The retry count is left out of the result, whether it comes from the configuration or from the
  // request.
  configured.insert("x-vantelby-retry-count", "9");
  configured.insert("authorization", "Basic old");
  request.append("both", "first");
  // With two values for one name in the request, the last one replaces the configured value and
  // just one line remains.
  request.append("both", "last");
  request.insert("b", "2");
  // Written in another case than the configured one, to show that names are matched without regard
  // to case when the count is dropped.
  request.insert("X-Vantelby-Retry-Count", "3");

  auto built = transport::headers(configured, request, std::string("sk-key"), true);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // The headers are flattened into lines so that a single comparison covers names, values, order
  // and the absence of extra headers.
  std::vector<std::string> lines;
  for (const auto& [name, value] : *built) lines.push_back(name + ": " + value);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "a: 1", "user-agent: " + transport::AGENT(), "both: last", "authorization: Bearer sk-key",
                       "b: 2", "accept: application/json", "x-vantelby-sdk: " + transport::AGENT(),
                       "x-vantelby-runtime: " + transport::RUNTIME(), "content-type: application/json"}));
  EXPECT_EQ(transport::AGENT(), "orwick-cpp/1.0.0");
  // Only the frame of the runtime text is fixed here, so the test holds whatever stands between
  // the prefix and the closing parenthesis.
  EXPECT_TRUE(transport::RUNTIME().starts_with("c++/"));
  EXPECT_TRUE(transport::RUNTIME().ends_with(")"));

  // The last argument says whether a body follows. Without a body there is no content type, and
  // without a key no authorization header is added.
  auto no_body = transport::headers({}, {}, std::nullopt, false);
  ASSERT_TRUE(no_body.has_value());
  EXPECT_FALSE(no_body->contains("content-type"));
  EXPECT_FALSE(no_body->contains("authorization"));
}

// A client without a key counts as local-only and must refuse credentials that come in through
// ordinary headers. The names are given in mixed case because the check ignores case.
TEST(Transport, CredentialHeadersNeedAKeyAndTheKeyMustBeSendable) {
  for (std::string_view name :
       {"Cookie", "proxy-authorization", "Authorization", "api-key", "X-API-Key", "x-session-token", "client-secret"}) {
    HeaderMap configured;
    configured.insert(name, "v");
    auto without = transport::headers(configured, {}, std::nullopt, false);
    ASSERT_FALSE(without.has_value()) << name;
    EXPECT_EQ(without.error().message(), "a local-only client can't send authorization or other credential headers");
    // The same header passes once a key is present, so it is the missing key and not the name that
    // causes the refusal.
    EXPECT_TRUE(transport::headers(configured, {}, std::string("k"), false).has_value()) << name;
  }
  HeaderMap set_cookie;
  // Not treated as a credential here, although redact does mask its value in printed headers.
  set_cookie.insert("set-cookie", "v");
  EXPECT_TRUE(transport::headers(set_cookie, {}, std::nullopt, false).has_value());

  // A line feed would end the header line, so the key is refused before anything is sent. The
  // message describes the problem without repeating the key.
  auto line_feed = transport::headers({}, {}, std::string("key\n"), false);
  ASSERT_FALSE(line_feed.has_value());
  EXPECT_EQ(line_feed.error().message(),
            "the API key contains a character that can't be sent in an HTTP header; check it for spaces or line "
            "breaks");
  // Spaces inside the key and bytes above ASCII are accepted; not everything unusual is refused.
  EXPECT_TRUE(transport::headers({}, {}, std::string("a key \xC3\xA9"), false).has_value());

  HeaderMap bad_name;
  // The map takes the malformed name without complaint; it is transport::headers that reports it.
  bad_name.insert("bad name", "v");
  EXPECT_EQ(transport::headers(bad_name, {}, std::string("k"), false).error().message(),
            "bad name isn't a valid HTTP header name");
  HeaderMap bad_value;
  // The value must not leak into the error. It can't be shown as text, so it turns into "<not
  // text>", and as this is a credential header that phrase is masked as well: the first word stays
  // and the rest becomes ***.
  bad_value.insert("x-api-key", "secret-value\r\nx: y");
  EXPECT_EQ(transport::headers(bad_value, {}, std::string("k"), false).error().message(),
            "<not *** isn't a valid HTTP header value");
}

// Redaction keeps names and order but hides credential values, so that headers can be printed in
// messages.
TEST(Transport, RedactionMasksCredentials) {
  HeaderMap map;
  map.append("authorization", "Bearer abcdefgh1234");
  map.append("x-api-key", "12345");
  map.append("cookie", "c=1");
  map.append("accept", "application/json");
  EXPECT_EQ(transport::redact(map),
            "authorization: Bearer ***1234, x-api-key: ***, cookie: ***, accept: application/json");

  struct Case {
    std::string_view name, value, shown;
  };
  // A credential of two words keeps the first, which is the scheme, and masks the second. The last
  // four characters are shown for secrets of 10 or 11 characters here, while one of 8 is hidden
  // completely, since four characters would give away half of it. Extra spaces around the secret
  // are dropped before its length counts.
  const Case cases[] = {
      {"x-session-token", "anything", "***"},
      {"client-secret", "anything", "***"},
      {"set-cookie", "a=b", "***"},
      {"api-key", "k", "***"},
      {"x-other", "caf\xC3\xA9", "<not text>"},
      {"authorization", "caf\xC3\xA9", "<not ***"},
      {"authorization", "Bearer abcdefgh", "Bearer ***"},
      {"proxy-authorization", "Basic   abcdefghij  ", "Basic ***ghij"},
      {"x-api-key", "abcdefghijk", "***hijk"},
      {"accept", "text/plain", "text/plain"},
  };
  for (const auto& c : cases) {
    HeaderMap one;
    one.append(c.name, std::string(c.value));
    EXPECT_EQ(transport::redact(one), std::string(c.name) + ": " + std::string(c.shown));
  }
  // An empty map gives an empty string, with no stray separator.
  EXPECT_EQ(transport::redact({}), "");
}

// A reply is read as JSON if the whole text parses, and kept as text otherwise, so a broken body
// still reaches the error message.
TEST(Transport, BodiesReadAsJsonOrText) {
  EXPECT_FALSE(transport::parse_body("").has_value());
  EXPECT_EQ(transport::parse_body(R"({"a": 1})"), json_body(R"({"a":1})"));
  EXPECT_EQ(transport::parse_body(" 3 "), json_body("3"));
  EXPECT_EQ(transport::parse_body("plain words"), err::ResponseBody::text("plain words"));
  EXPECT_EQ(transport::parse_body("{"), err::ResponseBody::text("{"));
  // A byte that isn't valid UTF-8 is replaced by U+FFFD, which keeps the text printable.
  EXPECT_EQ(transport::parse_body("\xFF{"), err::ResponseBody::text("\xEF\xBF\xBD{"));
  // A leading byte order mark makes the body text even though JSON follows it. The JSON library
  // would skip the mark by itself, so the difference is deliberate to test.
  EXPECT_EQ(transport::parse_body("\xEF\xBB\xBF{}"), err::ResponseBody::text("\xEF\xBB\xBF{}"));
  // For a repeated key the last value counts.
  EXPECT_EQ(transport::parse_body(R"({"a": 1, "a": 2})"), json_body(R"({"a":2})"));
}

TEST(DecisionRequest, ReadsAPeersRequestAndWritesItInOrder) {
  namespace nd = orwick::nip_dec;
  // The keys arrive in another order and with an unknown one. The unknown key is ignored and lost
  // on writing, and the output order is fixed as model, state, questions.
  auto read = nd::DecisionRequest::from_value(Json::parse(R"({"questions": {}, "state": "s", "model": "m", "x": 1})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->model, "m");
  EXPECT_EQ(read->state, nd::State{nd::State::Text{"s"}});
  EXPECT_TRUE(read->questions.empty());
  EXPECT_EQ(read->to_value().dump(), R"({"model":"m","state":"s","questions":{}})");

  struct Case {
    std::string_view json, message;
  };
  // The checks run in the order model, state, questions, and the first failure is reported: with
  // both model and state set to 3, only the model is named. A missing field gives the same message
  // as one of the wrong type, and a null state is refused too.
  const Case cases[] = {
      {"[]", "a decision request is a JSON object"},
      {R"({"state": "s", "questions": {}})", "a decision request names a `model`"},
      {R"({"model": "", "state": "s", "questions": {}})", "a decision request names a `model`"},
      {R"({"model": 3, "state": 3, "questions": {}})", "a decision request names a `model`"},
      {R"({"model": "m", "state": 3, "questions": {}})", "a decision request's `state` is a string or a JSON object"},
      {R"({"model": "m", "state": [1], "questions": {}})", "a decision request's `state` is a string or a JSON object"},
      {R"({"model": "m", "state": null, "questions": {}})",
       "a decision request's `state` is a string or a JSON object"},
      {R"({"model": "m", "questions": {}})", "a decision request's `state` is a string or a JSON object"},
      {R"({"model": "m", "state": {}, "questions": []})", "a decision request's `questions` is an object"},
      {R"({"model": "m", "state": {}})", "a decision request's `questions` is an object"},
  };
  for (const auto& c : cases) {
    auto refused = nd::DecisionRequest::from_value(Json::parse(c.json));
    ASSERT_FALSE(refused.has_value()) << c.json;
    EXPECT_EQ(refused.error().kind(), err::Error::Kind::Invalid);
    EXPECT_EQ(refused.error().message(), c.message);
  }

  // State::from_value is more lenient than the request reader above: null becomes the empty
  // string, and numbers and lists become their compact JSON as text. Objects stay objects.
  EXPECT_EQ(nd::State::from_value(Json(nullptr)).to_value().dump(), R"("")");
  EXPECT_EQ(nd::State::from_value(Json(3)).to_value().dump(), R"("3")");
  EXPECT_EQ(nd::State::from_value(Json::parse("[1, 2]")).to_value().dump(), R"("[1,2]")");
  // Going through an Entry must give the same state as reading the JSON directly.
  EXPECT_EQ(nd::State::from_entry(orwick::questions::Entry::from_value(Json::parse("[1, 2]"))).to_value().dump(),
            R"("[1,2]")");
  EXPECT_EQ(nd::State::from_entry(orwick::questions::Entry()).to_value().dump(), R"("")");
  // Key order is kept as read, not sorted, which is why the tests use ordered_json.
  EXPECT_EQ(nd::State::from_value(Json::parse(R"({"b": 1, "a": 2})")).to_value().dump(), R"({"b":1,"a":2})");

  // The third version part is dropped and a prefix added, so 1.13.0 becomes 1.13, and "latest"
  // maps to a fixed version. A name that already has an owner before a slash passes unchanged.
  EXPECT_EQ(nd::openrouter_model("orwick-1.13.0"), "vantelby/orwick-1.13");
  EXPECT_EQ(nd::openrouter_model("orwick-latest"), "vantelby/orwick-1.13");
  EXPECT_EQ(nd::openrouter_model("someone/model"), "someone/model");
  EXPECT_EQ(nd::openrouter_model("orwick-2"), "vantelby/orwick-2");
  EXPECT_EQ(nd::openrouter_model(""), "vantelby/");
}

}  // namespace
