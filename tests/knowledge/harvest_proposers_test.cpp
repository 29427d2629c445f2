// The harvest's proposers against loopback servers: the Codex proposer through a
// login under a temporary CODEX_HOME and a server that plays the Codex backend's
// event stream (retries waited on a manual clock), the OpenRouter proposer against
// a chat completions server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <deque>
#include <mutex>

#include "codex_backend.h"
#include "codex_transport/price.h"
#include "knowledge/harvest_proposers.h"
#include "platform/base64.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace harvest_proposers_tests {

namespace harvest = knowledge::harvest;
using Json = nlohmann::ordered_json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using namespace std::chrono_literals;
using namespace codex_backend;

// In a raw string `\n` is two characters, a JSON escape that the reply reader turns into a line
// break. The fields must match one_entry, which the tests compare against.
const std::string kEntry =
    R"({"id":"units.check-first","kind":"method","title":"Check units","summary":"Convert first.","tags":["units"],)"
    R"("applies_when":"Numbers meet.","body":"## Details\n\nConvert.","cites":[],"updates":""})";
// Built from kEntry, so it has to stay below it: globals in one source file are set up in the
// order they are written.
const std::string kEntries = R"({"entries":[)" + kEntry + "]}";

// What kEntries must read as, field by field. The empty braces are the missing citations, and the
// last empty string means the entry updates nothing.
harvest::Proposals one_entry() {
  harvest::Proposal p{"units.check-first",      "method",  "Check units",
                      "Convert first.",         {"units"}, "Numbers meet.",
                      "## Details\n\nConvert.", {},        ""};
  return harvest::Proposals{{p}};
}

// One good exchange, checked from both ends: what the proposer makes of the event stream, and the
// exact request that the server saw.
TEST(CodexProposer, SendsOneToolCallRequestAndPricesTheReply) {
  // The stream mixes a message, a call to another tool and two calls to knowledge_entries. The
  // second of those holds an empty list, so taking the last call instead of the first would show
  // up as no entries.
  CodexBackend backend(
      {stream_of({message_item("done"), function_item("other", "{}"), function_item("knowledge_entries", kEntries),
                  function_item("knowledge_entries", R"({"entries":[]})")})});
  const harvest::CodexProposer proposer = backend.proposer();
  EXPECT_EQ(proposer.model(), "gpt-6-luna");
  EXPECT_FALSE(proposer.effort());
  const auto proposed = proposer.propose("SYSTEM", "USER");
  ASSERT_TRUE(proposed) << proposed.error();
  EXPECT_EQ(proposed->proposals, one_entry());  // the first knowledge_entries call
  // The exact comparison works because one reply gives one price with nothing added to it. A known
  // cost has its lower bound equal to it and carries no reason.
  EXPECT_EQ(proposed->cost.usd, kReplyUsd);
  EXPECT_EQ(proposed->cost.lower_bound_usd, kReplyUsd);
  EXPECT_FALSE(proposed->cost.reason);
  EXPECT_EQ(proposed->cost.describe(), "$0.00020 (list_price)");

  const auto requests = backend.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The proposer runs inside the test process, so the test can work out the same session name from
  // its own process id. The name appears both as a header and as the prompt cache key.
  const std::string session = fmt::format("kb-harvest-{}", ::getpid());
  EXPECT_EQ(requests[0].path, "/backend-api/codex/responses");
  EXPECT_EQ(requests[0].header("session-id"), session);
  EXPECT_EQ(requests[0].header("originator"), "velquarine_dravenhal");
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "gpt-6-luna");
  EXPECT_EQ(body["instructions"], "SYSTEM\n\nReply by calling knowledge_entries exactly once.");
  // Comparing the dumped text also pins the order of the members, which ordered_json keeps as they
  // were sent.
  EXPECT_EQ(body["input"].dump(),
            R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"USER"}]}])");
  ASSERT_EQ(body["tools"].size(), 1u);
  const Json& tool = body["tools"][0];
  std::vector<std::string> keys;
  // Collects the names in the order they were sent, so a reordered tool fails here even if its
  // values are right.
  for (const auto& [key, value] : tool.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "name", "description", "parameters", "strict"}));
  EXPECT_EQ(tool["name"], "knowledge_entries");
  EXPECT_EQ(tool["description"], "Give the proposed knowledge-base entries, or an empty list.");
  EXPECT_EQ(tool["parameters"], harvest::schema());
  EXPECT_EQ(tool["strict"], true);
  EXPECT_EQ(body["prompt_cache_key"], session);
  EXPECT_EQ(body["parallel_tool_calls"], false);
  EXPECT_FALSE(body.contains("text"));
  // A first attempt that succeeds must not wait on the clock at all.
  EXPECT_TRUE(backend.clock.sleeps().empty());

  // Several "/": the part after the last one.
  EXPECT_EQ(backend.proposer("a/b/gpt-6-sol").model(), "gpt-6-sol");
  // A name without a slash is used whole.
  EXPECT_EQ(backend.proposer("gpt-6-sol").model(), "gpt-6-sol");
}

// Each failure must still say what the call cost. A reply that arrived but can't be used is
// charged at its price, while a refusal by HTTP status is known to cost nothing.
TEST(CodexProposer, FailuresCarryTheirCost) {
  // 299 letters and two accented ones make 301 characters. The message quotes the first 300, so
  // one accented letter survives; a cut at 300 bytes would split it, since it takes two.
  const std::string said = std::string(299, 'w') + "\u00e9\u00e9";
  const std::string luna = fmt::format("${:.5f} (list_price)", kReplyUsd);
  struct Case {
    const char* name;
    std::vector<HttpReply> script;
    std::size_t attempts;
    std::string failure;
  };
  // The status decides about retries: a 503 is tried four times, with the one scripted reply
  // answering each attempt, but a usage limit is reported at once because waiting a few seconds
  // would not lift it. An empty failure text means that just the cost at the end is checked.
  const Case cases[] = {
      {"text only",
       {stream_of({message_item(said)})},
       1,
       "the reply called no knowledge_entries tool; it said: " + std::string(299, 'w') + "\u00e9 (the call cost " +
           luna + ")"},
      {"arguments with more text",
       {stream_of({function_item("knowledge_entries", kEntries + " more")})},
       1,
       "knowledge_entries's arguments didn't parse: " +
           harvest::read_reply(kEntries + " more", harvest::ReplyText::Whole).error() + " (the call cost " + luna +
           ")"},
      {"503 four times",
       {status_of(503, "busy")},
       4,
       "the provider returned HTTP 503: busy (the call cost $0.00000 (list_price))"},
      {"usage limit", {status_of(429, R"({"error":{"type":"usage_limit_reached"}})")}, 1, ""},
  };
  for (const Case& c : cases) {
    // A new backend for each case starts the request count and the recorded waits from nothing.
    CodexBackend backend(c.script);
    const auto proposed = backend.proposer().propose("s", "u");
    ASSERT_FALSE(proposed) << c.name;
    EXPECT_EQ(backend.server.requests().size(), c.attempts) << c.name;
    if (!c.failure.empty()) {
      EXPECT_EQ(proposed.error(), c.failure) << c.name;
    } else {
      EXPECT_TRUE(proposed.error().ends_with(" (the call cost $0.00000 (list_price))")) << proposed.error();
    }
    // Four attempts have three waits between them, doubling from two seconds. They are recorded on
    // the manual clock, so the test does not really sleep.
    if (c.attempts == 4) {
      EXPECT_EQ(backend.clock.sleeps(), (std::vector<platform::clock::Duration>{2s, 4s, 8s}));
    } else {
      EXPECT_TRUE(backend.clock.sleeps().empty()) << c.name;
    }
  }
}

// Once a request has been sent, a failed attempt may have used tokens that no reply reports. Such
// attempts make the total unknown, even when a later attempt succeeds, and each leaves a note in
// the reason.
TEST(CodexProposer, AttemptsThatFailAfterSendingLeaveNotes) {
  // Early stops at attempts 1 and 2, a reply at 3: proposals, with a cost that is
  // only a lower bound and names both attempts.
  {
    // The false ends a stream without response.completed, which counts as stopping early and is
    // retried.
    CodexBackend backend(
        {stream_of({}, false), stream_of({}, false), stream_of({function_item("knowledge_entries", kEntries)})});
    const harvest::CodexProposer proposer = backend.proposer();
    // The ceiling is priced from the size of the request itself, so it is computed for the same
    // prompts that propose sends below. The lookup has a value because this model has a list
    // price.
    const double ceiling = *codex_transport::price::upper_bound("gpt-6-luna", proposer.request("s", "u").text_bytes());
    const auto proposed = proposer.propose("s", "u");
    ASSERT_TRUE(proposed) << proposed.error();
    EXPECT_EQ(proposed->proposals, one_entry());
    EXPECT_EQ(backend.clock.sleeps(), (std::vector<platform::clock::Duration>{2s, 4s}));
    EXPECT_FALSE(proposed->cost.usd);
    // Just the third attempt reported its use, so its price is the least the call can have cost.
    // The ceilings of the first two stay in the notes and are not added.
    EXPECT_DOUBLE_EQ(proposed->cost.lower_bound_usd, kReplyUsd);
    // Ceilings are printed with six decimals, while the cost descriptions use five.
    const std::string note = fmt::format(
        "the response stream stopped early: the stream ended without response.completed (at most ${:.6f})", ceiling);
    EXPECT_EQ(proposed->cost.reason,
              fmt::format("2 attempts failed after the request was sent and may have consumed tokens no reply "
                          "reported (attempt 1: {}; attempt 2: {})",
                          note, note));
  }
  // A failed response: no retry, and the cost is the second form from $0.
  {
    CodexBackend backend({failed_stream()});
    const auto proposed = backend.proposer().propose("s", "u");
    ASSERT_FALSE(proposed);
    // The server said that the response failed, so there is one request, unlike a stream that
    // merely breaks off.
    EXPECT_EQ(backend.server.requests().size(), 1u);
    // The comparison stops at the dollar sign, since the ceiling after it depends on the size of
    // the request.
    EXPECT_TRUE(proposed.error().starts_with(
        "the response failed: overloaded (the call cost unknown (at least $0.00000, list_price): an attempt failed "
        "after the request was sent and may have consumed tokens no reply reported (attempt 1: the response "
        "failed: overloaded (at most $"))
        << proposed.error();
  }
  // A model without a list price: no ceiling in the notes, and a reply alone says so.
  {
    CodexBackend backend({failed_stream()});
    const auto proposed = backend.proposer("house/unlisted").propose("s", "u");
    ASSERT_FALSE(proposed);
    // Without a price there is nothing to bound, so the note ends right after the failure, with no
    // `at most` part.
    EXPECT_TRUE(proposed.error().ends_with("(attempt 1: the response failed: overloaded))")) << proposed.error();
  }
  {
    CodexBackend backend({stream_of({function_item("knowledge_entries", R"({"entries":[]})")})});
    const auto proposed = backend.proposer("unlisted").propose("s", "u");
    ASSERT_TRUE(proposed) << proposed.error();
    // An empty list is a valid answer, not a failure: the model may find nothing worth keeping.
    EXPECT_TRUE(proposed->proposals.entries.empty());
    // The reply reported its tokens, but they can't be priced, so the lower bound stays at zero
    // and the reason names the model.
    EXPECT_EQ(proposed->cost.describe(), "unknown (at least $0.00000, list_price): unlisted has no known list price");
  }
}

// Both problems show up while the proposer is being made, before a request could cost anything.
TEST(CodexProposer, LoginProblemsAreSaidWhenMade) {
  test_support::TempDir home;
  // Points the login lookup at an empty folder, so a real login on the machine running the test is
  // not picked up.
  test_support::EnvGuard env("CODEX_HOME", home.path().string().c_str());
  auto missing = harvest::CodexProposer::from_login("gpt-6-luna");
  ASSERT_FALSE(missing);
  // Only the two ends are compared; the part between them tells why the login could not be read.
  EXPECT_TRUE(missing.error().starts_with("the Codex login can't be used: ")) << missing.error();
  EXPECT_TRUE(missing.error().ends_with("; sign in with Codex first; run `codex login`")) << missing.error();

  // The provider name is checked first, so the model name plays no part here.
  EXPECT_EQ(harvest::proposer_for("claude", "m").error(), "--provider wants codex or openrouter, not claude");
}

// ---- OpenRouter ----

HttpReply chat_reply(std::string content, std::optional<double> cost = 0.0012, bool choices = true) {
  // Without a cost the member is left out rather than set to null. Without choices the array is
  // still there but empty, which gives the reader a different case from a missing member.
  Json usage = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
  if (cost) usage["cost"] = *cost;
  Json body = {{"id", "gen-1"}, {"model", "openai/gpt-6-luna"}, {"choices", Json::array()}, {"usage", usage}};
  if (choices) {
    body["choices"].push_back({{"message", {{"content", content}}}, {"finish_reason", "stop"}});
  }
  return status_of(200, body.dump());
}

// A server that gives the same reply to each request, with the key and clock the proposer needs.
// The proposer gets a pointer to the clock and the server's address, so the backend must outlive
// it.
struct ChatBackend {
  explicit ChatBackend(HttpReply reply) : server([reply](const HttpRequest&) { return reply; }) {
    // The key has to be in the environment before proposer() is called, because from_env looks for
    // it there.
    env.set("OPENROUTER_API_KEY", "sk-test");
  }
  harvest::OpenRouterProposer proposer() const {
    harvest::Endpoints e;
    // The server's own address takes the place of the public one. The client adds
    // `/chat/completions`, which the path check below relies on.
    e.openrouter_base_url = server.base() + "/api/v1";
    e.clock = &clock;
    auto made = harvest::OpenRouterProposer::from_env("openai/gpt-6-luna", e);
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }
  test_support::EnvGuard env;
  platform::clock::ManualClock clock;
  HttpServer server;
};

// Here the model writes its answer as plain text, so the reader has to accept a code fence around
// the JSON and prose after it. The Codex tool arguments above are refused for the same trailing
// text.
TEST(OpenRouterProposer, ReadsFencedAndTrailedRepliesWithTheBilledCost) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string cost;
  };
  // The three replies carry the same entries in different wrapping, so one expected value serves
  // them all. The fenced one also leaves out the cost, to show that a usable reply with an unknown
  // price is still a success.
  const Case cases[] = {
      {"plain", chat_reply(kEntries), "$0.00120 (billed)"},
      {"fenced, no cost", chat_reply("```json\n" + kEntries + "\n```", std::nullopt),
       "unknown (at least $0.00000, billed): OpenRouter reported no cost for the call"},
      {"prose after", chat_reply(kEntries + "\n\nThat is all I found."), "$0.00120 (billed)"},
  };
  for (const Case& c : cases) {
    ChatBackend backend(c.reply);
    const harvest::OpenRouterProposer proposer = backend.proposer();
    EXPECT_EQ(proposer.model(), "openai/gpt-6-luna");
    const auto proposed = proposer.propose("SYSTEM", "USER");
    ASSERT_TRUE(proposed) << c.name << ": " << proposed.error();
    EXPECT_EQ(proposed->proposals, one_entry()) << c.name;
    // The basis stays billed even when no amount was reported; the missing amount shows in the
    // description instead.
    EXPECT_EQ(proposed->cost.basis, codex_transport::price::Basis::Billed);
    EXPECT_EQ(proposed->cost.describe(), c.cost) << c.name;

    const auto requests = backend.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/chat/completions");
    const Json body = Json::parse(requests[0].body);
    EXPECT_EQ(body["model"], "openai/gpt-6-luna");
    EXPECT_EQ(body["messages"].dump(), R"([{"role":"system","content":"SYSTEM"},{"role":"user","content":"USER"}])");
    EXPECT_EQ(body["response_format"]["json_schema"]["name"], "knowledge_entries");
    EXPECT_EQ(body["response_format"]["json_schema"]["schema"], harvest::schema());
    // Neither option was asked for, so neither may be sent, not even as null.
    EXPECT_FALSE(body.contains("reasoning"));
    EXPECT_FALSE(body.contains("max_tokens"));
  }
}

// The stage at which a call fails decides what can be said of its cost: a readable response with a
// bad answer still has its billed price, while an unreadable one or an HTTP error leaves the cost
// unknown.
TEST(OpenRouterProposer, FailuresSayWhatTheCallCost) {
  // Longer than the 400 characters that an error quotes, so the message must cut it and add an
  // ellipsis.
  const std::string long_prose(500, 'p');
  struct Case {
    const char* name;
    HttpReply reply;
    std::string failure;
  };
  // In the case without choices the usage holds a cost of 0.5, yet the message says unknown,
  // because the response is refused as a whole. Its double space is where the quoted text would
  // be, which is empty here.
  const Case cases[] = {
      {"empty fence", chat_reply("```json\n```"),
       "the reply doesn't match the requested shape: the reply holds no JSON value: ```json\n``` (the call cost "
       "$0.00120 (billed))"},
      {"prose", chat_reply(long_prose, std::nullopt),
       "the reply doesn't match the requested shape: " +
           harvest::read_reply(long_prose, harvest::ReplyText::First).error() + ": " + std::string(400, 'p') +
           "\u2026 (the call cost unknown: OpenRouter reported no cost)"},
      {"missing member", chat_reply(R"({"entries":[{"id":"x"}]})"),
       R"(the reply doesn't match the requested shape: missing field `kind` at line 1 column 24: {"entries":[{"id":"x"}]} (the call cost $0.00120 (billed)))"},
      {"no choices", chat_reply("", 0.5, false),
       "OpenRouter's response couldn't be read: the response has no choices:  (the call cost unknown)"},
      {"blank text", chat_reply("  \n"),
       "OpenRouter's response couldn't be read: the reply has no text (finish reason stop):  (the call cost unknown)"},
      {"HTTP 400", status_of(400, R"({"error":{"message":"bad model"}})"),
       "OpenRouter returned HTTP 400 (BadRequest): bad model (the call cost unknown)"},
  };
  for (const Case& c : cases) {
    ChatBackend backend(c.reply);
    const auto proposed = backend.proposer().propose("s", "u");
    ASSERT_FALSE(proposed) << c.name;
    EXPECT_EQ(proposed.error(), c.failure) << c.name;
  }

  test_support::TempDir home;
  test_support::EnvGuard env;
  // HOME moves to an empty folder along with the key being unset, so nothing in the real home
  // directory can supply a key and hide the failure.
  env.unset("OPENROUTER_API_KEY").set("HOME", home.path().string());
  const auto keyless = harvest::proposer_for("openrouter", "openai/gpt-6-luna");
  ASSERT_FALSE(keyless);
  EXPECT_TRUE(keyless.error().starts_with("no OpenRouter key")) << keyless.error();
}

}  // namespace harvest_proposers_tests
