// The client against a loopback server that plays OpenRouter. Retry waits run on a
// manual clock, so no test sleeps for them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>

#include "openrouter/openrouter.h"
#include "platform/clock.h"
#include "platform/record.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using openrouter::ChatRequest;
using openrouter::Client;
using openrouter::Config;
using openrouter::Error;
using openrouter::Message;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The record a structured call reads in these tests.
struct Verdict {
  std::string answer;
  // `structured<Verdict>` builds its record through this function; the text returned on failure
  // ends up in the shape error whose message the tests compare.
  static std::expected<Verdict, std::string> from_json(const Json& value) {
    Verdict out;
    // The read writes into `out` and reports success separately in `r`, so `out` may be returned
    // once `r` has been checked and not before.
    auto r = platform::record::read(value, {"Verdict"}, {platform::record::required("answer", out.answer)});
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }
};

HttpReply json_reply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Both arguments are spliced in as raw JSON, so a text has to bring its own quotes: "\"hello\""
// gives "content":"hello", while null gives a JSON null. Tests below compare the fixed id, model,
// token total and cost of 0.25, so changing them here breaks those tests.
std::string chat_body(const std::string& content_json, const char* finish = "\"stop\"") {
  return R"({"id":"gen-1","model":"vendor/model","choices":[{"message":{"role":"assistant","content":)" + content_json +
         R"(},"finish_reason":)" + finish +
         R"(}],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10,"cost":0.25}})";
}

// A server that answers the scripted replies in turn, repeating the last.
class Scripted {
 public:
  // Needs at least one reply: with an empty list size() - 1 wraps round and the index would point
  // past the end. The handler captures `this`, so the object must stay where it was built.
  explicit Scripted(std::vector<HttpReply> replies)
      : replies_(std::move(replies)), server_([this](const HttpRequest&) {
          std::lock_guard lock(mutex_);
          // With two replies, requests one to four get indexes 0, 1, 1, 1: the counter goes on
          // rising and min holds the index at the last reply.
          const std::size_t i = std::min(next_++, replies_.size() - 1);
          return replies_[i];
        }) {}

  std::string base() const { return server_.base() + "/api/v1"; }
  std::vector<HttpRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mutex_;
  std::size_t next_ = 0;
  std::vector<HttpReply> replies_;
  // Has to stay the last member: it is built after the mutex, counter and replies that its handler
  // uses, and destroyed before them.
  HttpServer server_;
};

// Appends a slash that with_base_url strips again, so each caller covers the trimming too. The
// default of two retries allows three exchanges; the waits between them land on `clock`, where the
// tests read them back.
Client client_for(const std::string& base, const platform::clock::Clock& clock, std::uint32_t retries = 2) {
  Config config = Config::with_base_url(Config::make(openrouter::ApiKey::make("sk-test")), base + "/");
  config.retries = retries;
  auto client = Client::make(std::move(config), clock);
  EXPECT_TRUE(client);
  return std::move(*client);
}

ChatRequest simple_request() { return ChatRequest::make("vendor/model", {Message::system("s"), Message::user("u")}); }

TEST(OpenRouterClient, PostsTheBodyWithItsHeaders) {
  Scripted server({json_reply(200, chat_body("\"hello\""))});
  platform::clock::ManualClock clock;
  const Client client = client_for(server.base(), clock);
  auto reply = client.chat(simple_request());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->id, "gen-1");
  EXPECT_EQ(reply->choices.at(0).message.content, "hello");
  EXPECT_EQ(reply->usage.cost, 0.25);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/chat/completions");
  EXPECT_EQ(seen[0].body, simple_request().to_bytes());
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-title"), "Velquarine");
  EXPECT_FALSE(seen[0].header("http-referer"));
  EXPECT_FALSE(seen[0].header("user-agent"));
}

TEST(OpenRouterClient, AttributionHeadersFollowTheConfiguration) {
  Scripted server({json_reply(200, chat_body("\"x\""))});
  platform::clock::ManualClock clock;
  Config config = Config::with_base_url(Config::make(openrouter::ApiKey::make("k")), server.base());
  config.title.reset();
  auto plain = Client::make(config, clock);
  ASSERT_TRUE(plain->chat(simple_request()));
  // The first client has already sent its request, so seen[0] is the one without attribution; the
  // second client, made from the changed configuration, supplies seen[1].
  config.referer = "https://example.test/app";
  config.title = "Tool";
  ASSERT_TRUE(Client::make(config, clock)->chat(simple_request()));
  const auto seen = server.requests();
  EXPECT_FALSE(seen[0].header("x-title"));
  EXPECT_FALSE(seen[0].header("http-referer"));
  EXPECT_EQ(seen[1].header("x-title"), "Tool");
  EXPECT_EQ(seen[1].header("http-referer"), "https://example.test/app");
}

TEST(OpenRouterClient, ReadsTheTokenFileAtEveryAttempt) {
  test_support::TempDir dir;
  const auto token_file = dir.write("token", "first-token\n");
  std::atomic<int> calls = 0;
  HttpServer server([&](const HttpRequest&) {
    if (calls++ == 0) {
      // The file is replaced before the 503 is returned, so the new token is in place when the
      // client tries again. A token read once per call would be sent twice and fail the check on
      // seen[1].
      dir.write("token", "second-token");
      return json_reply(503, "busy");
    }
    return json_reply(200, chat_body("\"ok\""));
  });
  platform::clock::ManualClock clock;
  Config config = Config::with_base_url(Config::make(openrouter::ApiKey::make("key")), server.base());
  config.key_file = token_file;
  ASSERT_TRUE(Client::make(config, clock)->chat(simple_request()));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer first-token");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer second-token");
  EXPECT_EQ(seen[0].body, seen[1].body);
}

TEST(OpenRouterClient, RetriesOnlyWhatIsWorthIt) {
  HttpReply retry_120 = json_reply(429, "{}");
  retry_120.headers = {{"Retry-After", "120"}};
  HttpReply retry_0 = json_reply(429, "{}");
  // A signed zero still reads as a number of seconds. The wait is recorded as 0s rather than
  // skipped, which the case below expects.
  retry_0.headers = {{"Retry-After", "+0"}};
  HttpReply retry_date = json_reply(429, "{}");
  retry_date.headers = {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}};
  const HttpReply ok = json_reply(200, chat_body("\"done\""));

  struct Case {
    const char* name;
    std::vector<HttpReply> replies;
    std::size_t exchanges;
    std::vector<platform::clock::Steady::duration> waits;
    std::string error;  // empty when the call succeeds
  };
  // The back-off waits are 500 ms, then 1 s. A list shorter than `exchanges` repeats its last
  // reply, so one 429 object serves three attempts. An error object inside a 200 is judged by its
  // integer code: 429 is retried, 400 is final, and a missing, text or fractional code is retried.
  // A 200 whose body can't be read is final. "still down" in the first case shows that the last
  // attempt supplies the message.
  const Case cases[] = {
      {"three 503s",
       {json_reply(503, "down"), json_reply(503, "down"), json_reply(503, "still down")},
       3,
       {500ms, 1s},
       "OpenRouter returned HTTP 503 (ServiceUnavailable): still down"},
      {"400 is final",
       {json_reply(400, R"({"error":{"message":"bad model"}})")},
       1,
       {},
       "OpenRouter returned HTTP 400 (BadRequest): bad model"},
      {"401 is final", {json_reply(401, "who")}, 1, {}, "OpenRouter returned HTTP 401 (Unauthorized): who"},
      {"retry-after 120 waits 60 s", {retry_120, ok}, 2, {60s}, ""},
      {"retry-after 0 retries at once", {retry_0, ok}, 2, {0s}, ""},
      {"an HTTP date waits the back-off", {retry_date, ok}, 2, {500ms}, ""},
      {"error object with code 429",
       {json_reply(200, R"({"error":{"message":"slow down","code":429}})")},
       3,
       {500ms, 1s},
       "OpenRouter returned HTTP 429 (TooManyRequests): slow down"},
      {"error object without a code", {json_reply(200, R"({"error":{"message":"upstream"}})"), ok}, 2, {500ms}, ""},
      {"error object with a text code",
       {json_reply(200, R"({"error":{"message":"m","code":"429"}})"), ok},
       2,
       {500ms},
       ""},
      {"error object with a fractional code",
       {json_reply(200, R"({"error":{"message":"m","code":400.0}})"), ok},
       2,
       {500ms},
       ""},
      {"error object with code 400",
       {json_reply(200, R"({"error":{"message":"m","code":400}})")},
       1,
       {},
       "OpenRouter returned HTTP 400 (BadRequest): m"},
      {"a body that is not JSON",
       {json_reply(200, "<html>oops</html>")},
       1,
       {},
       "OpenRouter's response couldn't be read: invalid literal; last read: "
       "'<' at line 1 column 1: <html>oops</html>"},
      {"a body that is not the record",
       {json_reply(200, R"({"choices":[{}]})")},
       1,
       {},
       R"(OpenRouter's response couldn't be read: missing field `message`: {"choices":[{}]})"},
  };
  for (const Case& c : cases) {
    Scripted server(c.replies);
    platform::clock::ManualClock clock;
    auto reply = client_for(server.base(), clock).chat(simple_request());
    EXPECT_EQ(server.requests().size(), c.exchanges) << c.name;
    // Exact equality works because the manual clock notes the waits asked for, not time that
    // passed.
    EXPECT_EQ(clock.sleeps(), c.waits) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(reply) << c.name << ": " << reply.error().message();
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().message(), c.error) << c.name;
    }
  }
}

TEST(OpenRouterClient, ApiErrorsKeepABoundedBodyAndAShortMessage) {
  HttpReply page = json_reply(502, std::string(20000, 'p'));
  page.content_type = "text/html";
  HttpReply object = json_reply(500, R"({"error":{"message":"model crashed","code":500},"detail":"x"})");
  Scripted server({page, object});
  platform::clock::ManualClock clock;
  // Without retries one call uses up one reply, so the first call gets the page and the second the
  // object.
  auto first = client_for(server.base(), clock, 0).chat(simple_request());
  ASSERT_FALSE(first);
  const auto* api = first.error().get<Error::Api>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status, 502);
  EXPECT_EQ(api->kind, openrouter::ApiErrorKind::BadGateway);
  // The page isn't an error object, so its own text becomes the message, cut to 400 characters
  // with the ellipsis on top.
  EXPECT_EQ(api->message, std::string(400, 'p') + "\u2026");
  EXPECT_EQ(api->body, std::string(8192, 'p'));
  EXPECT_FALSE(api->retry_after);

  auto second = client_for(server.base(), clock, 0).chat(simple_request());
  api = second.error().get<Error::Api>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->message, "model crashed");
  EXPECT_EQ(api->body, R"({"error":{"message":"model crashed","code":500},"detail":"x"})");
}

// A connection that was never made is told at once with its cause, sent nothing and
// is not tried again; one that broke off after it was made is retried.
TEST(OpenRouterClient, TransportFailuresAreRetriedAndNeverNameTheAddress) {
  std::string base;
  {
    // Lives just long enough to be given a port. Once the block ends nothing listens there, so
    // connecting to `base` is refused.
    HttpServer gone([](const HttpRequest&) { return HttpReply{}; });
    base = gone.base();
  }
  platform::clock::ManualClock clock;
  auto reply = client_for(base + "/secret-path", clock).chat(simple_request());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), Error::Kind::Unreachable);
  EXPECT_TRUE(reply.error().never_sent());
  EXPECT_TRUE(reply.error().message().starts_with("couldn't reach OpenRouter: ")) << reply.error().message();
  EXPECT_NE(reply.error().message().find("(Connection refused)"), std::string::npos) << reply.error().message();
  EXPECT_EQ(reply.error().message().find("127.0.0.1"), std::string::npos) << reply.error().message();
  EXPECT_EQ(reply.error().message().find("secret-path"), std::string::npos);
  // Two retries were allowed, yet no wait was recorded: the call gave up after the first refusal.
  EXPECT_TRUE(clock.sleeps().empty());

  HttpServer cut([](const HttpRequest&) {
    HttpReply reply;
    reply.content_type = "application/octet-stream";
    reply.chunks = {"{\"id\":"};
    reply.cut = true;
    return reply;
  });
  auto broke = client_for(cut.base(), clock).chat(simple_request());
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().kind(), Error::Kind::Unreachable);
  EXPECT_FALSE(broke.error().never_sent());
  // The refused call left no sleeps on this shared clock, so both waits belong to the broken
  // connection. The extra parentheses keep the macro from splitting the braces at the comma.
  EXPECT_EQ(clock.sleeps(), (std::vector<platform::clock::Steady::duration>{500ms, 1s}));

  auto bad = client_for("not a url", clock, 0).chat(simple_request());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Unreachable);
}

TEST(OpenRouterClient, ASlowBodyEndsInTheTimeOut) {
  HttpReply drip;
  drip.content_type = "application/octet-stream";  // not compressed: each piece leaves at once
  drip.chunks = std::vector<std::string>(50, " ");
  // Fifty pieces 100 ms apart take about 5 s. Each gap is shorter than the 300 ms time-out, so the
  // test passes only if the limit covers the whole exchange and not just the silence between
  // pieces.
  drip.chunk_delay = 100ms;
  Scripted server({drip});
  platform::clock::ManualClock clock;
  Config config = Config::with_base_url(Config::make(openrouter::ApiKey::make("k")), server.base());
  config.timeout = 300ms;
  config.retries = 0;
  auto reply = Client::make(config, clock)->chat(simple_request());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "the request to OpenRouter timed out");
}

TEST(OpenRouterClient, BodiesAreDecodedByTheirCharacterSet) {
  // Byte E9 is é in ISO-8859-1 but an incomplete sequence in UTF-8.
  HttpReply latin = json_reply(200, chat_body("\"caf\xE9\""));
  latin.content_type = "application/json; charset=ISO-8859-1";
  // The same bytes without the ISO-8859-1 label are read as UTF-8: the stray byte becomes one
  // U+FFFD and the reply still parses.
  HttpReply broken = json_reply(200, chat_body("\"caf\xE9\""));
  Scripted server({latin, broken});
  platform::clock::ManualClock clock;
  const Client client = client_for(server.base(), clock);
  EXPECT_EQ(client.chat(simple_request())->choices.at(0).message.content, "caf\u00e9");
  EXPECT_EQ(client.chat(simple_request())->choices.at(0).message.content, "caf\uFFFD");
}

TEST(OpenRouterClient, TheGoogleDialectSendsTheRewrittenBody) {
  Scripted server({json_reply(200, chat_body("\"x\""))});
  platform::clock::ManualClock clock;
  Config config = Config::with_base_url(Config::make(openrouter::ApiKey::make("k")), server.base());
  config.dialect = openrouter::Dialect::Google;
  // The caller builds the request as for the other dialect; the rewriting happens on the way out,
  // turning effort "max" into "high" under another member and dropping `usage`.
  ASSERT_TRUE(Client::make(config, clock)->chat(ChatRequest::make("g", {Message::user("u")}).effort("max")));
  EXPECT_EQ(server.requests().at(0).body,
            R"({"model":"g","messages":[{"role":"user","content":"u"}],"stream":false,"reasoning_effort":"high"})");
}

TEST(OpenRouterClient, StructuredRepliesReadTheFirstJsonValue) {
  struct Case {
    const char* name;
    std::string content;  // JSON text of the message content
    const char* finish;
    std::string error;  // empty when the record reads
  };
  // Three outcomes: a JSON value that fits, with fences or trailing words tolerated; a reply
  // without text, reported as an unreadable response with its finish reason, where null reads
  // "unknown"; and text without a fitting value, reported as a shape mismatch. The empty fence
  // belongs to the last group, since its text isn't blank.
  const Case cases[] = {
      {"fenced with line breaks", R"("```json\n{\"answer\":\"yes\"}\n```")", "\"stop\"", ""},
      {"fenced on one line", R"("```json{\"answer\":\"yes\"}```")", "\"stop\"", ""},
      {"bare object and a sentence", R"("{\"answer\":\"yes\"} I hope this helps.")", "\"stop\"", ""},
      {"empty with finish length", R"("")", "\"length\"",
       "OpenRouter's response couldn't be read: the reply has no text (finish reason length): "},
      {"blank without a finish reason", R"("  \n")", "null",
       "OpenRouter's response couldn't be read: the reply has no text (finish reason unknown): "},
      {"no content at all", "null", "\"stop\"",
       "OpenRouter's response couldn't be read: the reply has no text (finish reason stop): "},
      {"an empty fence", R"("```json```")", "\"stop\"",
       "the reply doesn't match the requested shape: the reply holds no JSON value: ```json```"},
      {"a missing field", R"("{\"other\":1}")", "\"stop\"",
       R"(the reply doesn't match the requested shape: missing field `answer`: {"other":1})"},
      {"prose", R"("Sure!")", "\"stop\"",
       "the reply doesn't match the requested shape: invalid literal; last "
       "read: 'S' at line 1 column 1: Sure!"},
  };
  for (const Case& c : cases) {
    Scripted server({json_reply(200, chat_body(c.content, c.finish))});
    platform::clock::ManualClock clock;
    // The schema sent here doesn't demand `answer`, so the missing-field case shows that
    // Verdict::from_json, not the schema, checks the reply.
    auto reply = client_for(server.base(), clock)
                     .structured<Verdict>(simple_request(), "verdict", Json::parse(R"({"type":"object"})"));
    const Json sent = Json::parse(server.requests().at(0).body);
    EXPECT_EQ(sent["response_format"]["json_schema"]["name"], "verdict") << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply->value.answer, "yes") << c.name;
      // `text` keeps what the model wrote, fences and trailing sentence included; parsing
      // c.content undoes the JSON escaping for the comparison.
      EXPECT_EQ(reply->text, Json::parse(c.content).get<std::string>()) << c.name;
      EXPECT_EQ(reply->model, "vendor/model");
      EXPECT_EQ(reply->finish_reason, "stop");
      EXPECT_EQ(reply->usage.total_tokens, 10u);
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().message(), c.error) << c.name;
      // A shape error still carries the usage, since the exchange itself succeeded and had a cost.
      // For the cases without text, get returns null and the check is skipped.
      if (const auto* shape = reply.error().get<Error::Shape>()) {
        EXPECT_EQ(shape->usage.cost, 0.25) << c.name;
      }
    }
  }

  Scripted empty({json_reply(200, R"({"choices":[]})")});
  platform::clock::ManualClock clock;
  auto none = client_for(empty.base(), clock).structured<Verdict>(simple_request(), "v", Json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "OpenRouter's response couldn't be read: the response has no choices: ");
}

TEST(OpenRouterClient, ElapsedTimeCountsTheRetryWaits) {
  Scripted server({json_reply(503, "x"), json_reply(200, chat_body(R"("{\"answer\":\"y\"}")"))});
  platform::clock::ManualClock clock;
  auto reply = client_for(server.base(), clock).structured<Verdict>(simple_request(), "v", Json::object());
  ASSERT_TRUE(reply) << reply.error().message();
  // The manual clock moves by the 500 ms back-off alone; the real time of the two exchanges
  // doesn't count, which makes an exact value possible.
  EXPECT_EQ(reply->elapsed_ms, 500u);
}

TEST(OpenRouterClient, EmbeddingsComeBackInInputOrder) {
  // Each vector holds its own input position, which makes the order visible: indexes 2, 0, 1 have
  // to come out as {0}, {1}, {2}. The second reply carries no indexes.
  Scripted server({json_reply(200, R"({"model":"e","data":[{"index":2,"embedding":[2]},{"index":0,"embedding":[0]},)"
                                   R"({"index":1,"embedding":[1]}],"usage":{"prompt_tokens":3}})"),
                   json_reply(200, R"({"data":[{"embedding":[0]},{"embedding":[1]},{"embedding":[2]}]})")});
  platform::clock::ManualClock clock;
  const Client client = client_for(server.base(), clock);
  auto three = client.embeddings(openrouter::EmbeddingRequest::make("e", {"a", "b", "c"}));
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(three->vectors, (std::vector<std::vector<float>>{{0}, {1}, {2}}));
  EXPECT_EQ(three->usage.prompt_tokens, 3u);
  EXPECT_EQ(server.requests().at(0).path, "/api/v1/embeddings");
  EXPECT_EQ(server.requests().at(0).body, R"({"model":"e","input":["a","b","c"]})");

  // Four inputs meet the three vectors of the second reply: the mismatch refuses the whole reply
  // instead of returning a short list.
  auto four = client.embeddings(openrouter::EmbeddingRequest::make("e", {"a", "b", "c", "d"}));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message(), "OpenRouter's response couldn't be read: 3 vectors for 4 inputs: ");
}

}  // namespace
