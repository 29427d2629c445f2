// The step generators of the five providers and the dispatcher over them, each
// against its outside part played on 127.0.0.1 (or, for Claude Code, a fake
// program). Waits between retries run on a manual clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codex_transport/codex.h"
#include "openrouter/openrouter.h"
#include "pellumbrix_loop/claude.h"
#include "pellumbrix_loop/door.h"
#include "pellumbrix_loop/models.h"
#include "pellumbrix_loop/vertex.h"
#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/json_text.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace pellumbrix_loop_test {
namespace generators_tests {

namespace models = pellumbrix_loop::models;
namespace door = pellumbrix_loop::door;
namespace vertex = pellumbrix_loop::vertex;
using models::Ask;
using models::Generated;
using models::Json;
using models::NextAction;
using test_support::EnvGuard;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using namespace std::chrono_literals;

// The text a well-behaved model would send, and below it the same step as parsed. The two must be
// changed together, because tests across the providers compare one with the other.
const std::string kAction = R"({"rationale":"look","commands":["ls"],"finished":false})";
const NextAction kParsed{"look", {"ls"}, {}, false, {}, false, "", Ask::None};

// ---- replies of the outside parts ----

std::string sse(const Json& data) { return "data: " + platform::json::compact(data) + "\n\n"; }

// One finished message item as the Responses stream sends it. The text goes in as a JSON string,
// so quotes and line breaks in it are escaped.
std::string message_event(std::string_view text) {
  Json item{{"type", "message"}, {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}};
  return sse(Json{{"type", "response.output_item.done"}, {"item", item}});
}

// The arguments travel as a string that holds JSON, not as a nested object. That lets a test send
// arguments that don't parse while the event around them stays valid.
std::string call_event(std::string_view name, std::string_view arguments) {
  Json item{{"type", "function_call"}, {"call_id", "c1"}, {"name", name}, {"arguments", arguments}};
  return sse(Json{{"type", "response.output_item.done"}, {"item", item}});
}

// Ends a reply and carries its token counts. An empty model stands for a backend that doesn't name
// what it served, which makes the generator fall back on the model it asked for.
std::string completed_event(Json usage, std::string_view model = "gpt-6-sol") {
  return sse(
      Json{{"type", "response.completed"}, {"response", Json{{"id", "r1"}, {"model", model}, {"usage", usage}}}});
}

// With cut set, the server breaks the stream off after the chunks instead of ending it properly.
HttpReply stream_reply(std::vector<std::string> chunks, bool cut = false) {
  HttpReply r;
  r.content_type = "text/event-stream";
  r.chunks = std::move(chunks);
  r.cut = cut;
  return r;
}

HttpReply status_reply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A server that answers its n-th request with the n-th reply (the last repeats).
struct Scripted {
  // The members are initialised in the order they are declared, so the server must stay last: its
  // handler copies the two shared pointers made before it. It holds these copies and not the
  // struct itself. The script needs at least one reply, as the handler indexes it without a check.
  explicit Scripted(std::vector<HttpReply> replies)
      : script(std::make_shared<std::vector<HttpReply>>(std::move(replies))),
        count(std::make_shared<std::atomic<std::size_t>>(0)),
        server([s = script, c = count](const HttpRequest&) {
          // Doubles as the number of requests received, which tests read to count the sends. The
          // step is atomic, so requests handled at the same time still get different numbers.
          const std::size_t n = c->fetch_add(1);
          // With two replies, requests 0, 1, 2 and 3 get replies 0, 1, 1 and 1. A single reply is
          // therefore enough to script a failure that outlasts the retries.
          return (*s)[std::min(n, s->size() - 1)];
        }) {}
  std::shared_ptr<std::vector<HttpReply>> script;
  std::shared_ptr<std::atomic<std::size_t>> count;
  HttpServer server;
};

// The address of a port that nobody listens on any more.
std::string dead_address() {
  // The server takes a free port and closes it on return. The address is copied out before that,
  // so connecting to it is refused at once rather than timing out.
  HttpServer gone([](const HttpRequest&) { return HttpReply{}; });
  return gone.base();
}

// The waits that the code asked of the manual clock, in order. The cast drops fractions, so a wait
// of 1.9 s would read as 1 s.
std::vector<std::chrono::seconds> waits(const platform::clock::ManualClock& clock) {
  std::vector<std::chrono::seconds> out;
  for (auto d : clock.sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
  return out;
}

// The one file a dump folder holds.
Json only_dump(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  // A plain EXPECT because the function returns a value, which ASSERT doesn't allow. An empty
  // folder therefore goes on and gives a null document.
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? Json() : Json::parse(test_support::read_text(files[0]));
}

// ---- the Responses step over the Codex login ----

constexpr std::uint64_t kNow = 1'700'000'000;  // the manual clock's wall time

// An access token in the shape of a JWT: its middle part holds an expiry of 1'700'003'600, an hour
// after the clock's wall time, so the login counts as current. The signature is free text that a
// test can later search for in places where the token must not appear.
std::string login_json(std::string_view signature) {
  const std::string jwt = fmt::format(
      "h.{}.{}", platform::base64::encode_url(fmt::format(R"({{"exp":{}}})", kNow + 3600)), signature);
  return fmt::format(R"({{"auth_mode":"chatgpt","tokens":{{"access_token":"{}","account_id":"acct-9"}}}})", jwt);
}

struct CodexBackend : Scripted {
  using Scripted::Scripted;
  test_support::TempDir dir;
  platform::clock::ManualClock clock;

  // The transport and the generator's context share one clock, so waits are recorded and not slept
  // through. The transport points at this object's server and clock, so the backend must outlive
  // the generator.
  models::CodexGenerator generator(std::string model = "gpt-6-sol") {
    codex_transport::codex::CodexSettings settings;
    settings.origin = server.base();
    settings.clock = &clock;
    // The login file is written anew for each generator, and its path is what the transport is
    // given.
    auto transport = codex_transport::codex::CodexTransport::make(dir.write("auth.json", login_json("secret-sig")), "s",
                                                                  settings);
    EXPECT_TRUE(transport) << transport.error().message();
    models::CodexGenerator g;
    g.transport = std::make_shared<codex_transport::codex::CodexTransport>(std::move(*transport));
    g.model = std::move(model);
    g.cache_key = "cache-1";
    g.context.clock = &clock;
    return g;
  }
};

TEST(CodexGenerator, RequestsCarryTheFormatAndTheImages) {
  // No transport is set: building a request needs none, so its content can be checked without a
  // server.
  models::CodexGenerator g;
  g.model = "gpt-6-sol";
  g.cache_key = "k";
  const auto plain = g.request("sys", "user text");
  EXPECT_EQ(plain.instructions, "sys");
  EXPECT_TRUE(plain.tools.empty());
  EXPECT_FALSE(plain.effort);
  EXPECT_EQ(**plain.format, models::next_action_format());
  EXPECT_EQ(platform::json::compact(plain.input.at(0)),
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"user text"}]})");
  const Json body = codex_transport::codex::body(plain);
  // Options left unset are left out of the body altogether, not sent as null or as an empty list.
  EXPECT_FALSE(body.at("reasoning").contains("effort"));
  EXPECT_FALSE(body.contains("tools"));

  // One image has a single byte and the other none. The byte 0x01 becomes "AQ==" in base64, and no
  // bytes give a data URL that ends after the comma instead of an error.
  g.images = {pellumbrix_loop::images::InputImage("image/png", {1}),
              pellumbrix_loop::images::InputImage("image/gif", {})};
  g.effort = "high";
  const auto with_images = g.request("sys", "u");
  const Json& content = with_images.input.at(0).at("content");
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[1], Json({{"type", "input_image"}, {"image_url", "data:image/png;base64,AQ=="}}));
  EXPECT_EQ(content[2].at("image_url"), "data:image/gif;base64,");
  EXPECT_EQ(with_images.effort, "high");
  // Building a second request gives the same input, so the images are not used up by the first.
  // Later steps of a run need them again.
  EXPECT_EQ(g.request("sys", "u").input, with_images.input);
}

TEST(CodexGenerator, AStepReadsTheReplyTextAsTheNextAction) {
  // A null value removes the variable for this test, so that a setting from outside can't make the
  // steps write dumps.
  EnvGuard env("PELLUMBRIX_DUMP_REQUESTS", nullptr);
  // The action comes wrapped in a Markdown fence, which models often add. The reader has to strip
  // it before parsing.
  CodexBackend backend({stream_reply({message_event("```json\n" + kAction + "\n```"),
                                      completed_event({{"input_tokens", 1000}, {"output_tokens", 100}})})});
  models::AnyGenerator any(backend.generator());
  const Generated g = any.generate("sys", "prompt");
  ASSERT_TRUE(g.action) << g.action.error();
  EXPECT_EQ(*g.action, kParsed);
  EXPECT_EQ(g.model, "gpt-6-sol");
  EXPECT_EQ(g.prompt_tokens, 1000u);
  EXPECT_EQ(g.completion_tokens, 100u);
  EXPECT_EQ(g.cost_basis, codex_transport::price::Basis::ListPrice);
  ASSERT_TRUE(g.usd);
  // With one attempt and a known price there is nothing uncertain, so the cost, its upper bound
  // and the known part are all the same.
  EXPECT_EQ(g.usd_upper, g.usd);
  EXPECT_EQ(g.known_usd, *g.usd);
  EXPECT_FALSE(g.cost_unknown);
  const Json sent = Json::parse(backend.server.requests().at(0).body);
  EXPECT_EQ(sent.at("text").at("format").at("name"), "next_action");
  EXPECT_EQ(sent.at("prompt_cache_key"), "cache-1");
}

TEST(CodexGenerator, FailuresEndInTheRecord) {
  EnvGuard env("PELLUMBRIX_DUMP_REQUESTS", nullptr);
  {
    // Text that is no next action: the record carries the reader's error, priced.
    CodexBackend backend({stream_reply(
        {message_event("I think we should run ls."), completed_event({{"input_tokens", 10}, {"output_tokens", 5}})})});
    const Generated g = backend.generator().generate("s", "p");
    ASSERT_FALSE(g.action);
    // Searching backwards from position 0 can match just at the start, so this checks a prefix and
    // leaves the parser's own wording free.
    EXPECT_EQ(g.action.error().rfind("the reply doesn't match the requested shape: ", 0), 0u);
    EXPECT_TRUE(g.usd);
  }
  {
    // Blank text and two tool calls.
    CodexBackend backend({stream_reply({call_event("a", "{}"), call_event("b", "{}"),
                                        completed_event({{"input_tokens", 10}, {"output_tokens", 5}})})});
    const Generated g = backend.generator().generate("s", "p");
    // Without text the tool names are all there is to explain the failure. They are listed in the
    // order they were called.
    EXPECT_EQ(g.action.error(), "the reply has no text; it called a, b");
    EXPECT_TRUE(g.usd);
  }
  {
    // HTTP 503 on all four sends: nothing was billed.
    CodexBackend backend({status_reply(503, "busy")});
    // The one scripted 503 repeats, so four sends fail with three waits between them, doubling
    // from 2 s to 8 s. An error status means the request was turned down, so the cost is a known
    // zero.
    const Generated g = backend.generator().generate("s", "p");
    EXPECT_EQ(g.action.error(), "the provider returned HTTP 503: busy");
    EXPECT_EQ(backend.count->load(), 4u);
    EXPECT_EQ(waits(backend.clock), (std::vector<std::chrono::seconds>{2s, 4s, 8s}));
    EXPECT_EQ(g.usd, 0.0);
    EXPECT_EQ(g.usd_upper, 0.0);
    EXPECT_EQ(g.known_usd, 0.0);
  }
  {
    // A stream cut once, then a reply: the cut attempt may have been billed.
    CodexBackend backend({stream_reply({message_event("partial")}, true),
                          stream_reply({message_event(kAction), completed_event({{"input_tokens", 10}})})});
    // The partial text of the first stream is dropped and the second reply is used. Its cost alone
    // is known, so usd stays empty and the reason names the earlier attempt.
    const Generated g = backend.generator().generate("s", "p");
    ASSERT_TRUE(g.action);
    EXPECT_FALSE(g.usd);
    ASSERT_TRUE(g.cost_unknown);
    EXPECT_EQ(g.cost_unknown->rfind("an attempt", 0), 0u) << *g.cost_unknown;
    // The upper bound adds what the cut attempt may have cost, so it has to be above the known
    // part.
    EXPECT_GT(*g.usd_upper, g.known_usd);
  }
  {
    // A model without a list price.
    CodexBackend backend({stream_reply({message_event(kAction), completed_event({{"input_tokens", 10}}, "")})});
    // The reply names no model, so the record and the price lookup fall back on the requested one.
    // With no list price there is no upper bound to give either, though the action itself is fine.
    const Generated g = backend.generator("house-model").generate("s", "p");
    EXPECT_EQ(g.model, "house-model");
    EXPECT_FALSE(g.usd);
    EXPECT_FALSE(g.usd_upper);
    EXPECT_EQ(g.cost_unknown, "house-model has no known list price");
  }
}

TEST(CodexGenerator, StepsAreDumpedPrivatelyWithoutTheToken) {
  test_support::TempDir dumps;
  // The folder "d" doesn't exist yet, so writing the dump has to create it.
  EnvGuard env("PELLUMBRIX_DUMP_REQUESTS", (dumps / "d").string());
  CodexBackend backend({stream_reply({message_event(kAction), completed_event({{"input_tokens", 3}})})});
  (void)backend.generator().generate("s", "p");
  const Json dump = only_dump(dumps / "d");
  EXPECT_EQ(dump.at("provider"), "codex");
  EXPECT_EQ(dump.at("request").at("instructions"), "s");
  // Fields the reply didn't report are written as 0, and a success is marked by a null error.
  EXPECT_EQ(platform::json::compact(dump.at("reply")),
            R"({"model":"gpt-6-sol","input_tokens":3,"cached_tokens":0,"output_tokens":0,"reasoning_tokens":0,)"
            R"("error":null})");
  // The whole dump is searched for the token's last part, so a leak through a header or a nested
  // field would show up too.
  EXPECT_EQ(platform::json::compact(dump).find("secret-sig"), std::string::npos);
}

// ---- OpenRouter ----

std::string chat_body(std::string_view content, std::string_view usage_extra = R"(,"cost":0.002)") {
  // The extra usage text is pasted in right after total_tokens, so it must start with a comma or
  // be empty. Empty gives a reply without a cost. Doubled braces are literal ones in the format
  // string.
  Json message{{"content", content}};
  return fmt::format(R"({{"id":"g1","model":"vendor/served","choices":[{{"message":{},"finish_reason":"stop"}}],)"
                     R"("usage":{{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15{},)"
                     R"("completion_tokens_details":{{"reasoning_tokens":2}}}}}})",
                     platform::json::compact(message), usage_extra);
}

struct OpenRouterBackend : Scripted {
  using Scripted::Scripted;
  platform::clock::ManualClock clock;

  // An empty base means this backend's server. Tests pass another one to reach an address where
  // nobody listens.
  models::OpenRouterGenerator generator(std::string base = {}) {
    openrouter::Config config = openrouter::Config::make(openrouter::ApiKey::make("sk-or-secret"));
    config.base_url = base.empty() ? server.base() : base;
    auto client = openrouter::Client::make(std::move(config), clock);
    EXPECT_TRUE(client);
    return models::OpenRouterGenerator(std::move(*client), "vendor/model", std::nullopt, clock);
  }
};

TEST(OpenRouterGenerator, OutcomesAndTheirCosts) {
  EnvGuard env("PELLUMBRIX_DUMP_REQUESTS", nullptr);
  using Basis = codex_transport::price::Basis;
  {
    OpenRouterBackend backend({status_reply(200, chat_body(kAction))});
    models::AnyGenerator any(backend.generator());
    any.warm("sys");
    EXPECT_TRUE(backend.server.requests().empty()) << "warming sends nothing";
    const Generated g = any.generate("sys", "prompt");
    ASSERT_TRUE(g.action) << g.action.error();
    EXPECT_EQ(*g.action, kParsed);
    // On success the record names the model that the reply says served it, not the "vendor/model"
    // that was asked for.
    EXPECT_EQ(g.model, "vendor/served");
    EXPECT_EQ(g.prompt_tokens, 10u);
    EXPECT_EQ(g.usd, 0.002);
    EXPECT_EQ(g.usd_upper, 0.002);
    EXPECT_EQ(g.known_usd, 0.002);
    EXPECT_EQ(g.cost_basis, Basis::Billed);
    const Json sent = Json::parse(backend.server.requests().at(0).body);
    EXPECT_EQ(sent.at("messages").at(0).at("content"), "sys");
    EXPECT_EQ(sent.at("response_format").at("json_schema").at("name"), "next_action");
    EXPECT_FALSE(sent.contains("reasoning"));
  }
  {
    // OpenRouter bills what it reports, so without a cost in the reply there is no price to fall
    // back on. Neither the total nor an upper bound can be given.
    OpenRouterBackend backend({status_reply(200, chat_body(kAction, ""))});
    const Generated g = backend.generator().generate("s", "p");
    EXPECT_TRUE(g.action);
    EXPECT_FALSE(g.usd);
    EXPECT_FALSE(g.usd_upper);
    EXPECT_EQ(g.cost_unknown, "OpenRouter reported no cost for the reply");
  }
  {
    // A reply that is no next action: its usage is still accounted.
    OpenRouterBackend backend({status_reply(200, chat_body(R"({"rationale":"r"})"))});
    const Generated g = backend.generator().generate("s", "p");
    ASSERT_FALSE(g.action);
    EXPECT_NE(g.action.error().find("missing field `commands`"), std::string::npos) << g.action.error();
    // When the reply can't be read as an action, the record keeps the requested model, but the
    // tokens and the cost still come from the reply's usage.
    EXPECT_EQ(g.model, "vendor/model");
    EXPECT_EQ(g.completion_tokens, 5u);
    EXPECT_EQ(g.usd, 0.002);
  }
  {
    // HTTP 402: refused, nothing billed.
    OpenRouterBackend backend({status_reply(402, R"({"error":{"message":"no credit"}})")});
    // An error status is a clear refusal, so the cost is a known zero and needs no reason. Compare
    // the broken answer below, where it is unknown.
    const Generated g = backend.generator().generate("s", "p");
    ASSERT_FALSE(g.action);
    EXPECT_EQ(g.usd, 0.0);
    EXPECT_EQ(g.usd_upper, 0.0);
    EXPECT_FALSE(g.cost_unknown);
    EXPECT_EQ(g.cost_basis, Basis::Billed);
  }
  {
    // Nobody listens: the connection was never made, so nothing was sent or billed,
    // and the failure says why.
    OpenRouterBackend backend({HttpReply{}});
    const Generated g = backend.generator(dead_address()).generate("s", "p");
    ASSERT_FALSE(g.action);
    EXPECT_NE(g.action.error().find("(Connection refused)"), std::string::npos) << g.action.error();
    EXPECT_EQ(g.usd, 0.0);
    EXPECT_EQ(g.usd_upper, 0.0);
    EXPECT_EQ(g.prompt_tokens, 0u);
    EXPECT_FALSE(g.cost_unknown);
  }
  {
    // An answer that broke off after the connection was made may have been billed.
    HttpReply cut;
    // The body starts a JSON object and stops in the middle, with a content type that is not an
    // event stream. It is scripted three times, so that a retry meets the same break.
    cut.content_type = "application/octet-stream";
    cut.chunks = {"{\"id\":"};
    cut.cut = true;
    OpenRouterBackend backend({cut, cut, cut});
    const Generated g = backend.generator().generate("s", "p");
    ASSERT_FALSE(g.action);
    EXPECT_FALSE(g.usd);
    EXPECT_FALSE(g.usd_upper);
    // The reason quotes the step's own error, so the expected text is built from it and doesn't
    // depend on how the network failure is worded.
    EXPECT_EQ(g.cost_unknown,
              fmt::format("the call failed after it was sent and may have been billed ({})", g.action.error()));
  }
}

TEST(OpenRouterGenerator, DumpsOnlyWhenAFolderIsNamed) {
  test_support::TempDir dumps;
  OpenRouterBackend backend({status_reply(200, chat_body(kAction))});
  {
    // An empty value counts as no folder, the same as an unset variable. The block ends this guard
    // before the next one sets a real folder.
    EnvGuard env("PELLUMBRIX_DUMP_REQUESTS", "");
    (void)backend.generator().generate("s", "p");
    EXPECT_TRUE(std::filesystem::is_empty(dumps.path()));
  }
  EnvGuard env("PELLUMBRIX_DUMP_REQUESTS", dumps.path().string());
  models::OpenRouterGenerator g = backend.generator();
  g.effort = "low";
  (void)g.generate("s", "p");
  // Exactly one file is expected although two steps ran, which also shows that the first one wrote
  // nothing.
  const Json dump = only_dump(dumps.path());
  EXPECT_EQ(dump.at("provider"), "openrouter");
  EXPECT_EQ(dump.at("request").at("reasoning").at("effort"), "low");
  EXPECT_EQ(dump.at("request").at("response_format").at("json_schema").at("name"), "next_action");
  EXPECT_EQ(platform::json::compact(dump.at("reply")),
            R"({"input_tokens":10,"output_tokens":5,"reasoning_tokens":2,"error":null})");
  EXPECT_EQ(platform::json::compact(dump).find("sk-or-secret"), std::string::npos);
}

// ---- the gateway door ----

std::string door_completed(std::string_view cost) {
  return "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\",\"model\":\"door-model\",\"usage\":"
         "{\"input_tokens\":20,\"output_tokens\":4,\"cost_microusd\":" +
         std::string(cost) + "}}}\n\n";
}

HttpReply door_reply(std::string_view cost = "1500", std::string arguments = kAction) {
  return stream_reply({call_event("next_action", arguments), door_completed(cost)});
}

struct DoorBackend : Scripted {
  using Scripted::Scripted;
  platform::clock::ManualClock clock;

  // The address ends in extra slashes and the key has blanks around it on purpose. Later checks
  // expect the path "/v1/responses" and the header "Bearer door-key", so both must be cleaned up
  // when the transport is made.
  std::shared_ptr<door::DoorGenerator> generator(std::string address = {}) {
    auto transport = door::DoorTransport::make(address.empty() ? server.base() + "//" : address, " door-key\n");
    EXPECT_TRUE(transport) << transport.error().message();
    return std::make_shared<door::DoorGenerator>(std::move(*transport), "door-model", std::nullopt, "ck", clock);
  }
};

TEST(DoorGenerator, AStopAbandonsTheCall) {
  // The reply never comes: only the stop can end the step.
  HttpReply stalled;
  stalled.stall = true;
  DoorBackend backend({stalled});
  auto g = backend.generator();
  std::stop_source stop;
  g->stop = stop.get_token();
  // The stop is requested before the step begins, so the test doesn't depend on timing. No wait
  // may be recorded either: a stopped call must not go into the retry loop.
  stop.request_stop();
  const Generated step = g->generate("s", "p");
  EXPECT_FALSE(step.action.has_value());
  EXPECT_TRUE(waits(backend.clock).empty());
}

TEST(DoorGenerator, ConfigurationFromTheEnvironmentAndFiles) {
  test_support::TempDir home;
  EnvGuard env;
  env.set("HOME", home.path().string());
  // Both variables are removed first, so the checks start from a machine with no setup and add one
  // source at a time.
  env.set("VELQUARINE_API_KEY", nullptr);
  env.set("VELQUARINE_DOOR_URL", nullptr);
  EXPECT_EQ(door::DoorTransport::from_env().error(),
            pellumbrix_loop::Error::not_set_up(
                "no Velquarine bearer: set VELQUARINE_API_KEY or put it in ~/.velquarine/bearer"));
  home.write(".velquarine/bearer", "from-file\n");
  auto from_file = door::DoorTransport::from_env();
  ASSERT_TRUE(from_file) << from_file.error().message();
  EXPECT_EQ(from_file->endpoint(), std::string(door::default_door_url) + "/v1/responses");
  // A URL of blanks counts as unset and gives the default, while a real one loses its trailing
  // slashes before the path is added.
  env.set("VELQUARINE_DOOR_URL", "  ");
  EXPECT_EQ(door::DoorTransport::from_env()->endpoint(), std::string(door::default_door_url) + "/v1/responses");
  env.set("VELQUARINE_DOOR_URL", "http://127.0.0.1:9///");
  EXPECT_EQ(door::DoorTransport::from_env()->endpoint(), "http://127.0.0.1:9/v1/responses");
  // A file that exists but holds just blanks gives a different message from a missing one, so the
  // user can tell which of the two to mend.
  home.write(".velquarine/bearer", "   ");
  EXPECT_EQ(door::DoorTransport::from_env().error().message(), "the Velquarine bearer is empty");
  env.set("VELQUARINE_API_KEY", " \t");
  EXPECT_EQ(door::DoorTransport::from_env().error(),
            pellumbrix_loop::Error::not_set_up("the Velquarine bearer is empty"));
  env.set("VELQUARINE_API_KEY", "env-key");
  // The file is still blank at this point, so success here means that the variable takes
  // precedence over the file.
  EXPECT_TRUE(door::DoorTransport::from_env());
}

TEST(DoorGenerator, TheRequestAsksForTheTool) {
  DoorBackend backend({door_reply()});
  auto g = backend.generator();
  const auto request = g->request("Be brief.", "the prompt");
  // The sentence about the tool is appended to the caller's instructions. The door's step is read
  // from a tool call and not from text, so the model must be told to make one.
  EXPECT_EQ(request.instructions, "Be brief. Reply by calling next_action exactly once.");
  const Json body = door::request_body(request);
  // Iteration follows the order in which the body was written, so a reordered field would fail
  // here as well as a missing one.
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"model", "instructions", "input", "tools", "tool_choice", "parallel_tool_calls",
                                      "store", "stream", "reasoning", "prompt_cache_key"}));
  EXPECT_EQ(body.at("tool_choice"), "required");
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_EQ(body.at("tools").at(0).at("name"), "next_action");

  const Generated step = g->generate("Be brief.", "the prompt");
  const auto sent = backend.server.requests().at(0);
  EXPECT_EQ(sent.path, "/v1/responses");
  EXPECT_EQ(sent.header("authorization"), "Bearer door-key");
  EXPECT_EQ(sent.header("user-agent"), "pellumbrix/1.0.0");
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  // The body that was sent equals the one built above from the same inputs, so checking
  // request_body covers what generate really sends.
  EXPECT_EQ(Json::parse(sent.body), body);
  ASSERT_TRUE(step.action) << step.action.error();
  EXPECT_EQ(*step.action, kParsed);
  EXPECT_EQ(step.usd, 0.0015);
  EXPECT_EQ(step.usd_upper, 0.0015);
  EXPECT_EQ(step.known_usd, 0.0015);
  EXPECT_EQ(step.cost_basis, codex_transport::price::Basis::Billed);
  EXPECT_EQ(step.prompt_tokens, 20u);
  EXPECT_EQ(g->transport.last_cost(), 1500u);
}

TEST(DoorGenerator, ReportedCosts) {
  const auto body = [](std::string_view cost) { return door_completed(cost); };
  EXPECT_EQ(door::reported_cost(body("1500")), 1500u);
  // A later event without a cost, here ended by a carriage return and a line feed, doesn't wipe
  // out the cost found before it.
  EXPECT_EQ(door::reported_cost("data:" + body("7").substr(5) + "data: {}\r\n"), 7u);
  EXPECT_EQ(door::reported_cost(body("18446744073709551615")), 18446744073709551615u);
  // A cost must be written as a plain unsigned integer. 1500.0 and 1e3 are whole numbers in value
  // but not in form, and the last entry is one above the largest 64-bit value accepted just
  // before. They give no cost instead of a rounded or wrapped one.
  for (const std::string_view bad : {"1500.0", "-1", "\"1500\"", "1e3", "18446744073709551616"}) {
    EXPECT_EQ(door::reported_cost(body(bad)), std::nullopt) << bad;
  }
  // The cost counts in the completed event. The same field in an earlier event type is passed
  // over, so a provisional figure is not taken as the bill.
  EXPECT_EQ(
      door::reported_cost("data: {\"type\":\"response.created\",\"response\":{\"usage\":{\"cost_microusd\":1}}}\n"),
      std::nullopt);
  // Streamed in pieces of one byte, the cost is the same.
  door::CostScanner scanner;
  const std::string whole = "data: x\n" + body("42");
  // Each view points at a loop variable that is gone after the call, so the scanner must keep its
  // own copy of an unfinished line. The first line isn't JSON and has to be skipped without ending
  // the scan.
  for (const char c : whole) scanner.feed(std::string_view(&c, 1));
  EXPECT_EQ(scanner.finish(), 42u);

  for (const std::string_view bad : {"1500.0", "-5", "\"9\""}) {
    // A bad cost doesn't spoil the step: the action is still used, and just the cost is marked
    // unknown.
    DoorBackend backend({door_reply(bad)});
    const Generated g = backend.generator()->generate("s", "p");
    EXPECT_TRUE(g.action);
    EXPECT_FALSE(g.usd);
    EXPECT_FALSE(g.usd_upper);
    EXPECT_EQ(g.known_usd, 0.0);
    EXPECT_EQ(g.cost_unknown, "the door reported no cost for the reply");
  }
}

TEST(DoorGenerator, RetriesAndTheirNotes) {
  {
    // Status errors are retried without notes, so the billed cost is known.
    DoorBackend backend({status_reply(500, "oops"), status_reply(500, "oops"), door_reply()});
    // The two failed sends were answered with an error status, so they add no doubt about the bill
    // and the final cost stands for the whole step.
    const Generated g = backend.generator()->generate("s", "p");
    EXPECT_TRUE(g.action);
    EXPECT_EQ(waits(backend.clock), (std::vector<std::chrono::seconds>{2s, 4s}));
    EXPECT_EQ(g.usd, 0.0015);
    EXPECT_FALSE(g.cost_unknown);
  }
  {
    // A cut stream may have been billed.
    DoorBackend backend({stream_reply({call_event("next_action", kAction)}, true), door_reply()});
    const Generated g = backend.generator()->generate("s", "p");
    EXPECT_TRUE(g.action);
    EXPECT_EQ(g.known_usd, 0.0015);
    EXPECT_FALSE(g.usd);
    EXPECT_FALSE(g.usd_upper);
    ASSERT_TRUE(g.cost_unknown);
    EXPECT_EQ(g.cost_unknown->rfind("an attempt failed after the request was sent and may have been billed "
                                    "(attempt 1: the response stream stopped early: ",
                                    0),
              0u)
        << *g.cost_unknown;
  }
  {
    // Nobody listens: the connection is never made, which is told at once with its
    // cause, and cost nothing.
    DoorBackend backend({HttpReply{}});
    const Generated g = backend.generator(dead_address())->generate("s", "p");
    ASSERT_FALSE(g.action);
    EXPECT_EQ(g.action.error().rfind("the request couldn't be sent (no connection): ", 0), 0u) << g.action.error();
    EXPECT_NE(g.action.error().find("(Connection refused)"), std::string::npos) << g.action.error();
    // A refused connection is not retried, unlike an error status or a cut stream, so no wait
    // appears on the clock.
    EXPECT_EQ(waits(backend.clock), std::vector<std::chrono::seconds>{});
    EXPECT_FALSE(g.cost_unknown);
    EXPECT_EQ(g.usd, 0.0);
    EXPECT_EQ(g.model, "door-model");
  }
  {
    // A spent usage limit is not worth another attempt, and billed nothing.
    DoorBackend backend({status_reply(429, R"({"error":{"type":"usage_limit_reached","resets_at":1700000000}})")});
    const Generated g = backend.generator()->generate("s", "p");
    EXPECT_EQ(g.action.error().rfind("the provider returned HTTP 429: ", 0), 0u);
    EXPECT_EQ(backend.count->load(), 1u);
    EXPECT_EQ(g.usd, 0.0);
    EXPECT_EQ(g.usd_upper, 0.0);
  }
}

// A door transport serves several requests at once; each caller reads the cost of
// its own last reply, even when another finished after it.
TEST(DoorGenerator, EachCallerReadsTheCostOfItsOwnReply) {
  // The two promises fix the order: the slow request is in the server's hands first, the fast one
  // then runs to its end, and just after that the slow one gets its reply. The server has to
  // handle both at the same time for this to finish.
  std::promise<void> slow_arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HttpServer server([&, released](const HttpRequest& request) {
    if (request.body.find("\"slow\"") != std::string::npos) {
      // A promise can be set once, so the slow request must arrive a single time. A retry would
      // throw here.
      slow_arrived.set_value();
      released.wait();
      return door_reply("5");
    }
    return door_reply("7");
  });
  auto transport = door::DoorTransport::make(server.base(), "door-key");
  ASSERT_TRUE(transport) << transport.error().message();
  // Just the model is filled in. The handler looks for that name in the body, quotes included, to
  // tell the two requests apart.
  auto request = [](std::string model) {
    codex_transport::transport::Request r;
    r.model = std::move(model);
    return r;
  };
  std::optional<std::uint64_t> slow_cost;
  std::thread slow([&] {
    EXPECT_TRUE(transport->respond(request("slow")).has_value());
    // Read on the thread that made the call, straight after it. The value is read by the main
    // thread after the join, so it needs no lock.
    slow_cost = transport->last_cost();
  });
  slow_arrived.get_future().wait();
  ASSERT_TRUE(transport->respond(request("fast")).has_value());
  release.set_value();
  slow.join();
  // The slow reply costs 5 and ends last, yet the main thread still reads 7. One shared last cost
  // would give 5 there.
  EXPECT_EQ(slow_cost, 5u);
  EXPECT_EQ(transport->last_cost(), 7u) << "the slow reply that ended later is not this caller's";
}

TEST(DoorGenerator, RepliesThatAreNoNextAction) {
  {
    const std::string chatter(500, 'w');
    DoorBackend backend({stream_reply({message_event(chatter), door_completed("10")})});
    const Generated g = backend.generator()->generate("s", "p");
    // The text the model sent instead is quoted to explain the failure, cut to 300 of its 500
    // characters so that a long answer doesn't flood the record.
    EXPECT_EQ(g.action.error(), "the reply called no next_action tool; it said: " + chatter.substr(0, 300));
    EXPECT_EQ(g.usd, 0.00001);
  }
  {
    // Tool arguments are parsed strictly: the fence that is accepted around a Codex text reply is
    // an error here.
    DoorBackend backend({door_reply("10", "```json\n" + kAction + "\n```")});
    const Generated g = backend.generator()->generate("s", "p");
    EXPECT_EQ(g.action.error().rfind("next_action's arguments didn't parse: ", 0), 0u) << g.action.error();
  }
  {
    // A long error body keeps its first 400 characters and the marker.
    DoorBackend backend({status_reply(400, std::string(1000, 'e'))});
    auto g = backend.generator();
    // Calls the transport directly to get the typed error with its status and excerpt, which the
    // generator would turn into text.
    auto sent = g->transport.respond(g->request("s", "p"));
    ASSERT_FALSE(sent);
    const auto* status = sent.error().get<codex_transport::transport::TransportError::Status>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->excerpt, std::string(400, 'e') + "\n[\u2026 600 characters left out \u2026]\n");
  }
  {
    // A body past what is kept is counted to its end: 100 Ki characters, two
    // bytes each, of which the first 400 are shown.
    std::string body;
    // Each round adds one character of two bytes, 204'800 bytes in all. The marker counts
    // characters and not bytes, 102'400 - 400 = 102'000, and the cut must not split a character.
    for (int i = 0; i < 100 * 1024; ++i) body += "\xC3\xA9";
    DoorBackend backend({status_reply(500, body)});
    auto g = backend.generator();
    auto sent = g->transport.respond(g->request("s", "p"));
    ASSERT_FALSE(sent);
    const auto* status = sent.error().get<codex_transport::transport::TransportError::Status>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->status, 500);
    std::string shown;
    for (int i = 0; i < 400; ++i) shown += "\xC3\xA9";
    EXPECT_EQ(status->excerpt,
              shown + "\n[\u2026 " + std::to_string(100 * 1024 - 400) + " characters left out \u2026]\n");
  }
}

// ---- Vertex AI ----

struct VertexBackend : Scripted {
  using Scripted::Scripted;
  test_support::TempDir dir;
  platform::clock::ManualClock clock;

  // The token file has blanks and a line break around the token, which must be gone from the
  // header checked later. The generator is given the file's path and not the token.
  vertex::VertexGenerator generator(std::string model = "zai-org/glm-5-maas", std::string base = {}) {
    const auto token = dir.write("token", "  ya29.token\n");
    return vertex::VertexGenerator(std::move(model), base.empty() ? server.base() : base, token, std::nullopt, clock);
  }
};

TEST(VertexGenerator, TokenFilesAndPrices) {
  test_support::TempDir home;
  EnvGuard env;
  env.set("HOME", home.path().string());
  // An empty variable and a blank one both count as unset, so the path falls back to the file
  // under HOME and the address to the default.
  env.set("VERTEX_TOKEN_FILE", "");
  env.set("VERTEX_BASE_URL", " ");
  EXPECT_EQ(vertex::token_path(), home.path() / ".velquarine/vertex-token");
  const std::string path = (home.path() / ".velquarine/vertex-token").string();
  const auto unread = vertex::VertexGenerator::from_env("m", std::nullopt);
  // The check stops before the system's reason, whose wording can differ. A missing file is an I/O
  // error, while a blank one just below is a matter of setup.
  EXPECT_EQ(unread.error().message().rfind("can't read the Vertex token at " + path + ": ", 0), 0u);
  EXPECT_EQ(unread.error().kind(), pellumbrix_loop::Error::Kind::Io);
  home.write(".velquarine/vertex-token", " \n");
  EXPECT_EQ(vertex::VertexGenerator::from_env("m", std::nullopt).error(),
            pellumbrix_loop::Error::not_set_up("the Vertex token at " + path + " is empty"));
  home.write(".velquarine/vertex-token", "tok\n");
  auto made = vertex::VertexGenerator::from_env("m", "high");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->base_url, vertex::default_base_url);
  EXPECT_EQ(made->effort, "high");
  // The path is returned as given. Whether a file is there comes out when the token is read.
  env.set("VERTEX_TOKEN_FILE", "/elsewhere/token");
  EXPECT_EQ(vertex::token_path(), std::filesystem::path("/elsewhere/token"));

  EXPECT_DOUBLE_EQ(*vertex::cost("zai-org/glm-5-maas", 1'000'000, 1'000'000), 4.20);
  EXPECT_DOUBLE_EQ(*vertex::cost("openai/gpt-oss-120b-maas", 1'000, 0), 0.00009);
  // Names are matched with their exact case. An unknown name gives no price rather than zero,
  // which would pass for a free model.
  EXPECT_EQ(vertex::cost("OPENAI/GPT-OSS-120B-MAAS", 1, 1), std::nullopt);
  EXPECT_EQ(vertex::cost("someone/else", 1, 1), std::nullopt);
}

TEST(VertexGenerator, StepsAndTheirFailures) {
  {
    // The reply reports no cost, so the step is priced from the list.
    VertexBackend backend({status_reply(200, chat_body(kAction, ""))});
    models::AnyGenerator any(std::make_shared<vertex::VertexGenerator>(backend.generator()));
    const Generated g = any.generate("s", "p");
    ASSERT_TRUE(g.action) << g.action.error();
    // The reply names "vendor/served", but the record keeps the requested model, which is also the
    // name the price is listed under.
    EXPECT_EQ(g.model, "zai-org/glm-5-maas");
    // 10 + 16 = 26 millionths of a dollar, from 10 prompt tokens at 1.00 and 5 completion tokens
    // at 3.20 per million.
    EXPECT_DOUBLE_EQ(*g.usd, (10 * 1.00 + 5 * 3.20) / 1e6);
    EXPECT_EQ(g.usd_upper, g.usd);
    EXPECT_EQ(g.cost_basis, codex_transport::price::Basis::ListPrice);
    const auto sent = backend.server.requests().at(0);
    EXPECT_EQ(sent.path, "/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer ya29.token");
    // These two headers are OpenRouter's way of naming the calling app. Vertex is reached through
    // the same kind of client, so they must be left out here.
    EXPECT_FALSE(sent.header("http-referer"));
    EXPECT_FALSE(sent.header("x-title"));
    const Json body = Json::parse(sent.body);
    EXPECT_EQ(body.at("max_tokens"), 32000);
    EXPECT_FALSE(body.contains("reasoning"));
  }
  {
    VertexBackend backend({status_reply(200, chat_body(kAction, ""))});
    const Generated g = backend.generator("someone/open-model").generate("s", "p");
    EXPECT_TRUE(g.action);
    EXPECT_FALSE(g.usd);
    EXPECT_EQ(g.known_usd, 0.0);
    EXPECT_EQ(g.cost_unknown, "someone/open-model has no list price in pellumbrix::vertex");
  }
  {
    VertexBackend backend({status_reply(200, chat_body("not json at all", ""))});
    const Generated g = backend.generator().generate("s", "p");
    EXPECT_EQ(g.action.error().rfind("the reply didn't match the schema (", 0), 0u) << g.action.error();
    // The reply was no action, but its tokens were used, so the step still has a price.
    EXPECT_TRUE(g.usd);
  }
  {
    // A 429 through the client's own retries: the step billed nothing.
    VertexBackend backend({status_reply(429, R"({"error":{"message":"quota"}})")});
    const Generated g = backend.generator().generate("s", "p");
    ASSERT_FALSE(g.action);
    // The client sends three times before it gives up. As the last answer is still an error
    // status, the cost is a known zero.
    EXPECT_EQ(backend.count->load(), 3u);
    EXPECT_EQ(g.usd, 0.0);
    EXPECT_FALSE(g.cost_unknown);
  }
  {
    // Nobody listens: never sent, so nothing billed.
    VertexBackend backend({HttpReply{}});
    const Generated g = backend.generator("zai-org/glm-5-maas", dead_address()).generate("s", "p");
    ASSERT_FALSE(g.action);
    EXPECT_EQ(g.action.error().rfind("couldn't reach OpenRouter: could not connect: ", 0), 0u) << g.action.error();
    EXPECT_EQ(g.usd, 0.0);
    EXPECT_FALSE(g.cost_unknown);
  }
  {
    // The token is read at every step: one emptied since is refused at once.
    VertexBackend backend({status_reply(200, chat_body(kAction))});
    auto g = backend.generator();
    // Has to follow the call to generator(), which writes the token file itself and would undo
    // this.
    backend.dir.write("token", "\n");
    const Generated step = g.generate("s", "p");
    EXPECT_EQ(step.action.error(), "the Vertex token at " + g.token_path.string() + " is empty");
    EXPECT_EQ(step.usd, 0.0);
    // The token is checked before anything is sent, so the server sees no request and the cost is
    // zero.
    EXPECT_TRUE(backend.server.requests().empty());
  }
}

// ---- Claude Code ----

TEST(Dispatcher, TheClaudeVariantRunsTheProgram) {
  test_support::TempDir dir;
  EnvGuard env;
  env.set("HOME", dir.path().string());
  env.set("PELLUMBRIX_DUMP_REQUESTS", nullptr);
  // The action comes in structured_output while result is empty, so the step must be read from the
  // structured field. The text is put between single quotes in a shell line below, so it must not
  // contain one itself.
  const std::string result =
      R"({"type":"result","subtype":"success","is_error":false,"result":"","structured_output":)" + kAction +
      R"(,"total_cost_usd":0.125,"usage":{"input_tokens":10,"output_tokens":7},"modelUsage":{"claude-opus":{}}})";
  // The program reads its input to the end before it answers. Without that it could exit while the
  // prompt is still being written, and the writer would meet a closed pipe.
  const auto program = test_support::fake_program(dir / "bin", "claude", "cat > /dev/null\necho '" + result + "'\n");
  models::AnyGenerator any(std::make_shared<pellumbrix_loop::claude::ClaudeGenerator>("opus", program, std::nullopt));
  EXPECT_EQ(any.kind(), models::AnyGenerator::Kind::Claude);
  const Generated g = any.generate("s", "p");
  ASSERT_TRUE(g.action) << g.action.error();
  EXPECT_EQ(*g.action, kParsed);
  EXPECT_EQ(g.usd, 0.125);

  // A program that fails still gives a record.
  const auto broken = test_support::fake_program(dir / "bin2", "claude", "echo broken >&2\nexit 3\n");
  models::AnyGenerator failing(
      std::make_shared<pellumbrix_loop::claude::ClaudeGenerator>("opus", broken, std::nullopt));
  const Generated failed = failing.generate("s", "p");
  ASSERT_FALSE(failed.action);
  // A failed program may leave the cost known or unknown, but the record must say one or the
  // other: an amount, or a reason why there is none.
  EXPECT_TRUE(failed.cost_unknown || failed.usd);
}

}  // namespace generators_tests
}  // namespace pellumbrix_loop_test
