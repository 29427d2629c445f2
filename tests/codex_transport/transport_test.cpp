// The Codex Responses transport against a loopback server that plays the Codex
// backend, and the one-shot exchange over a scripted transport.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "codex_transport/codex.h"
#include "codex_transport/oneshot.h"
#include "platform/base64.h"
#include "support/closed_port.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace codex = codex_transport::codex;
namespace oneshot = codex_transport::oneshot;
using codex_transport::transport::Reply;
using codex_transport::transport::Request;
using codex_transport::transport::Result;
using codex_transport::transport::TransportError;
using codex_transport::transport::Usage;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The manual clock's wall time, 1,700,000,000 s.
constexpr std::uint64_t kNow = 1'700'000'000;

std::string login_json(std::string_view token, std::uint64_t expires_at = kNow + 3600) {
  const std::string jwt = fmt::format("h.{}.{}",
                                      platform::base64::encode_url(fmt::format(R"({{"exp":{}}})", expires_at)), token);
  return fmt::format(R"({{"auth_mode":"chatgpt","tokens":{{"access_token":"{}","account_id":"acct-9"}}}})", jwt);
}

std::string bearer_of(std::string_view token, std::uint64_t expires_at = kNow + 3600) {
  return fmt::format("Bearer h.{}.{}", platform::base64::encode_url(fmt::format(R"({{"exp":{}}})", expires_at)), token);
}

Request format_request() {
  Request r;
  r.model = "gpt-6-sol";
  r.instructions = "Answer.";
  r.input = {Json::parse(R"({"role":"user","content":[{"type":"input_text","text":"hi"}]})")};
  r.cache_key = "cache-1";
  r.format = platform::json::Box(Json::parse(R"({"type":"json_schema","name":"next_action"})"));
  return r;
}

const std::string kCompleted =
    "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"message\",\"content\":[{\"text\":\"ok\"}]}}\n\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"model\":\"gpt-6-sol\","
    "\"usage\":{\"input_tokens\":10,\"output_tokens\":2}}}\n\n";

HttpReply sse(std::vector<std::string> chunks) {
  HttpReply r;
  r.content_type = "text/event-stream";
  r.chunks = std::move(chunks);
  return r;
}

HttpReply status_reply(int status, std::string body, std::string type = "application/json") {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

struct Backend {
  explicit Backend(std::function<HttpReply(const HttpRequest&)> handler) : server(std::move(handler)) {}
  test_support::TempDir dir;
  platform::clock::ManualClock clock;
  HttpServer server;

  codex::CodexSettings settings(std::chrono::milliseconds timeout = 10s) const {
    codex::CodexSettings s;
    s.origin = server.base();
    s.timeout = timeout;
    s.clock = &clock;
    return s;
  }
  codex::CodexTransport transport(std::chrono::milliseconds timeout = 10s) {
    const auto path = dir / "auth.json";
    if (!std::filesystem::exists(path)) dir.write("auth.json", login_json("sig-1"));
    auto made = codex::CodexTransport::make(path, "session-7", settings(timeout));
    EXPECT_TRUE(made) << made.error().message();
    return std::move(*made);
  }
};

TEST(CodexTransport, SendsTheRequestWithItsHeadersInOrder) {
  test_support::RawHttpServer server(fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      kCompleted.size(), kCompleted));
  test_support::TempDir dir;
  const platform::clock::ManualClock clock;
  codex::CodexSettings settings;
  settings.origin = server.base();
  settings.clock = &clock;
  auto transport = codex::CodexTransport::make(dir.write("auth.json", login_json("sig-1")), "session-7", settings);
  ASSERT_TRUE(transport) << transport.error().message();
  EXPECT_EQ(transport->url(), server.base() + "/backend-api/codex/responses");
  auto reply = transport->respond(format_request());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text(), "ok");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string body =
      R"({"model":"gpt-6-sol","instructions":"Answer.","input":[{"role":"user","content":[{"type":"input_text",)"
      R"("text":"hi"}]}],"text":{"format":{"type":"json_schema","name":"next_action"}},)"
      R"("reasoning":{"summary":"auto"},"prompt_cache_key":"cache-1","store":false,"stream":true,)"
      R"("include":["reasoning.encrypted_content"]})";
  EXPECT_EQ(seen[0].body, body);
  // The head as sent, without the lines the HTTP library adds on its own.
  std::string head;
  for (std::string_view rest = seen[0].head; !rest.empty();) {
    const auto end = rest.find("\r\n") + 2;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end);
    if (!line.starts_with("Host: ") && !line.starts_with("Accept-Encoding: ")) head += line;
  }
  EXPECT_EQ(head, fmt::format("POST /backend-api/codex/responses HTTP/1.1\r\n"
                              "User-Agent: dravenhal/1.0.0\r\n"
                              "originator: velquarine_dravenhal\r\n"
                              "session-id: session-7\r\n"
                              "Accept: text/event-stream\r\n"
                              "Content-Type: application/json\r\n"
                              "Authorization: {}\r\n"
                              "ChatGPT-Account-ID: acct-9\r\n"
                              "Content-Length: {}\r\n",
                              bearer_of("sig-1"), body.size()));
}

TEST(CodexTransport, BodiesKeepTheirToolMembersUnlessAFormatStandsAlone) {
  Request tools = format_request();
  tools.tools = {Json::parse(R"({"type":"function","name":"run"})")};
  tools.effort = "high";
  tools.parallel_tools = true;
  EXPECT_EQ(codex::body(tools).dump(),
            R"({"model":"gpt-6-sol","instructions":"Answer.","input":[{"role":"user","content":[{"type":"input_text",)"
            R"("text":"hi"}]}],"tools":[{"type":"function","name":"run"}],"tool_choice":"auto",)"
            R"("parallel_tool_calls":true,"store":false,"stream":true,"include":["reasoning.encrypted_content"],)"
            R"("prompt_cache_key":"cache-1","reasoning":{"summary":"auto","effort":"high"},)"
            R"("text":{"format":{"type":"json_schema","name":"next_action"}}})");
  Request plain;
  EXPECT_EQ(codex::body(plain).dump(),
            R"({"model":"","instructions":"","input":[],"tools":[],"tool_choice":"auto","parallel_tool_calls":false,)"
            R"("store":false,"stream":true,"include":["reasoning.encrypted_content"],"prompt_cache_key":"",)"
            R"("reasoning":{"summary":"auto"}})");
}

TEST(CodexTransport, StreamsDeltasFromChunksCutAnywhere) {
  const std::string delta = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"\xE2\x82\xAC!\"}\n\n";
  // Cut inside the euro sign, between the two line feeds, and mid-event.
  const std::size_t euro = delta.find("\xE2\x82\xAC") + 1;
  Backend backend([&](const HttpRequest&) {
    return sse({delta.substr(0, euro), delta.substr(euro, delta.size() - 1 - euro), "\n", kCompleted.substr(0, 30),
                kCompleted.substr(30)});
  });
  const auto transport = backend.transport();
  std::vector<std::string> deltas;
  auto reply = transport.respond_streaming(format_request(), [&](std::string_view d) { deltas.emplace_back(d); });
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(deltas, std::vector<std::string>{"\u20ac!"});
  EXPECT_EQ(reply->usage, (Usage{10, 0, 2, 0}));
  EXPECT_EQ(reply->id, "r1");
}

TEST(CodexTransport, StreamsThatStopEarlyAreStreamFailures) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string prefix;
    std::chrono::milliseconds timeout = 10s;
  };
  HttpReply cut = sse({kCompleted.substr(0, 60)});
  cut.cut = true;
  HttpReply drip = sse(std::vector<std::string>(40, ": still here\n\n"));
  drip.chunk_delay = 100ms;
  const Case cases[] = {
      {"ends before completion", sse({kCompleted.substr(0, kCompleted.size() - 1)}),
       "the response stream stopped early: the stream ended without response.completed"},
      {"connection dropped mid-event", cut, "the response stream stopped early: the transfer failed: "},
      {"a slow drip past the time-out", drip, "the response stream stopped early: the request timed out", 300ms},
      {"an empty success body", status_reply(200, ""), "the response stream stopped early: the stream ended without"},
      {"a failed response",
       sse({"data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"message\":\"boom\"}}}\n\n"}),
       "the response failed: boom"},
  };
  for (const Case& c : cases) {
    Backend backend([&](const HttpRequest&) { return c.reply; });
    auto reply = backend.transport(c.timeout).respond(format_request());
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().message().starts_with(c.prefix)) << c.name << ": " << reply.error().message();
    EXPECT_EQ(reply.error().message().find("127.0.0.1"), std::string::npos);
  }
}

TEST(CodexTransport, ErrorStatusesKeepAnExcerptOfTheBody) {
  const std::string limit = R"({"error":{"type":"usage_limit_reached","resets_in_seconds":60}})";
  struct Case {
    const char* name;
    HttpReply reply;
    std::string message;
    bool transient;
  };
  const Case cases[] = {
      {"usage limit", status_reply(429, "\n" + limit + "\n"), "the provider returned HTTP 429: " + limit, false},
      {"rate limit", status_reply(429, R"({"error":{"type":"rate_limit_exceeded"}})"),
       R"(the provider returned HTTP 429: {"error":{"type":"rate_limit_exceeded"}})", true},
      {"a long usage-limit body", status_reply(429, limit + std::string(400, ' ') + "x"),
       "the provider returned HTTP 429: " + (limit + std::string(400, ' ')).substr(0, 400) + "\u2026", true},
      {"unavailable", status_reply(503, "try later", "text/plain"), "the provider returned HTTP 503: try later", true},
      {"bad request", status_reply(400, "no"), "the provider returned HTTP 400: no", false},
      {"empty body", status_reply(502, ""), "the provider returned HTTP 502: ", true},
      {"latin-1 body", status_reply(500, "caf\xE9", "text/plain; charset=\"latin1\""),
       "the provider returned HTTP 500: caf\u00e9", true},
  };
  for (const Case& c : cases) {
    Backend backend([&](const HttpRequest&) { return c.reply; });
    auto reply = backend.transport().respond(format_request());
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind(), TransportError::Kind::Status) << c.name;
    EXPECT_EQ(reply.error().message(), c.message) << c.name;
    EXPECT_EQ(reply.error().transient(), c.transient) << c.name;
  }
}

TEST(CodexTransport, TheLoginIsReadBeforeEveryRequest) {
  Backend backend([](const HttpRequest&) { return sse({kCompleted}); });
  const auto transport = backend.transport();
  ASSERT_TRUE(transport.respond(format_request()));
  backend.dir.write("auth.json", login_json("sig-2"));
  ASSERT_TRUE(transport.respond(format_request()));
  backend.dir.write("auth.json", login_json("sig-3", kNow + 300));
  auto expiring = transport.respond(format_request());
  ASSERT_FALSE(expiring);
  EXPECT_EQ(expiring.error().message(),
            "the Codex login can't be used: the Codex access token expires in 300 s; run any Codex command to "
            "refresh it, then retry");
  EXPECT_FALSE(expiring.error().transient());
  const auto seen = backend.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), bearer_of("sig-1"));
  EXPECT_EQ(seen[1].header("authorization"), bearer_of("sig-2"));

  auto refused = codex::CodexTransport::make(backend.dir / "auth.json", "s", backend.settings());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), codex::LoginError::Kind::Expiring);
  EXPECT_FALSE(codex::CodexTransport::make(backend.dir / "missing.json", "s", backend.settings()));
}

TEST(CodexTransport, NoConnectionIsUnreachable) {
  const std::string origin = test_support::closed_port_base();
  Backend backend([](const HttpRequest&) { return HttpReply{}; });
  backend.dir.write("auth.json", login_json("sig"));
  codex::CodexSettings settings = backend.settings();
  settings.origin = origin;
  auto transport = codex::CodexTransport::make(backend.dir / "auth.json", "s", settings);
  ASSERT_TRUE(transport);
  auto reply = transport->respond(format_request());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), TransportError::Kind::Unreachable);
  // Said with its cause, and not tried again.
  EXPECT_TRUE(reply.error().message().starts_with("the request couldn't be sent (no connection): "));
  EXPECT_NE(reply.error().message().find("(Connection refused)"), std::string::npos) << reply.error().message();
  EXPECT_EQ(reply.error().message().find("127.0.0.1"), std::string::npos);
  EXPECT_FALSE(reply.error().transient());

  // A stop asked before the request ends it at once, as a stream that stopped.
  std::stop_source stop;
  stop.request_stop();
  auto stopped = transport->respond(format_request(), stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "the response stream stopped early: the request was cancelled");
  EXPECT_EQ(codex::CodexSettings{}.base_url(), codex::default_base_url);
}

// ---- the one-shot exchange ----

// A transport that answers from a script, one entry per request, and counts them.
class ScriptedTransport final : public codex_transport::transport::Transport {
 public:
  explicit ScriptedTransport(std::vector<Result<Reply>> script) : script_(script.begin(), script.end()) {}

  Result<Reply> respond_streaming(const Request&, const codex_transport::transport::OnDelta&,
                                  std::stop_token) const override {
    std::lock_guard lock(mutex_);
    ++calls_;
    Result<Reply> next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return next;
  }
  int calls() const { return calls_; }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<Result<Reply>> script_;
  mutable int calls_ = 0;
};

Reply text_reply(std::string text, std::string model = "gpt-6-sol", Usage usage = {1000, 0, 100, 0}) {
  Reply r;
  r.model = std::move(model);
  r.output = {Json::parse(R"({"type":"message","content":[{"type":"output_text"}]})")};
  r.output[0]["content"][0]["text"] = std::move(text);
  r.usage = usage;
  return r;
}

Request sol_request(std::string model = "gpt-6-sol") {
  Request r;
  r.model = std::move(model);
  r.instructions = "x";
  return r;
}

TEST(CodexOneShot, ASuccessfulReplyHasAnExactCost) {
  ScriptedTransport transport({text_reply("answer")});
  platform::clock::ManualClock clock;
  const auto done = oneshot::answer_with(transport, sol_request(), 1s, {&clock, {}});
  ASSERT_TRUE(done.result);
  EXPECT_EQ(*done.result, "answer");
  const double price = (1000 * 2.0 + 100 * 10.0) / 1e6;
  EXPECT_EQ(done.usd, price);
  EXPECT_EQ(done.usd_upper, price);
  EXPECT_EQ(done.known_usd, price);
  EXPECT_FALSE(done.cost_unknown);
  EXPECT_EQ(done.cost_basis, codex_transport::price::Basis::ListPrice);
  EXPECT_EQ(done.usage, (Usage{1000, 0, 100, 0}));
  EXPECT_EQ(transport.calls(), 1);
}

TEST(CodexOneShot, EarlyStreamStopsAreNotedAndBounded) {
  const Request request = sol_request();
  const double bound = *codex_transport::price::upper_bound("gpt-6-sol", request.text_bytes());
  const double price = (1000 * 2.0 + 100 * 10.0) / 1e6;
  const TransportError stopped = TransportError::Stream{"cut"};

  ScriptedTransport once({std::unexpected(stopped), text_reply("a")});
  platform::clock::ManualClock clock;
  const auto one = oneshot::answer_with(once, request, 1s, {&clock, {}});
  ASSERT_TRUE(one.result);
  EXPECT_FALSE(one.usd);
  EXPECT_EQ(one.cost_unknown, fmt::format("an attempt failed after the request was sent and may have consumed "
                                          "tokens no reply reported (attempt 1: the response stream stopped early: "
                                          "cut (at most ${:.6f}))",
                                          bound));
  EXPECT_DOUBLE_EQ(*one.usd_upper, price + bound);
  EXPECT_DOUBLE_EQ(one.known_usd, price);
  EXPECT_EQ(clock.sleeps(), (std::vector<platform::clock::Steady::duration>{2s}));

  ScriptedTransport thrice(
      {std::unexpected(stopped), std::unexpected(stopped), std::unexpected(stopped), text_reply("a")});
  platform::clock::ManualClock clock3;
  const auto three = oneshot::answer_with(thrice, request, 1s, {&clock3, {}});
  ASSERT_TRUE(three.result);
  EXPECT_TRUE(three.cost_unknown->starts_with("3 attempts failed after the request was sent")) << *three.cost_unknown;
  const std::string note = fmt::format("the response stream stopped early: cut (at most ${:.6f})", bound);
  EXPECT_TRUE(
      three.cost_unknown->ends_with(fmt::format("(attempt 1: {}; attempt 2: {}; attempt 3: {})", note, note, note)));
  EXPECT_DOUBLE_EQ(*three.usd_upper, price + 3 * bound);
  EXPECT_EQ(clock3.sleeps(), (std::vector<platform::clock::Steady::duration>{2s, 4s, 8s}));
  EXPECT_EQ(three.milliseconds, 14000u);

  ScriptedTransport never({std::unexpected(stopped)});
  platform::clock::ManualClock clock4;
  const auto four = oneshot::answer_with(never, request, 1s, {&clock4, {}});
  EXPECT_EQ(never.calls(), 4);
  EXPECT_EQ(four.result.error(), "the response stream stopped early: cut");
  EXPECT_TRUE(four.cost_unknown->starts_with("4 attempts"));
  EXPECT_EQ(four.model, "gpt-6-sol");
  EXPECT_DOUBLE_EQ(*four.usd_upper, 4 * bound);
}

TEST(CodexOneShot, FailuresEndAsTheTableSays) {
  const TransportError limit = TransportError::Status{429, R"({"error":{"type":"usage_limit_reached"}})"};
  struct Case {
    const char* name;
    std::vector<Result<Reply>> script;
    int attempts;
    std::string result;  // the result text, or the failure text
    bool ok;
    std::size_t notes;
  };
  const Case cases[] = {
      {"login",
       {std::unexpected(TransportError::login(codex::LoginError::Field{"access token"}))},
       1,
       "the Codex login can't be used: the Codex login has no access token",
       false,
       0},
      // A connection never made is told at once, and cost nothing.
      {"no connection",
       {std::unexpected(TransportError::Unreachable{"down"})},
       1,
       "the request couldn't be sent (no connection): down",
       false,
       0},
      {"500 then success", {std::unexpected(TransportError::Status{500, "x"}), text_reply("fine")}, 2, "fine", true, 0},
      {"usage limit", {std::unexpected(limit)}, 1, TransportError(limit).message(), false, 0},
      {"failed without usage", {std::unexpected(TransportError::Failed{"no"})}, 1, "the response failed: no", false, 1},
      {"no text", {text_reply(" \n")}, 1, "the reply has no text", false, 0},
  };
  for (const Case& c : cases) {
    ScriptedTransport transport(c.script);
    platform::clock::ManualClock clock;
    const auto done = oneshot::answer_with(transport, sol_request(), 1s, {&clock, {}});
    EXPECT_EQ(transport.calls(), c.attempts) << c.name;
    EXPECT_EQ(done.result.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *done.result : done.result.error(), c.result) << c.name;
    if (c.notes == 0) {
      EXPECT_FALSE(done.cost_unknown) << c.name;
      EXPECT_TRUE(done.usd) << c.name;
    } else {
      EXPECT_TRUE(done.cost_unknown->starts_with("an attempt failed")) << c.name;
    }
  }
  // Nothing counted before the failure: the cost is exactly zero.
  ScriptedTransport login({std::unexpected(TransportError::login(codex::LoginError::Field{"account ID"}))});
  EXPECT_EQ(oneshot::answer_with(login, sol_request(), 1s).usd, 0.0);
}

TEST(CodexOneShot, ReportedUsageIsCountedAndPriced) {
  const Usage spent{500, 100, 20, 0};
  ScriptedTransport transport(
      {std::unexpected(TransportError::reported(TransportError::Incomplete{"max_output_tokens"}, spent))});
  platform::clock::ManualClock clock;
  const auto done = oneshot::answer_with(transport, sol_request(), 1s, {&clock, {}});
  EXPECT_EQ(done.result.error(),
            "the response is incomplete: max_output_tokens (it reported 500 input and 20 output tokens)");
  EXPECT_EQ(done.usage, spent);
  const double price = (400 * 2.0 + 100 * 0.2 + 20 * 10.0) / 1e6;
  EXPECT_DOUBLE_EQ(*done.usd, price);
  EXPECT_FALSE(done.cost_unknown);

  ScriptedTransport unpriced({std::unexpected(TransportError::reported(TransportError::Failed{"x"}, spent))});
  const auto other = oneshot::answer_with(unpriced, sol_request("house-model"), 1s, {&clock, {}});
  EXPECT_EQ(other.cost_unknown, "house-model has no known list price");
  EXPECT_FALSE(other.usd);
  EXPECT_FALSE(other.usd_upper);
  EXPECT_EQ(other.known_usd, 0.0);
}

TEST(CodexOneShot, UnlistedModelsAndReplyModels) {
  ScriptedTransport unlisted({text_reply("hi", "")});
  const auto done = oneshot::answer_with(unlisted, sol_request("house-model"), 1s);
  ASSERT_TRUE(done.result);
  EXPECT_EQ(done.model, "house-model");
  EXPECT_EQ(done.cost_unknown, "house-model has no known list price");
  EXPECT_FALSE(done.usd);
  EXPECT_FALSE(done.usd_upper);
  EXPECT_EQ(done.known_usd, 0.0);

  ScriptedTransport served({text_reply("hi", "gpt-6-sol-2026")});
  EXPECT_EQ(oneshot::answer_with(served, sol_request(), 1s).model, "gpt-6-sol-2026");
}

TEST(CodexOneShot, TextAndCallRules) {
  Reply calls = text_reply("  ");
  calls.output.push_back(Json::parse(R"({"type":"function_call","name":"a","arguments":"{\"n\":1}"})"));
  calls.output.push_back(Json::parse(R"({"type":"function_call","name":"b","arguments":"{\"n\":2}"})"));
  ScriptedTransport tools({calls});
  const auto answered = oneshot::answer_with(tools, sol_request(), 1s);
  EXPECT_EQ(answered.result.error(), "the reply has no text; it called a, b");
  EXPECT_EQ(answered.usage, (Usage{1000, 0, 100, 0}));
  EXPECT_TRUE(answered.usd);

  const auto called = oneshot::call_with(tools, sol_request(), "b", 1s);
  EXPECT_EQ(called.result, "{\"n\":2}");
  const auto missing = oneshot::call_with(tools, sol_request(), "c", 1s);
  EXPECT_EQ(missing.result.error(), "the reply called no c tool; it said:   ");

  ScriptedTransport chatty({text_reply(std::string(299, 'w') + "\u00e9\u00e9")});
  EXPECT_EQ(oneshot::call_with(chatty, sol_request(), "c", 1s).result.error(),
            "the reply called no c tool; it said: " + std::string(299, 'w') + "\u00e9");
}

TEST(CodexOneShot, AStopEndsTheWaiting) {
  std::stop_source stop;
  stop.request_stop();
  ScriptedTransport transport({std::unexpected(TransportError::Stream{"cut"})});
  platform::clock::ManualClock clock;
  const auto done = oneshot::answer_with(transport, sol_request(), 1s, {&clock, stop.get_token()});
  EXPECT_EQ(transport.calls(), 1);
  EXPECT_EQ(done.result.error(), "the response stream stopped early: cut");
  EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
