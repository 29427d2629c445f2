/*
 * Exercises the embedding clients, the choice between them and the search built on top, using
 * loopback servers and a fake gcloud so that requests, costs, waits and messages can be compared
 * exactly. A test scripts the replies, points an embedder at the server through compatible_to or
 * VertexRig, makes the call and then reads the server's request log. Retry waits go to a manual
 * clock that records them, while HTTP time-outs run in real time. The environment is shared by the
 * whole process, so tests that choose an embedder clear it with clean_env before they set their
 * own variables.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "knowledge/cli.h"
#include "knowledge/search.h"
#include "knowledge/search/vertex.h"
#include "openrouter/openrouter.h"
#include "platform/clock.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace search = knowledge::search;
namespace vertex = knowledge::search::vertex;
using Json = nlohmann::ordered_json;
using search::EmbeddingProvider;
using test_support::EnvGuard;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::TempDir;
using namespace std::chrono_literals;

// Every variable the choice of an embedder reads, cleared, and HOME in `home`.
void clean_env(EnvGuard& env, const TempDir& home) {
  // A key or project left over from the machine running the tests could change which embedder is
  // chosen. A variable that the choice starts to read has to be added here, or that machine's
  // value decides the outcome.
  for (const char* name : {"OPENAI_API_KEY",
                           "OPENROUTER_API_KEY",
                           "AI_GATEWAY_API_KEY",
                           "QUORB_AI_GATEWAY_KEY",
                           "QUORB_DOOR_KEY",
                           "QUORB_DOOR_URL",
                           "KB_GOOGLE_FIRST",
                           "KB_VERTEX_URL",
                           "KB_VERTEX_PROJECT",
                           "VERTEX_PROJECT",
                           "GOOGLE_CLOUD_PROJECT",
                           "KB_VERTEX_LOCATION",
                           "KB_VERTEX_MODEL",
                           "KB_VERTEX_RETRIES",
                           "VERTEX_TOKEN_FILE",
                           "VERTEX_ACCESS_TOKEN",
                           "GOOGLE_APPLICATION_CREDENTIALS",
                           "K_SERVICE",
                           "GCE_METADATA_HOST",
                           "VELQUARINE_KNOWLEDGE"}) {
    env.set(name, nullptr);
  }
  // Key files and the embeddings cache live under HOME, so it has to move along with the
  // variables.
  env.set("HOME", home.path().string());
}

// An OpenAI-compatible embeddings reply: one vector of `dims` per index, in the
// order given, with a "usage" member when `usage` is not empty.
std::string embedding_reply(const std::vector<int>& indices, std::size_t dims, const std::string& usage) {
  Json data = Json::array();
  for (const int index : indices) {
    std::vector<float> vector(dims, 0.0f);
    // The first number marks the index, so a test can tell which vector is which after reordering:
    // index 1 with three dimensions gives {2, 0, 0}. It is written without a check, so dims must
    // be at least 1.
    vector[0] = static_cast<float>(index + 1);
    data.push_back({{"index", index}, {"embedding", vector}});
  }
  Json reply = {{"object", "list"}, {"data", data}, {"model", "text-embedding-3-small"}};
  // The text is parsed, not pasted in, so it has to be valid JSON. An empty string leaves the
  // member out, which stands for a provider that reports no usage.
  if (!usage.empty()) reply["usage"] = Json::parse(usage);
  return reply.dump();
}

// The replies of a server, one per request in order; the last repeats.
struct Script {
  std::vector<HttpReply> replies;
  // The count sits behind a shared pointer so that copies of the handler advance the same
  // position, and so that the const handler can change it.
  std::shared_ptr<std::size_t> next = std::make_shared<std::size_t>(0);
  HttpServer::Handler handler() const {
    return [replies = replies, next = next](const HttpRequest&) {
      // The index stops at the last reply: with three replies, the fourth request gets index 2
      // again. The list must not be empty, because size() - 1 would then wrap around.
      const std::size_t i = std::min((*next)++, replies.size() - 1);
      return replies[i];
    };
  }
};

HttpReply json_reply(int status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Builds an embedder that talks to the loopback server as if it were the given provider. Two
// retries by default allow three attempts in all, and the waits between them land on the caller's
// clock, where a test reads them back with sleeps().
search::Embedder compatible_to(const HttpServer& server, EmbeddingProvider provider,
                               const platform::clock::Clock& clock, std::uint32_t retries = 2,
                               std::chrono::milliseconds timeout = 60s) {
  auto config = openrouter::Config::with_base_url(openrouter::Config::make(openrouter::ApiKey::make("sk-test-key")),
                                                  server.base());
  config.retries = retries;
  config.timeout = timeout;
  auto client = openrouter::Client::make(std::move(config), clock);
  // The same label is used for each provider; the provider alone decides the model name on the
  // wire, the name used in messages and how the cost is worked out.
  return search::Embedder(
      std::string(search::openai_label),
      search::Transport{search::Transport::Compatible{std::make_shared<const openrouter::Client>(std::move(*client))}},
      provider);
}

const std::vector<std::string> two_texts = {"alpha", "beta"};

TEST(CompatibleEmbeddings, ModelSentOrderAndCost) {
  struct Case {
    EmbeddingProvider provider;
    std::string usage;
    std::string model_sent;
    bool cost_known;
    double usd;
  };
  // OpenAI's cost is worked out from tokens at $0.02 a million: 1,000 tokens make $0.00002.
  // OpenRouter's own cost figure is taken as it is. For the gateway that figure is passed over and
  // prompt_tokens is used rather than total_tokens, so 500 tokens make $0.00001. Without usage, or
  // with zero tokens, the cost is unknown instead of free.
  const std::vector<Case> cases = {
      {EmbeddingProvider::openai, R"({"prompt_tokens":1000})", "text-embedding-3-small", true, 0.00002},
      {EmbeddingProvider::openrouter, R"({"cost":0.00003,"prompt_tokens":500})", "openai/text-embedding-3-small", true,
       0.00003},
      {EmbeddingProvider::gateway, R"({"cost":0.00003,"prompt_tokens":500,"total_tokens":400})",
       "openai/text-embedding-3-small", true, 0.00001},
      {EmbeddingProvider::openrouter, "", "openai/text-embedding-3-small", false, 0},
      {EmbeddingProvider::openai, R"({"prompt_tokens":0,"total_tokens":0})", "text-embedding-3-small", false, 0},
  };
  for (const Case& c : cases) {
    // Items arrive out of index order; the vectors come back in index order.
    HttpServer server([&](const HttpRequest&) { return json_reply(200, embedding_reply({1, 0}, 3, c.usage)); });
    platform::clock::ManualClock clock;
    const auto answer = compatible_to(server, c.provider, clock).embed(two_texts);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    // The reply lists index 1 before index 0, so this fails if the vectors are kept in order of
    // arrival.
    EXPECT_EQ(answer->vectors, (std::vector<std::vector<float>>{{1, 0, 0}, {2, 0, 0}}));
    EXPECT_EQ(answer->cost_known, c.cost_known) << c.usage;
    EXPECT_DOUBLE_EQ(answer->usd, c.usd) << c.usage;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/embeddings");
    // The body is compared as text, so the order of its members and the absence of spaces count
    // too. Only OpenAI itself gets the model name without the openai/ prefix.
    EXPECT_EQ(requests[0].body, fmt::format(R"({{"model":"{}","input":["alpha","beta"]}})", c.model_sent));
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test-key");
  }
}

TEST(CompatibleEmbeddings, FailuresNameTheProviderAndSayWhetherTheyCost) {
  struct Case {
    EmbeddingProvider provider;
    HttpReply reply;
    std::string message;
    bool unbilled;
    std::size_t requests;
  };
  // Half a JSON object followed by a dropped connection: the status has already arrived, but the
  // body can't be completed.
  HttpReply cut;
  cut.content_type = "application/octet-stream";
  cut.chunks = {R"({"data":[{"index":0,)"};
  cut.cut = true;
  HttpReply stalled;
  stalled.stall = true;
  // A refusal by status, such as the 401, counts as unbilled. After a 200 with an unreadable body,
  // a time-out or a cut connection, the provider may have done the work, so those errors must not
  // claim that nothing was spent.
  const std::vector<Case> cases = {
      {EmbeddingProvider::openai, json_reply(401, R"({"error":{"message":"bad key"}})"),
       "OpenAI returned HTTP 401 (Unauthorized): bad key", true, 1},
      {EmbeddingProvider::gateway, json_reply(200, embedding_reply({0, 1, 2}, 2, "")),
       "the AI Gateway's response couldn't be read: 3 vectors for 4 inputs: ", false, 1},
      {EmbeddingProvider::openrouter, json_reply(200, embedding_reply({0, 1, 2}, 2, "")),
       "OpenRouter's response couldn't be read: 3 vectors for 4 inputs: ", false, 1},
      {EmbeddingProvider::openai, json_reply(200, "[1,2"), "", false, 1},
      {EmbeddingProvider::gateway, stalled, "the request to the AI Gateway timed out", false, 1},
      {EmbeddingProvider::openai, cut, "", false, 1},
  };
  // Four inputs against replies of three vectors bring out the count mismatch, which has to be an
  // error because vectors are matched to texts by position.
  const std::vector<std::string> four = {"a", "b", "c", "d"};
  for (const Case& c : cases) {
    HttpServer server([&](const HttpRequest&) { return c.reply; });
    platform::clock::ManualClock clock;
    // The HTTP time-out runs in real time: short only where the reply never comes.
    const auto answer = compatible_to(server, c.provider, clock, 0, c.reply.stall ? 300ms : 60s).embed(four);
    ASSERT_FALSE(answer.has_value());
    // An empty message in the table means that the rest of the text comes from the parser or the
    // network layer, so just the prefix is compared, and the kind of reply tells which prefix.
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error().message, c.message);
    } else if (c.reply.cut) {
      EXPECT_TRUE(answer.error().message.starts_with("couldn't reach OpenAI: ")) << answer.error().message;
    } else {
      EXPECT_TRUE(answer.error().message.starts_with("OpenAI's response couldn't be read: ")) << answer.error().message;
    }
    EXPECT_EQ(answer.error().unbilled, c.unbilled) << answer.error().message;
    // The key is sent in the authorization header, and an error text that repeated it would carry
    // it into terminals and logs.
    EXPECT_EQ(answer.error().message.find("sk-test-key"), std::string::npos);
  }
}

TEST(CompatibleEmbeddings, RetriesWaitAsTheServerSays) {
  struct Case {
    std::vector<HttpReply> replies;
    std::vector<std::chrono::milliseconds> waits;
    bool succeeds;
  };
  auto limited = [](std::string retry_after) {
    HttpReply r = json_reply(429, R"({"error":{"message":"slow down"}})");
    r.headers = {{"Retry-After", std::move(retry_after)}};
    return r;
  };
  const std::string ok = embedding_reply({0, 1}, 2, R"({"prompt_tokens":4})");
  // A Retry-After of 5 is obeyed and one of 120 is held to 60 seconds. A negative number or a date
  // can't be used as a wait, so the client's own steps apply, 500 ms and then 1 s. The third case
  // uses up both retries: three limited replies, two waits, then the failure.
  const std::vector<Case> cases = {
      {{limited("5"), json_reply(200, ok)}, {5s}, true},
      {{limited("120"), json_reply(200, ok)}, {60s}, true},
      {{limited("-1"), limited("Wed, 21 Oct 2015 07:28:00 GMT"), limited("-1")}, {500ms, 1s}, false},
      // An error object inside a 200 counts as its "code", else as a 502: both retried.
      {{json_reply(200, R"({"error":{"message":"busy","code":429}})"), json_reply(200, R"({"error":{"message":"x"}})"),
        json_reply(200, ok)},
       {500ms, 1s},
       true},
  };
  for (const Case& c : cases) {
    Script script{c.replies};
    HttpServer server(script.handler());
    platform::clock::ManualClock clock;
    const auto answer = compatible_to(server, EmbeddingProvider::openrouter, clock).embed(two_texts);
    EXPECT_EQ(answer.has_value(), c.succeeds);
    std::vector<std::chrono::milliseconds> waits;
    // The clock records its own duration type, so the waits are converted before they are compared
    // with the table.
    for (const auto wait : clock.sleeps()) waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    EXPECT_EQ(waits, c.waits);
    if (!c.succeeds) {
      EXPECT_EQ(answer.error().message, "OpenRouter returned HTTP 429 (TooManyRequests): slow down");
      EXPECT_TRUE(answer.error().unbilled);
    }
  }
}

TEST(CompatibleEmbeddings, BackupsTakeOverInOrderAndTheFirstFailureIsReturned) {
  // Longer than the 200 characters a notice keeps, so the test can tell the shortened notice on
  // stderr from the returned error, which stays whole.
  const std::string long_message(500, 'm');
  HttpServer failing([&](const HttpRequest&) {
    return json_reply(400, fmt::format(R"({{"error":{{"message":"{}"}}}})", long_message));
  });
  HttpServer refusing([](const HttpRequest&) { return json_reply(403, R"({"error":{"message":"no"}})"); });
  HttpServer working([](const HttpRequest&) {
    return json_reply(200, embedding_reply({0, 1}, 2, R"({"cost":0.5,"prompt_tokens":3})"));
  });
  platform::clock::ManualClock clock;
  const auto primary = compatible_to(failing, EmbeddingProvider::openai, clock);
  const std::string first_message = "OpenAI returned HTTP 400 (BadRequest): " + long_message;

  auto rescued = search::Embedder::with_backups(primary,
                                                {compatible_to(working, EmbeddingProvider::openrouter, clock)});
  // The capture covers just this call and is read before the next one starts, since the test
  // framework allows one stderr capture at a time.
  testing::internal::CaptureStderr();
  const auto answer = rescued.embed(two_texts);
  const std::string notices = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.has_value());
  // The total is the backup's own figure; the failed primary adds nothing to it.
  EXPECT_DOUBLE_EQ(answer->usd, 0.5);
  EXPECT_EQ(notices,
            fmt::format("embeddings: openai failed ({}); openrouter takes the call\n", first_message.substr(0, 200)));

  // Both backups fail as well. Two notices are expected, not three, because nobody is left to take
  // over after the gateway. The error returned is the primary's, since that is the provider the
  // caller asked for.
  auto doomed = search::Embedder::with_backups(primary, {compatible_to(refusing, EmbeddingProvider::openrouter, clock),
                                                         compatible_to(refusing, EmbeddingProvider::gateway, clock)});
  testing::internal::CaptureStderr();
  const auto failed = doomed.embed(two_texts);
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, first_message);
  EXPECT_TRUE(failed.error().unbilled);
  EXPECT_EQ(lines, fmt::format("embeddings: openai failed ({}); openrouter takes the call\n"
                               "embeddings: openrouter failed (OpenRouter returned HTTP 403 (Forbidden): no); gateway "
                               "takes the call\n",
                               first_message.substr(0, 200)));

  // A backup of another vector space is never added.
  auto other = compatible_to(working, EmbeddingProvider::openrouter, clock);
  // Vectors from different models can't be compared with each other, so a backup must share the
  // primary's vector space. The address needs no listener, because just the list of backups is
  // examined.
  auto vertex_backup = search::Embedder::with_vertex(vertex::Vertex::make("http://127.0.0.1:1", {}));
  EXPECT_EQ(search::Embedder::with_backups(other, {vertex_backup}).backups().size(), 0u);
}

TEST(CompatibleEmbeddings, TheQueryRidesInTheSameRequest) {
  // Answers with as many vectors as there are inputs, so the test also works if the number of
  // texts changes.
  HttpServer server([](const HttpRequest& request) {
    const auto inputs = Json::parse(request.body)["input"].size();
    std::vector<int> indices;
    for (std::size_t i = 0; i < inputs; ++i) indices.push_back(static_cast<int>(i));
    return json_reply(200, embedding_reply(indices, 2, R"({"prompt_tokens":7})"));
  });
  platform::clock::ManualClock clock;
  const auto embedder = compatible_to(server, EmbeddingProvider::openrouter, clock);
  const auto answer = embedder.embed_with_query(std::vector<std::string>{"a", "b", "c"}, "the query");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->vectors.size(), 3u);
  // The query is added after the three texts, so it has index 3 and its vector starts with 4. It
  // must be split off again, leaving three vectors for the caller.
  EXPECT_EQ(answer->query, (std::vector<float>{4, 0}));
  EXPECT_EQ(Json::parse(server.requests()[0].body)["input"], Json::parse(R"(["a","b","c","the query"])"));
  // With no texts, the query is the sole input and gets index 0, hence a vector that starts with
  // 1.
  const auto alone = embedder.embed_with_query({}, "q");
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->vectors.empty());
  EXPECT_EQ(alone->query, (std::vector<float>{1, 0}));
}

// ---- Vertex AI ----

TEST(VertexSizing, EstimatesAndBatches) {
  // The values fit 0.6 tokens a character, rounded up, plus one: ten characters give 6 + 1 = 7.
  // Five accented letters take ten bytes in UTF-8 but count as five characters, so they give 3 + 1
  // = 4.
  const std::vector<std::pair<std::string, std::size_t>> estimates = {
      {"", 1}, {"a", 2}, {"abcde", 4}, {"abcdefghij", 7}, {"ééééé", 4}};
  for (const auto& [text, expected] : estimates) EXPECT_EQ(vertex::estimated_tokens(text), expected) << text;

  auto items_of = [](std::vector<std::size_t> lengths) {
    std::vector<vertex::Item> items;
    for (const std::size_t n : lengths) items.push_back({std::string(n, 'x'), vertex::Task::Document});
    return items;
  };
  struct Case {
    std::vector<std::size_t> lengths;
    // Ranges are half-open and cover the items in order. A batch ends at 250 items or when the
    // next item would pass the token limit: 33 texts of 601 tokens make 19,833 and fit, while a
    // 34th would make 20,434 and starts a new batch. A text too large by itself, such as the one
    // of 50,000 characters, still gets its own request instead of being dropped.
    std::vector<vertex::Range> ranges;
  };
  // 24,998 characters estimate 15,000 tokens; 9,998 give 6,000; 4,998 give 3,000.
  const std::vector<Case> cases = {
      {{}, {}},
      {std::vector<std::size_t>(251, 3), {{0, 250}, {250, 251}}},
      {{24'998, 9'998, 4'998}, {{0, 1}, {1, 3}}},
      {{3, 50'000, 3}, {{0, 1}, {1, 2}, {2, 3}}},
      {std::vector<std::size_t>(34, 1000), {{0, 33}, {33, 34}}},
  };
  for (const Case& c : cases) EXPECT_EQ(vertex::batches(items_of(c.lengths)), c.ranges) << c.lengths.size();
}

TEST(VertexSettings, FromTheEnvironment) {
  TempDir home;
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string error;  // empty: built
    std::string url;
    std::string model;
    std::uint32_t retries;
  };
  const std::string regional =
      "https://europe-west4-aiplatform.googleapis.com/v1/projects/p1/locations/europe-west4/publishers/google/models";
  // The project is checked before the model, so a bad model without a project reports the project.
  // A blank URL counts as unset, trailing slashes are cut and the model name is trimmed, but its
  // case matters. A retry count of 0 is kept and +3 is read as 3, while -1 and 4294967296, one
  // more than 32 bits can hold, fall back to 2 without an error.
  const std::vector<Case> cases = {
      {{}, "Vertex AI embeddings need a project: set KB_VERTEX_PROJECT", "", "", 2},
      {{{"KB_VERTEX_MODEL", "nope"}}, "Vertex AI embeddings need a project: set KB_VERTEX_PROJECT", "", "", 2},
      {{{"KB_VERTEX_URL", "   "}, {"GOOGLE_CLOUD_PROJECT", "p1"}, {"KB_VERTEX_LOCATION", "europe-west4"}},
       "",
       regional,
       "text-embedding-005",
       2},
      {{{"KB_VERTEX_URL", "http://x/models///"},
        {"KB_VERTEX_MODEL", " gemini-embedding-001 "},
        {"KB_VERTEX_RETRIES", "+3"}},
       "",
       "http://x/models",
       "gemini-embedding-001",
       3},
      {{{"KB_VERTEX_URL", "http://x"}, {"KB_VERTEX_MODEL", "GEMINI-EMBEDDING-001"}},
       "KB_VERTEX_MODEL is text-embedding-005 or gemini-embedding-001, not GEMINI-EMBEDDING-001",
       "",
       "",
       2},
      {{{"KB_VERTEX_URL", "http://x"}, {"KB_VERTEX_RETRIES", "0"}}, "", "http://x", "text-embedding-005", 0},
      {{{"KB_VERTEX_URL", "http://x"}, {"KB_VERTEX_RETRIES", "-1"}}, "", "http://x", "text-embedding-005", 2},
      {{{"KB_VERTEX_URL", "http://x"}, {"KB_VERTEX_RETRIES", "4294967296"}}, "", "http://x", "text-embedding-005", 2},
  };
  for (const Case& c : cases) {
    // A new guard and a full clearing for each case keep the variables of one case out of the
    // next.
    EnvGuard env;
    clean_env(env, home);
    for (const auto& [name, value] : c.env) env.set(name, value);
    const auto built = vertex::Vertex::from_env();
    if (!c.error.empty()) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().message(), c.error);
      // Cases that expect an error hold fillers for the address, model and retries, so those
      // fields must not be compared.
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ(built->url, c.url);
    EXPECT_EQ(built->model, c.model);
    EXPECT_EQ(built->retries, c.retries);
    EXPECT_TRUE(std::holds_alternative<vertex::Token::Gcloud>(built->token.value));
  }
  EnvGuard env;
  clean_env(env, home);
  env.set("KB_VERTEX_URL", "http://x");
  env.set("VERTEX_ACCESS_TOKEN", "fixed");
  // With both variables set, the file wins over the fixed token. The file is never written here,
  // since just the kind of token source is checked, not its content.
  env.set("VERTEX_TOKEN_FILE", (home / "token").c_str());
  EXPECT_TRUE(std::holds_alternative<vertex::Token::File>(vertex::Vertex::from_env()->token.value));
  env.set("VERTEX_TOKEN_FILE", nullptr);
  EXPECT_TRUE(std::holds_alternative<vertex::Token::Source>(vertex::Vertex::from_env()->token.value));
  EXPECT_EQ(vertex::Vertex::make("///", {}).url, "");
}

// A Vertex AI endpoint on loopback answering from a script, with a token file.
struct VertexRig {
  TempDir dir;
  // Written through dir, so dir has to be declared first. The newline at the end has to be trimmed
  // off before the token can go into a header.
  fs::path token_file = dir.write("token", "ya29.secret-token\n");
  // Shared with each Vertex that the rig makes, so the test sees their waits. The recorded sleeps
  // therefore add up across the cases of one test.
  std::shared_ptr<platform::clock::ManualClock> clock = std::make_shared<platform::clock::ManualClock>();

  // The extra slash behind the server's address checks that a trailing slash doesn't end up in the
  // request path. The result is returned by value, so a test can change its retries or time-out
  // without touching the rig.
  vertex::Vertex on(const HttpServer& server, std::string model = "text-embedding-005") const {
    vertex::Vertex v = vertex::Vertex::on(vertex::Vertex::make(server.base() + "/", {vertex::Token::File{token_file}}),
                                          std::move(model));
    v.clock = clock;
    v.timeout = 60s;
    return v;
  }
};

// Each vector starts with its position plus one, and the other numbers are 0.5, so the third
// vector of two dimensions is {3, 0.5}. Without a billable count the metadata member is left out
// altogether, which is not the same as a count of zero.
std::string predictions(std::size_t n, std::optional<std::uint64_t> billable = std::nullopt, std::size_t dims = 2) {
  Json out = {{"predictions", Json::array()}};
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> values(dims, 0.5f);
    values[0] = static_cast<float>(i + 1);
    out["predictions"].push_back({{"embeddings", {{"values", values}, {"statistics", {{"token_count", 1}}}}}});
  }
  if (billable) out["metadata"] = {{"billableCharacterCount", *billable}};
  return out.dump();
}

std::vector<vertex::Item> documents(std::vector<std::string> texts) {
  std::vector<vertex::Item> items;
  for (auto& text : texts) items.push_back({std::move(text), vertex::Task::Document});
  return items;
}

TEST(VertexEmbedder, RequestShapeAndCost) {
  VertexRig rig;
  struct Case {
    std::string model;
    std::vector<std::string> texts;
    std::string reply;
    bool cost_known;
    double usd;
  };
  // Billing goes by characters at $0.025 a million: 4,000 characters make $0.0001. A count of zero
  // is believed just when each text is blank; with "hello" among them it makes the cost unknown,
  // as missing or null metadata does. For gemini-embedding-001 the cost stays unknown even though
  // a count is reported.
  const std::vector<Case> cases = {
      {"text-embedding-005", {"alpha", "beta"}, predictions(2, 4000), true, 0.0001},
      {"text-embedding-005", {" ", ""}, predictions(2, 0), true, 0.0},
      {"text-embedding-005", {"hello", ""}, predictions(2, 0), false, 0.0},
      {"text-embedding-005", {"alpha", "beta"}, predictions(2), false, 0.0},
      {"text-embedding-005",
       {"alpha", "beta"},
       R"({"predictions":[{"embeddings":{"values":[1]}},{"embeddings":{"values":[2]}}],"metadata":null})",
       false,
       0.0},
      {"gemini-embedding-001", {"a", "b", "c"}, predictions(1, 4000), false, 0.0},
  };
  for (const Case& c : cases) {
    HttpServer server([&](const HttpRequest&) { return json_reply(200, c.reply); });
    const auto answer = rig.on(server, c.model).embed(documents(c.texts));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->vectors.size(), c.texts.size());
    EXPECT_EQ(answer->cost_known, c.cost_known) << c.reply;
    EXPECT_DOUBLE_EQ(answer->usd, c.usd);
    const auto requests = server.requests();
    // gemini-embedding-001 gets one request for each text, so three texts make three requests,
    // where text-embedding-005 sends them together.
    const bool gemini = c.model == "gemini-embedding-001";
    ASSERT_EQ(requests.size(), gemini ? c.texts.size() : 1u);
    EXPECT_EQ(requests[0].path, "/" + c.model + ":predict");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer ya29.secret-token");
    // X-Title and HTTP-Referer are headers OpenRouter uses to attribute calls to an app; a Google
    // endpoint has no use for them.
    EXPECT_EQ(requests[0].header("x-title"), std::nullopt);
    EXPECT_EQ(requests[0].header("http-referer"), std::nullopt);
    // The second request must hold the second text, which shows that the order is kept. The fixed
    // output size appears for this model only; the body checked further down has no such member.
    if (gemini) {
      EXPECT_EQ(
          requests[1].body,
          R"({"instances":[{"content":"b","task_type":"RETRIEVAL_DOCUMENT"}],"parameters":{"autoTruncate":true,"outputDimensionality":768}})");
    }
  }
  HttpServer server([](const HttpRequest&) { return json_reply(200, predictions(2, 10)); });
  EXPECT_EQ(rig.on(server).embed(documents({"alpha", "beta"})).has_value(), true);
  EXPECT_EQ(
      server.requests()[0].body,
      R"({"instances":[{"content":"alpha","task_type":"RETRIEVAL_DOCUMENT"},{"content":"beta","task_type":"RETRIEVAL_DOCUMENT"}],"parameters":{"autoTruncate":true}})");
  // An empty list is answered without a request, so the count below stays at 1 and the cost is
  // known to be nothing.
  const auto nothing = rig.on(server).embed({});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->vectors.empty());
  EXPECT_TRUE(nothing->cost_known);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(VertexEmbedder, RefusedReplies) {
  VertexRig rig;
  struct Case {
    std::vector<HttpReply> replies;
    std::uint32_t retries;
    std::string message;  // a prefix when it ends with "…"
    bool unbilled;
    // Unreadable 200 replies and the 403 are final after one request. The 500 and the error object
    // inside a 200, treated as a 502, are retried twice, which makes three requests, and the 503
    // stops after one because its case allows no retries.
    std::size_t requests;
  };
  // Longer than the 400 characters of a raw body that an error message keeps, so the cut and the
  // ellipsis both show.
  const std::string long_body(450, 'z');
  const std::vector<Case> cases = {
      {{json_reply(200, predictions(2))}, 2, "Vertex AI's response couldn't be read: 2 vectors for 3 inputs", false, 1},
      {{json_reply(200, "{}")}, 2, "Vertex AI's response couldn't be read: 0 vectors for 3 inputs", false, 1},
      {{json_reply(
           200,
           R"({"predictions":[{"embeddings":{"values":[1]}},{"embeddings":{"values":[]}},{"embeddings":{"values":[1]}}]})")},
       2,
       "Vertex AI's response couldn't be read: an empty vector",
       false,
       1},
      {{json_reply(200, R"({"predictions":[{"values":[1]}]})")},
       2,
       "Vertex AI's response couldn't be read: missing field `embeddings`: {\"predictions\":[{\"values\":[1]}]}",
       false,
       1},
      {{json_reply(200, R"({"predictions":{}})")},
       2,
       "Vertex AI's response couldn't be read: invalid type: map, expected a sequence: {\"predictions\":{}}",
       false,
       1},
      {{json_reply(403, R"({"error":{"message":"denied"}})")},
       2,
       "Vertex AI returned HTTP 403 (Forbidden): denied",
       true,
       1},
      {{json_reply(503, "busy")}, 0, "Vertex AI returned HTTP 503 (ServiceUnavailable): busy", true, 1},
      {{json_reply(200, R"({"error":{"message":"quota"}})")},
       2,
       "Vertex AI returned HTTP 502 (BadGateway): quota",
       true,
       3},
      {{json_reply(500, long_body)},
       2,
       "Vertex AI returned HTTP 500 (InternalServer): " + long_body.substr(0, 400) + "…",
       true,
       3},
  };
  for (const Case& c : cases) {
    // Each case lists a single reply, and because the script repeats its last one, that reply also
    // serves the retries.
    Script script{c.replies};
    HttpServer server(script.handler());
    vertex::Vertex v = rig.on(server);
    v.retries = c.retries;
    const auto answer = v.embed(documents({"a", "b", "c"}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(answer.error().unbilled, c.unbilled) << c.message;
    EXPECT_EQ(server.requests().size(), c.requests) << c.message;
  }
}

TEST(VertexEmbedder, AFailureAfterABilledRequestMakesTheCostUnknown) {
  VertexRig rig;
  // This model sends one text at a time: the first request is billed and the second is refused.
  // The third reply would succeed, so the request count of 2 shows that the failure ended the run.
  Script script{{json_reply(200, predictions(1, 10)), json_reply(400, R"({"error":{"message":"bad"}})"),
                 json_reply(200, predictions(1, 10))}};
  HttpServer server(script.handler());
  const auto answer = rig.on(server, "gemini-embedding-001").embed(documents({"a", "b", "c"}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message,
            "Vertex AI returned HTTP 400 (BadRequest): bad (after 1 billed requests, so the cost is unknown)");
  // A 400 by itself is unbilled, but the first request was already paid for, so the call as a
  // whole can't be reported as free.
  EXPECT_FALSE(answer.error().unbilled);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(VertexEmbedder, SlowAndCutReplies) {
  VertexRig rig;
  HttpReply stalled;
  stalled.stall = true;
  HttpReply cut;
  cut.content_type = "application/octet-stream";
  cut.chunks = {R"({"predictions":[{"embeddings":)"};
  cut.cut = true;
  for (const HttpReply& reply : {stalled, cut}) {
    HttpServer server([&](const HttpRequest&) { return reply; });
    vertex::Vertex v = rig.on(server);
    v.timeout = reply.stall ? 300ms : 60s;  // in real time: short only where the reply never comes
    // One retry gives two requests: time-outs and broken connections are tried again, unlike a 200
    // whose body arrives whole but can't be read.
    v.retries = 1;
    const auto answer = v.embed(documents({"a"}));
    ASSERT_FALSE(answer.has_value());
    if (reply.stall) {
      EXPECT_EQ(answer.error().message, "the request to Vertex AI timed out");
    } else {
      EXPECT_TRUE(answer.error().message.starts_with("couldn't reach Vertex AI: ")) << answer.error().message;
    }
    EXPECT_FALSE(answer.error().unbilled);
    EXPECT_EQ(server.requests().size(), 2u);
    // The first wait is 500 ms. The clock is shared by both cases and keeps the earlier sleeps, so
    // the test looks at the last one.
    EXPECT_EQ(rig.clock->sleeps().back(), 500ms);
  }
}

TEST(VertexTokens, TokenFiles) {
  VertexRig rig;
  HttpServer server([](const HttpRequest&) { return json_reply(200, predictions(1, 10)); });
  const vertex::Vertex v = rig.on(server);
  EXPECT_EQ(v.access_token()->expose(), "ya29.secret-token");
  // The same Vertex is used after the file changes: the token is read again for each request, so a
  // replaced file takes effect without rebuilding the client.
  rig.dir.write("token", " \n\t\n");
  const auto blank = v.embed(documents({"a"}));
  EXPECT_EQ(blank.error().message, fmt::format("the Vertex token at {} is empty", rig.token_file.string()));
  EXPECT_TRUE(blank.error().unbilled);
  fs::remove(rig.token_file);
  const auto missing = v.embed(documents({"a"}));
  EXPECT_TRUE(
      missing.error().message.starts_with(fmt::format("can't read the Vertex token at {}: ", rig.token_file.string())))
      << missing.error().message;
  // Neither the blank nor the missing token let a request out, which is why such failures can be
  // called unbilled.
  EXPECT_TRUE(server.requests().empty());
}

// A fake gcloud first on PATH that logs each run and answers as `body` says.
struct FakeGcloud {
  TempDir dir;
  EnvGuard path_env;
  // Kept inside dir, so dir has to be declared before it, and both must be ready when the
  // constructor writes the script.
  fs::path log = dir / "runs";
  explicit FakeGcloud(const std::string& body) {
    // The arguments are logged before the body runs, so a run that fails or hangs is counted as
    // well.
    test_support::fake_program(dir.path(), "gcloud", fmt::format("echo \"$@\" >> '{}'\n{}", log.string(), body));
    // The system folders stay on PATH because the script bodies call ordinary tools such as env.
    path_env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
  }
  // Counts lines: each run appends one, as the arguments contain no line break.
  std::size_t runs() const {
    const std::string text = test_support::read_text(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

// Moves `clock` past the gcloud time-out each time one of `runs` runs of the fake
// gcloud waits for it, once that run has logged its start.
std::jthread pass_gcloud_timeouts(std::shared_ptr<test_support::BlockingClock> clock, std::chrono::milliseconds timeout,
                                  const FakeGcloud& gcloud, std::size_t runs) {
  // The thread holds the fake gcloud by reference, so the returned jthread must be destroyed, and
  // thereby joined, before it. Callers get this by declaring the thread after the gcloud. With
  // runs at 0 the loop is skipped and the thread ends at once.
  return std::jthread([clock = std::move(clock), timeout, &gcloud, runs] {
    for (std::size_t run = 1; run <= runs; ++run) {
      ASSERT_TRUE(clock->await_deadline(clock->now() + timeout));
      // Without this wait the time-out could pass before the script had written its line, and the
      // later count of runs would depend on timing.
      ASSERT_EQ(test_support::wait_for_lines(gcloud.log, run).size(), run);
      clock->advance(timeout);
    }
  });
}

TEST(VertexTokens, GcloudTokensAreReusedForThirtyMinutes) {
  FakeGcloud gcloud("echo ' ya29.from-gcloud '\n");
  vertex::Vertex v = vertex::Vertex::make("http://127.0.0.1:1", {vertex::Token::Gcloud{}});
  auto clock = std::make_shared<platform::clock::ManualClock>();
  v.clock = clock;
  EXPECT_EQ(v.access_token()->expose(), "ya29.from-gcloud");
  EXPECT_EQ(test_support::read_text(gcloud.log), "auth print-access-token\n");
  // The token is still reused at 1,799 seconds. One more second makes exactly 1,800, and that
  // already counts as expired, so gcloud runs a second time.
  clock->advance(1799s);
  EXPECT_EQ(v.access_token()->expose(), "ya29.from-gcloud");
  EXPECT_EQ(gcloud.runs(), 1u);
  clock->advance(1s);
  EXPECT_TRUE(v.access_token().has_value());
  EXPECT_EQ(gcloud.runs(), 2u);
}

// gcloud inherits the environment less the keys of other services; its own stay.
TEST(VertexTokens, GcloudGetsNoKeyOfOurs) {
  TempDir out;
  const fs::path seen = out / "env";
  // The fake writes the environment it was given to a file, so the test sees what the child
  // process really received.
  FakeGcloud gcloud(fmt::format("env > '{}'\necho ya29.t\n", seen.string()));
  EnvGuard env;
  env.set("QUORB_DOOR_KEY", "door")
      .set("OPENAI_API_KEY", "sk")
      .set("CLOUDSDK_AUTH_ACCESS_TOKEN", "own")
      .set("PBX_PLAIN", "kept");
  vertex::Vertex v = vertex::Vertex::make("http://127.0.0.1:1", {vertex::Token::Gcloud{}});
  ASSERT_TRUE(v.access_token().has_value());
  const std::string environment = test_support::read_text(seen);
  EXPECT_EQ(environment.find("QUORB_DOOR_KEY"), std::string::npos);
  EXPECT_EQ(environment.find("OPENAI_API_KEY"), std::string::npos);
  EXPECT_NE(environment.find("CLOUDSDK_AUTH_ACCESS_TOKEN=own"), std::string::npos);
  // An unrelated variable arrives unchanged, so gcloud is not started with a bare environment;
  // settings it relies on get through.
  EXPECT_NE(environment.find("PBX_PLAIN=kept"), std::string::npos);
}

TEST(VertexTokens, GcloudFailures) {
  struct Case {
    std::string body;
    std::string message;
    bool hangs;
  };
  const std::string long_error(400, 'e');
  // The error text from stderr is trimmed and cut from 400 to 300 characters. A lone line break on
  // stdout counts as no token. In the hanging case the token-like text goes to stderr and must not
  // be taken for a token; exec puts the sleep in the shell's own process, so no separate child is
  // involved.
  const std::vector<Case> cases = {
      {fmt::format("echo '  {}  ' >&2\nexit 1\n", long_error),
       "gcloud auth print-access-token failed (exit status: 1): " + long_error.substr(0, 300), false},
      {"echo\n", "gcloud auth print-access-token printed no token", false},
      {"echo ya29.never >&2\nexec /bin/sleep 30\n", "gcloud auth print-access-token did not finish within 0.3 seconds",
       true},
  };
  for (const Case& c : cases) {
    FakeGcloud gcloud(c.body);
    vertex::Vertex v = vertex::Vertex::make("http://127.0.0.1:1", {vertex::Token::Gcloud{}});
    auto clock = std::make_shared<test_support::BlockingClock>();  // the time-out passes when the test says
    v.clock = clock;
    v.gcloud_timeout = 300ms;
    // A hanging case needs the clock moved twice, once for the embed call and once for the direct
    // token call below; the other cases finish without it.
    const std::jthread timer = pass_gcloud_timeouts(clock, v.gcloud_timeout, gcloud, c.hangs ? 2 : 0);
    const auto first = v.embed(documents({"a"}));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, c.message);
    EXPECT_TRUE(first.error().unbilled);
    // A failure caches nothing: the next request runs gcloud again.
    (void)v.access_token();
    // The second run proves that the failure was not remembered in place of a token.
    EXPECT_EQ(gcloud.runs(), 2u);
  }
  // A PATH with one empty folder means there is no gcloud to start, which is a different failure
  // from a gcloud that starts and reports an error.
  TempDir empty;
  EnvGuard path_env("PATH", empty.path().string().c_str());
  const auto none = vertex::Vertex::make("http://x", {vertex::Token::Gcloud{}}).access_token();
  EXPECT_TRUE(none.error().starts_with("can't run gcloud for a Vertex token: ")) << none.error();
}

TEST(VertexEmbedder, TheRetrieverQueryGoesLastAsAQuery) {
  VertexRig rig;
  HttpServer server([](const HttpRequest& request) {
    return json_reply(200, predictions(Json::parse(request.body)["instances"].size(), 30));
  });
  const auto embedder = search::Embedder::with_vertex(rig.on(server));
  // The label also names the vector space and is the key of the embeddings cache, so the model
  // with a fixed output size carries that size: @768.
  EXPECT_EQ(embedder.model(), "vertex/text-embedding-005");
  EXPECT_EQ(search::Embedder::with_vertex(rig.on(server, "gemini-embedding-001")).model(),
            "vertex/gemini-embedding-001@768");
  const auto answer = embedder.embed_with_query(std::vector<std::string>{"one", "two"}, "which");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->vectors.size(), 2u);
  // The two texts come first, so the query is the third instance and its vector starts with 3. It
  // is marked as a query rather than a document, because the model embeds the two roles
  // differently.
  EXPECT_EQ(answer->query, (std::vector<float>{3, 0.5f}));
  const auto instances = Json::parse(server.requests()[0].body)["instances"];
  EXPECT_EQ(instances[0]["task_type"], "RETRIEVAL_DOCUMENT");
  EXPECT_EQ(instances[2], Json::parse(R"({"content":"which","task_type":"RETRIEVAL_QUERY"})"));
}

// ---- the choice ----

TEST(EmbedderChoice, KeysFilesAndOrder) {
  TempDir home;
  EnvGuard env;
  clean_env(env, home);
  // With nothing configured, the error joins the reasons of both OpenAI and OpenRouter, so the
  // user sees each way to fix it.
  EXPECT_EQ(search::Embedder::house().error().message(),
            "no OpenAI key: set OPENAI_API_KEY; no OpenRouter key: set OPENROUTER_API_KEY or write {\"api_key\": "
            "\"...\"} to ~/.velquarine/openrouter.json");
  EXPECT_EQ(search::Embedder::chosen("Vertex").error().message(),
            "the embeddings provider can be vertex or gateway, not Vertex");
  EXPECT_EQ(search::Embedder::chosen("vertex").error().message(),
            "Vertex AI embeddings need a project: set KB_VERTEX_PROJECT");
  EXPECT_EQ(search::Embedder::chosen("gateway").error().message(),
            "no AI Gateway key: set AI_GATEWAY_API_KEY or QUORB_AI_GATEWAY_KEY or QUORB_DOOR_KEY");

  // The key file: blanks in OPENAI_API_KEY count as absent, so the file decides.
  env.set("OPENAI_API_KEY", "   ");
  const fs::path key_file = home.write(".velquarine/openai.json", R"({"api_key":" sk-file "})");
  ::chmod(key_file.c_str(), 0644);
  // A key file that others can read is refused outright, and the message gives the mode found and
  // the command that corrects it.
  EXPECT_EQ(search::Embedder::openai().error().message(),
            fmt::format("{} is readable by others (mode 644); chmod 600 it", key_file.string()));
  ::chmod(key_file.c_str(), 0600);
  // The key comes back with its blanks, so trimming is not the work of key_from_file. A key made
  // of blanks alone, as in the list below, still counts as missing.
  EXPECT_EQ(search::key_from_file(key_file), " sk-file ");
  ASSERT_TRUE(search::Embedder::openai().has_value());
  for (const char* text : {R"({"api_key":5})", "not json", R"({"api_key":"  "})"}) {
    // The mode is set to 600 again after each write, so that the content and not the permissions
    // decides the error.
    home.write(".velquarine/openai.json", text);
    ::chmod(key_file.c_str(), 0600);
    EXPECT_EQ(search::key_from_file(key_file).error().message(), fmt::format("{} has no api_key", key_file.string()));
  }
  // From here on the environment alone decides, since a leftover key file could bring OpenAI back
  // in.
  fs::remove(key_file);

  // Only an OpenRouter key: no backups, since the others cannot be built.
  env.set("OPENROUTER_API_KEY", "sk-or");
  auto routed = search::Embedder::from_env();
  ASSERT_TRUE(routed.has_value());
  EXPECT_EQ(routed->provider(), EmbeddingProvider::openrouter);
  EXPECT_TRUE(routed->backups().empty());

  // Every key: OpenAI first, backed up by OpenRouter and then the gateway.
  env.set("OPENAI_API_KEY", "sk-openai");
  env.set("AI_GATEWAY_API_KEY", "gw");
  auto direct = search::Embedder::chosen(std::nullopt);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->provider(), EmbeddingProvider::openai);
  EXPECT_EQ(direct->model(), "openai/text-embedding-3-small");
  ASSERT_EQ(direct->backups().size(), 2u);
  EXPECT_EQ(direct->backups()[0].provider(), EmbeddingProvider::openrouter);
  EXPECT_EQ(direct->backups()[1].provider(), EmbeddingProvider::gateway);
  auto gateway = search::Embedder::chosen("gateway");
  ASSERT_TRUE(gateway.has_value());
  EXPECT_EQ(gateway->provider(), EmbeddingProvider::gateway);
  // A gateway chosen by name gets backups as well, two of them when each key is set.
  EXPECT_EQ(gateway->backups().size(), 2u);
}

TEST(EmbedderChoice, GatewayKeysAndTheDoor) {
  TempDir home;
  EnvGuard env;
  clean_env(env, home);
  env.set("QUORB_DOOR_KEY", "door-key");
  env.set("QUORB_DOOR_URL", "https://door.example/v1");
  // The door key opens the gateway only if the door URL is unset or names the gateway. With
  // another host there, the key is treated as absent and the error lists the variables that would
  // work.
  EXPECT_EQ(search::Embedder::gateway_alone().error().message(),
            "no AI Gateway key: set AI_GATEWAY_API_KEY or QUORB_AI_GATEWAY_KEY or QUORB_DOOR_KEY");
  env.set("QUORB_DOOR_URL", nullptr);
  EXPECT_TRUE(search::Embedder::gateway_alone().has_value());

  // A door URL that names the gateway is where the gateway is reached.
  HttpServer server(
      [](const HttpRequest&) { return json_reply(200, embedding_reply({0}, 2, R"({"prompt_tokens":2})")); });
  // The gateway is recognised by its host name inside the URL, which lets a loopback address with
  // that name in its path stand in for it. The trailing slash must not double up before
  // /embeddings.
  env.set("QUORB_DOOR_URL", server.base() + "/ai-gateway.vercel.sh/v1/");
  auto gateway = search::Embedder::gateway_alone();
  ASSERT_TRUE(gateway.has_value());
  ASSERT_TRUE(gateway->embed(std::vector<std::string>{"x"}).has_value());
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/ai-gateway.vercel.sh/v1/embeddings");
  EXPECT_EQ(request.header("authorization"), "Bearer door-key");
  EXPECT_EQ(request.header("x-title"), std::nullopt);
  EXPECT_EQ(Json::parse(request.body)["model"], "openai/text-embedding-3-small");
}

TEST(EmbedderChoice, GoogleFirst) {
  TempDir home;
  EnvGuard env;
  clean_env(env, home);
  env.set("OPENAI_API_KEY", "sk-openai");
  // A project without a Google credential skips Vertex AI (and never runs gcloud).
  env.set("KB_VERTEX_PROJECT", "p1");
  EXPECT_EQ(search::Embedder::house()->provider(), EmbeddingProvider::openai);
  env.set("KB_VERTEX_PROJECT", nullptr);
  // This is the credential that was absent above; with it Vertex AI comes ahead of the OpenAI key,
  // which stays set all along.
  env.set("VERTEX_ACCESS_TOKEN", "ya29.fixed");
  struct Case {
    const char* first;
    const char* model;
    std::string label;
  };
  // The word off is trimmed but its case matters, so " off " moves the choice to OpenAI while OFF
  // leaves Google first. With neither a project nor a URL set, an unknown model name falls back to
  // text-embedding-005 without an error.
  const std::vector<Case> cases = {
      {nullptr, "gemini-embedding-001", "vertex/gemini-embedding-001@768"},
      {nullptr, "anything", "vertex/text-embedding-005"},
      {" off ", nullptr, "openai/text-embedding-3-small"},
      {"OFF", nullptr, "vertex/text-embedding-005"},
  };
  for (const Case& c : cases) {
    env.set("KB_GOOGLE_FIRST", c.first);
    env.set("KB_VERTEX_MODEL", c.model);
    auto chosen = search::Embedder::house();
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
    EXPECT_EQ(chosen->model(), c.label);
  }
  env.set("KB_GOOGLE_FIRST", nullptr);
  env.set("KB_VERTEX_MODEL", "bad");
  // Once a URL is given the settings are checked in full: the bad model is now an error, and the
  // OpenAI key doesn't take over to cover it up.
  env.set("KB_VERTEX_URL", "http://x");
  EXPECT_EQ(search::Embedder::house().error().message(),
            "KB_VERTEX_MODEL is text-embedding-005 or gemini-embedding-001, not bad");
}

// ---- the retriever and kb search over a real embedder ----

TEST(EmbeddedSearch, KbSearchRanksByEmbeddingsAndCachesThem) {
  TempDir home;
  EnvGuard env;
  clean_env(env, home);
  VertexRig rig;
  HttpServer server([](const HttpRequest& request) {
    const auto instances = Json::parse(request.body)["instances"];
    // Each reply bills 400 characters whatever the batch holds, so the total can be predicted from
    // the number of requests alone.
    Json out = {{"predictions", Json::array()}, {"metadata", {{"billableCharacterCount", 400}}}};
    for (const auto& instance : instances) {
      // Every text lies near the query, so every entry passes the cosine floor.
      out["predictions"].push_back(
          {{"embeddings",
            {{"values", {1.0, static_cast<double>(instance["content"].get<std::string>().size() % 7) * 0.01}}}}});
    }
    return json_reply(200, out.dump());
  });
  // No folder is named, and the knowledge variable was cleared, so the search runs over the
  // bundled entries seeded in the temporary home.
  env.set("KB_VERTEX_URL", server.base());
  env.set("VERTEX_TOKEN_FILE", rig.token_file.string());
  std::FILE* out = std::tmpfile();
  const std::vector<std::string> words = {"search", "--embeddings", "vertex", "--limit", "3", "git", "rebase"};
  auto ran = knowledge::cli::run(words, {out, stderr});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  // A stream that was written to has to be repositioned before it can be read, and the text starts
  // at the beginning.
  std::rewind(out);
  std::string printed(1 << 16, '\0');
  // The buffer is cut to the bytes really read, so the zeros behind them don't take part in the
  // searches.
  printed.resize(std::fread(printed.data(), 1, printed.size(), out));
  std::fclose(out);
  // Each predict request bills 400 characters: $0.00001.
  const std::size_t requests = server.requests().size();
  // The number of batches depends on how many entries are bundled, so the expected cost is worked
  // out from the count instead of being fixed.
  EXPECT_GE(requests, 1u);
  EXPECT_NE(printed.find(fmt::format("ranked by words and embeddings from vertex (${:.8f} for embeddings)",
                                     static_cast<double>(requests) * 0.00001)),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find(" 3. "), std::string::npos) << printed;
  const auto cache = Json::parse(test_support::read_text(home / ".velquarine/knowledge/embeddings.json"));
  // More vectors are cached than the three results asked for, since entries must be embedded
  // before they can be ranked.
  EXPECT_GT(cache["vertex/text-embedding-005"].size(), 3u);
  // The access token starts with ya29, so this shows that it doesn't reach the cache file.
  EXPECT_EQ(test_support::read_text(home / ".velquarine/knowledge/embeddings.json").find("ya29"), std::string::npos);
}

TEST(EmbeddedSearch, AHungGcloudDegradesTheSearchToWords) {
  FakeGcloud gcloud("exec /bin/sleep 30\n");
  vertex::Vertex v = vertex::Vertex::make("http://127.0.0.1:1", {vertex::Token::Gcloud{}});
  auto clock = std::make_shared<test_support::BlockingClock>();
  v.clock = clock;
  v.gcloud_timeout = 200ms;
  // One passing of the time-out is enough, because the second search must not start gcloud. If it
  // did, it would wait on a clock that nobody moves any more.
  const std::jthread timer = pass_gcloud_timeouts(clock, v.gcloud_timeout, gcloud, 1);
  xp_ledger::entry::Entry entry;
  entry.id = "rebase";
  entry.title = "git rebase";
  entry.digest = xp_ledger::entry::digest("rebase");
  knowledge::Base base;
  base.entries = {entry};
  auto retriever = search::Retriever::create(
      std::move(base), std::make_shared<const search::Embedder>(search::Embedder::with_vertex(v)), std::nullopt);
  const search::Search found = retriever.search("rebase", 5);
  EXPECT_EQ(found.lexical_reason,
            "the embeddings call failed: gcloud auth print-access-token did not finish within 0.2 seconds");
  // The token never arrived, so no request was sent and the cost is known to be nothing, even
  // though the call failed. The entry is still found by its words.
  EXPECT_TRUE(found.cost_known);
  ASSERT_EQ(found.hits.size(), 1u);
  // The retriever remembers the failure and goes straight to words, quoting the first reason, so a
  // hung gcloud delays one search rather than each of them.
  EXPECT_EQ(retriever.search("rebase", 5).lexical_reason,
            "embeddings are off for this process after a failed call: gcloud auth print-access-token did not finish "
            "within 0.2 seconds");
  EXPECT_EQ(gcloud.runs(), 1u);
}

}  // namespace
