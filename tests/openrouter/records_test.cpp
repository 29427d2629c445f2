// The configuration, the request and response records, the dialects and the
// helpers, without a network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "openrouter/openrouter.h"
#include "platform/json_text.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

using openrouter::ChatRequest;
using openrouter::Config;
using openrouter::Dialect;
using openrouter::Message;
using Json = nlohmann::ordered_json;

// ---- configuration ----

struct KeyCase {
  const char* name;
  const char* env;                  // OPENROUTER_API_KEY, or null for unset
  std::optional<std::string> file;  // the key file, or none
  std::optional<std::string> key;   // the key read, or none for MissingKey
};

// A blank variable counts as unset and lets the file decide. Whatever is wrong with the file
// (absent, not an object, a key that isn't text, a blank key, text after the object) ends in the
// same MissingKey error and message, so callers have one failure to handle.
TEST(OpenRouterConfig, FromEnvReadsTheVariableThenTheKeyFile) {
  const KeyCase cases[] = {
      {"variable with a line break", "sk-env\n", std::nullopt, "sk-env"},
      {"blank variable falls to the file", " \t ", R"({"api_key": "sk-file"})", "sk-file"},
      {"unset variable, file key with spaces", nullptr, R"({"api_key": "  sk-spaced \u00a0", "other": 1})",
       "sk-spaced"},
      {"key that is not a string", nullptr, R"({"api_key": 7})", std::nullopt},
      {"object followed by more text", nullptr, R"({"api_key": "sk"} trailing)", std::nullopt},
      {"blank key in the file", nullptr, R"({"api_key": " "})", std::nullopt},
      {"array instead of object", nullptr, R"(["sk"])", std::nullopt},
      {"no file at all", nullptr, std::nullopt, std::nullopt},
  };
  for (const KeyCase& c : cases) {
    test_support::TempDir home;
    // HOME points at a fresh directory, so the key file found under ~ is the one this case wrote
    // and not one belonging to whoever runs the tests.
    test_support::EnvGuard env("HOME", home.path().c_str());
    // Set in each case, null included: a key already in the environment would otherwise win over
    // the file and hide what the case checks.
    env.set("OPENROUTER_API_KEY", c.env);
    if (c.file) home.write(".velquarine/openrouter.json", *c.file);
    auto config = Config::from_env();
    if (c.key) {
      ASSERT_TRUE(config) << c.name;
      EXPECT_EQ(config->api_key.expose(), *c.key) << c.name;
      EXPECT_EQ(config->base_url, "https://openrouter.ai/api/v1");
    } else {
      ASSERT_FALSE(config) << c.name;
      EXPECT_EQ(config.error().kind(), openrouter::Error::Kind::MissingKey) << c.name;
      EXPECT_EQ(
          config.error().message(),
          "no OpenRouter key: set OPENROUTER_API_KEY or write {\"api_key\": \"...\"} to ~/.velquarine/openrouter.json");
    }
  }
}

TEST(OpenRouterConfig, NewHoldsTheDefaultsAndBaseUrlDropsFinalSlashes) {
  // Trimming goes beyond ASCII: the em space U+2003 is removed as well as the line break.
  const Config config = Config::make(openrouter::ApiKey::make("\u2003k\n"));
  EXPECT_EQ(config.api_key.expose(), "k");
  EXPECT_EQ(config.title, "Velquarine");
  EXPECT_FALSE(config.referer);
  EXPECT_FALSE(config.key_file);
  EXPECT_EQ(config.timeout, std::chrono::seconds(300));
  EXPECT_EQ(config.retries, 2u);
  EXPECT_EQ(config.dialect, Dialect::OpenRouter);
  EXPECT_EQ(Config::with_base_url(config, "http://x/v1///").base_url, "http://x/v1");
  // A URL made of slashes becomes empty. Nothing is validated at this point, so "not a url" passes
  // too and fails later, when a request is made.
  EXPECT_EQ(Config::with_base_url(config, "///").base_url, "");
  EXPECT_EQ(Config::with_base_url(config, "not a url").base_url, "not a url");
  EXPECT_EQ(openrouter::ApiKey::make("").expose(), "");
}

// The file wins when it holds something other than white space. In the other three states
// (missing, empty, blank) the configured key is used and no error is raised, so a token file
// caught half-written as blank doesn't stop a request.
TEST(OpenRouterConfig, BearerPrefersAReadableNonBlankTokenFile) {
  test_support::TempDir dir;
  Config config = Config::make(openrouter::ApiKey::make("the-key"));
  EXPECT_EQ(config.bearer().expose(), "the-key");
  config.key_file = dir / "missing";
  EXPECT_EQ(config.bearer().expose(), "the-key");
  config.key_file = dir.write("empty", "");
  EXPECT_EQ(config.bearer().expose(), "the-key");
  config.key_file = dir.write("blank", " \n");
  EXPECT_EQ(config.bearer().expose(), "the-key");
  config.key_file = dir.write("token", "fresh-token\n");
  EXPECT_EQ(config.bearer().expose(), "fresh-token");
}

TEST(OpenRouterConfig, DebugTextShowsAFingerprintNotTheKey) {
  Config config = Config::make(openrouter::ApiKey::make("sk-or-very-secret-value"));
  const std::string text = config.debug_string();
  // The search is for a middle part of the key, so printing a shortened key could fail the test as
  // well as printing the whole.
  EXPECT_EQ(text.find("very-secret"), std::string::npos) << text;
  EXPECT_NE(text.find(config.api_key.fingerprint()), std::string::npos) << text;
  EXPECT_EQ(config.api_key.fingerprint().size(), 8u);
}

// ---- request records ----

TEST(OpenRouterRequest, ANewRequestWritesOnlyWhatIsAlwaysWritten) {
  // Optional settings that weren't set leave no trace, not even a null; messages, stream and usage
  // are written even at their defaults.
  const ChatRequest request = ChatRequest::make("m/x", {Message::system("be \"brief\""), Message::user("")});
  EXPECT_EQ(request.to_bytes(),
            R"({"model":"m/x","messages":[{"role":"system","content":"be \"brief\""},{"role":"user","content":""}],)"
            R"("stream":false,"usage":{"include":true}})");
  // An empty model is left out, while an empty message list is still written as [].
  EXPECT_EQ(ChatRequest::make("", {}).to_bytes(), R"({"messages":[],"stream":false,"usage":{"include":true}})");

  ChatRequest tuned = ChatRequest::make("m", {});
  tuned.temperature = 0.5;
  tuned.max_tokens = 100;
  EXPECT_EQ(
      tuned.to_bytes(),
      R"({"model":"m","messages":[],"temperature":0.5,"max_tokens":100,"stream":false,"usage":{"include":true}})");
}

TEST(OpenRouterRequest, AStructuredRequestHasItsMembersInOrder) {
  const Json schema = Json::parse(R"({"type":"object","required":["a"]})");
  // The second effort replaces the first. structured sets three things at once: the strict
  // response format, require_parameters and the healing plugin. In the expected text
  // response_format stands before reasoning although effort is called first, so the member order
  // doesn't follow the calls.
  const ChatRequest request = ChatRequest::make("m", {Message::system("s"), Message::user("u")})
                                  .effort("low")
                                  .effort("high")
                                  .structured("next_action", schema);
  EXPECT_EQ(request.to_bytes(),
            R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
            R"("response_format":{"type":"json_schema","json_schema":{"name":"next_action",)"
            R"("schema":{"type":"object","required":["a"]},"strict":true}},"reasoning":{"effort":"high"},)"
            R"("stream":false,"usage":{"include":true},"provider":{"require_parameters":true},)"
            R"("plugins":[{"id":"response-healing"}]})");
  EXPECT_EQ(platform::json::compact(request.to_json()), request.to_bytes());

  // Earlier preferences stay; a second call leaves one plugin and the second schema.
  ChatRequest again = ChatRequest::make("m", {});
  // structured changes one field here: require_parameters goes from false to true, while
  // data_collection and zdr keep their values. The plugins set next fare differently: they are
  // replaced, not added to.
  again.provider = openrouter::ProviderPreferences{false, "deny", true};
  again.plugins = {{"web"}, {"other"}};
  again = std::move(again).structured("first", Json::object()).structured("second", Json::array());
  const Json written = again.to_json();
  EXPECT_EQ(platform::json::compact(written["provider"]),
            R"({"require_parameters":true,"data_collection":"deny","zdr":true})");
  EXPECT_EQ(platform::json::compact(written["plugins"]), R"([{"id":"response-healing"}])");
  EXPECT_EQ(written["response_format"]["json_schema"]["name"], "second");
  EXPECT_EQ(written["response_format"]["json_schema"]["schema"], Json::array());

  ChatRequest empty_provider = ChatRequest::make("m", {});
  // A provider that is present but holds defaults is written as an empty object, since false and
  // unset members are left out; the member itself isn't dropped.
  empty_provider.provider = openrouter::ProviderPreferences{};
  EXPECT_EQ(platform::json::compact(empty_provider.to_json()["provider"]), "{}");
}

// Uses values on which the two ways of writing could drift apart: control and non-ASCII
// characters, a byte that isn't UTF-8, a tiny number and the largest 32-bit count. A member added
// to ChatRequest needs a value here too, or a difference in writing it goes unnoticed.
TEST(OpenRouterRequest, BytesAndValueAgreeWhateverIsSet) {
  ChatRequest full = ChatRequest::make("", {Message::user("tab\t\u00e9 \x01 \xFF"), Message{"tool", "\"q\""}});
  full.temperature = 1e-7;
  full.max_tokens = 4294967295u;
  full.reasoning = openrouter::Reasoning{"low"};
  full.stream = true;
  full.usage.include = false;
  full.provider = openrouter::ProviderPreferences{true, "allow", true};
  full.plugins = {{"a"}, {"b"}};
  full.response_format = openrouter::ResponseFormat{
      "json_schema", {"n", platform::json::Box(Json::parse(R"({"x":[1,2.5,null]})")), false}};
  // With the two members before it left out, zdr comes first in the object, which tests where the
  // commas go.
  ChatRequest only_zdr = ChatRequest::make("m", {});
  only_zdr.provider = openrouter::ProviderPreferences{false, std::nullopt, true};
  for (const ChatRequest& request : {full, only_zdr, ChatRequest::make("m", {})}) {
    EXPECT_EQ(request.to_bytes(), platform::json::compact(request.to_json()));
  }
  // Equality alone would also hold if both wrote a number in the same wrong form, so the text
  // itself is pinned: 1e-7 keeps its exponent and 4294967295 doesn't wrap.
  EXPECT_NE(full.to_bytes().find(R"("temperature":1e-7,"max_tokens":4294967295)"), std::string::npos)
      << full.to_bytes();
}

TEST(OpenRouterRequest, EmbeddingRequestsKeepTheInputOrder) {
  EXPECT_EQ(openrouter::EmbeddingRequest::make("e", {"b", "a\n"}).to_bytes(), R"({"model":"e","input":["b","a\n"]})");
  // Unlike a chat request, an embedding request writes an empty model as "".
  EXPECT_EQ(openrouter::EmbeddingRequest::make("", {}).to_bytes(), R"({"model":"","input":[]})");
}

// The tool-call cases fix this rule for Google: the first call of a message gets the marker unless
// it already has a signature. Marking replaces extra_content whole, so {"other":1} is lost, while
// a signed call keeps everything, its "x" included. Later calls in the same message are left
// alone. A null first call becomes an object; a number stays as it is.
TEST(OpenRouterDialect, WireRewritesOnlyWhatTheDialectNeeds) {
  struct Case {
    const char* name;
    Dialect dialect;
    const char* in;
    const char* out;
  };
  // For OpenRouter, `stream` has to be the boolean true; then stream_options is replaced whole, so
  // {"x":1} disappears. For Google, usage, provider, plugins and reasoning are removed, and a text
  // effort comes back at the end as reasoning_effort: max and xhigh become high, minimal and none
  // become low, medium stays. The match is case-sensitive, so "MAX" passes unchanged. An effort
  // that isn't text is dropped with its parent.
  const Case cases[] = {
      {"array unchanged", Dialect::Google, R"([1,2])", R"([1,2])"},
      {"string unchanged", Dialect::Google, R"("x")", R"("x")"},
      {"openrouter adds stream options only", Dialect::OpenRouter,
       R"({"stream":true,"stream_options":{"x":1},"usage":{"include":true},"reasoning":{"effort":"max"}})",
       R"({"stream":true,"stream_options":{"include_usage":true},"usage":{"include":true},"reasoning":{"effort":"max"}})"},
      {"stream false or a text adds nothing", Dialect::OpenRouter, R"({"stream":"true"})", R"({"stream":"true"})"},
      {"google drops the OpenRouter members", Dialect::Google,
       R"({"model":"g","usage":{"include":true},"provider":{},"plugins":[],"stream":false})",
       R"({"model":"g","stream":false})"},
      {"google maps the effort", Dialect::Google, R"({"reasoning":{"effort":"medium"},"a":1})",
       R"({"a":1,"reasoning_effort":"medium"})"},
      {"max becomes high", Dialect::Google, R"({"reasoning":{"effort":"max"}})", R"({"reasoning_effort":"high"})"},
      {"xhigh becomes high", Dialect::Google, R"({"reasoning":{"effort":"xhigh"}})", R"({"reasoning_effort":"high"})"},
      {"minimal becomes low", Dialect::Google, R"({"reasoning":{"effort":"minimal"}})",
       R"({"reasoning_effort":"low"})"},
      {"none becomes low", Dialect::Google, R"({"reasoning":{"effort":"none"}})", R"({"reasoning_effort":"low"})"},
      {"MAX stays MAX", Dialect::Google, R"({"reasoning":{"effort":"MAX"}})", R"({"reasoning_effort":"MAX"})"},
      {"no effort adds nothing", Dialect::Google, R"({"reasoning":{},"b":2})", R"({"b":2})"},
      {"numeric effort adds nothing", Dialect::Google, R"({"reasoning":{"effort":3}})", R"({})"},
      {"first tool call gets the marker", Dialect::Google,
       R"({"messages":[{"role":"user"},{"tool_calls":[]},{"tool_calls":[{"id":"1","extra_content":{"other":1}},{"id":"2"},{"id":"3"}]}]})",
       R"({"messages":[{"role":"user"},{"tool_calls":[]},{"tool_calls":[{"id":"1","extra_content":{"google":{"thought_signature":"uvmh_bkycnqs_idwjvjloq_puyhjwgrs"}}},{"id":"2"},{"id":"3"}]}]})"},
      {"a signed first call is kept", Dialect::Google,
       R"({"messages":[{"tool_calls":[{"extra_content":{"google":{"thought_signature":"sig"},"x":1}}]}]})",
       R"({"messages":[{"tool_calls":[{"extra_content":{"google":{"thought_signature":"sig"},"x":1}}]}]})"},
      {"a null first call becomes a marked object", Dialect::Google, R"({"messages":[{"tool_calls":[null]}]})",
       R"({"messages":[{"tool_calls":[{"extra_content":{"google":{"thought_signature":"uvmh_bkycnqs_idwjvjloq_puyhjwgrs"}}}]}]})"},
      {"a first call that is a number is kept", Dialect::Google, R"({"messages":[{"tool_calls":[5]}]})",
       R"({"messages":[{"tool_calls":[5]}]})"},
  };
  for (const Case& c : cases) {
    // The comparison is on text, and ordered_json keeps insertion order, so a member that moved
    // fails the case too.
    EXPECT_EQ(platform::json::compact(openrouter::wire(c.dialect, Json::parse(c.in))), c.out) << c.name;
  }
}

// ---- response records ----

TEST(OpenRouterResponse, ChatRepliesReadLenientlyAndRefuseWrongKinds) {
  struct Case {
    const char* in;
    const char* error;  // null when it reads
  };
  // Missing members take defaults, except `message` in a choice; unknown ones are ignored. Null is
  // accepted for content and finish_reason but refused for id, model, choices, usage and a token
  // count. Text isn't converted to a number, and a count of 12.0 or -1 is refused. A record may
  // also come as an array of its members in order: [] leaves the defaults, while a fifth item is
  // one too many.
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"choices":[{"message":{"role":"assistant","tool_calls":[]}}],"extra":[1]})", nullptr},
      {R"({"choices":[{"message":{"content":null},"finish_reason":null}]})", nullptr},
      {R"({"choices":[{"finish_reason":"stop"}]})", "missing field `message`"},
      {R"({"choices":[{"message":null}]})", "invalid type: null, expected struct ReplyMessage"},
      {R"({"usage":null})", "invalid type: null, expected struct Usage"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"model":null})", "invalid type: null, expected a string"},
      {R"({"choices":null})", "invalid type: null, expected a sequence"},
      {R"({"usage":{"cost":"0.1"}})", "invalid type: string \"0.1\", expected f64"},
      {R"({"usage":{"prompt_tokens":12.0}})", "invalid type: floating point `12.0`, expected u64"},
      {R"({"usage":{"prompt_tokens":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"usage":{"prompt_tokens":null}})", "invalid type: null, expected u64"},
      {R"({"usage":{"prompt_tokens":"12"}})", "invalid type: string \"12\", expected u64"},
      {R"([])", nullptr},
      {R"(["id","model",[],{},"extra"])", "invalid length 5, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct ChatResponse"},
  };
  for (const Case& c : cases) {
    auto read = openrouter::ChatResponse::from_json(Json::parse(c.in));
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.in << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.in;
      EXPECT_EQ(read.error(), c.error) << c.in;
    }
  }
}

TEST(OpenRouterResponse, UsageCostsAndDetailsRead) {
  auto read = openrouter::ChatResponse::from_json(
      Json::parse(R"({"id":"r1","model":"m","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],)"
                  R"("usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12,"cost":0.0012,)"
                  R"("prompt_tokens_details":{"cached_tokens":null,"cache_write_tokens":4,"x":1},)"
                  R"("completion_tokens_details":{"reasoning_tokens":1}}})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->id, "r1");
  ASSERT_EQ(read->choices.size(), 1u);
  EXPECT_EQ(read->choices[0].message.content, "hi");
  EXPECT_EQ(read->choices[0].finish_reason, "stop");
  EXPECT_EQ(read->usage.total_tokens, 12u);
  EXPECT_EQ(read->usage.cost, 0.0012);
  ASSERT_TRUE(read->usage.prompt_tokens_details);
  // A null detail reads as unset, which stays distinct from 0, whereas a null prompt_tokens one
  // level up is refused.
  EXPECT_FALSE(read->usage.prompt_tokens_details->cached_tokens);
  EXPECT_EQ(read->usage.prompt_tokens_details->cache_write_tokens, 4u);
  EXPECT_EQ(read->usage.completion_tokens_details->reasoning_tokens, 1u);

  // The temporary result lives until the end of the statement, so reading through it is valid. An
  // integer is accepted for the floating-point cost, and the next line shows that null is too.
  EXPECT_EQ(openrouter::Usage::from_json(Json::parse(R"({"cost":1})"))->cost, 1.0);
  EXPECT_FALSE(openrouter::Usage::from_json(Json::parse(R"({"cost":null})"))->cost);
  EXPECT_EQ(openrouter::Usage::from_json(Json::parse(R"({})"))->prompt_tokens, 0u);
}

TEST(OpenRouterResponse, EmbeddingItemsNeedTheirVector) {
  auto read = openrouter::EmbeddingResponse::from_json(
      Json::parse(R"({"model":"e","data":[{"embedding":[1,0.5,-2e-3]},{"index":1,"embedding":[]}]})"));
  ASSERT_TRUE(read) << read.error();
  // The first item names no index and gets 0. The second item's empty vector is accepted, but
  // leaving the vector out is an error, as the refused cases show.
  EXPECT_EQ(read->data[0].index, 0u);
  EXPECT_EQ(read->data[0].embedding, (std::vector<float>{1.0f, 0.5f, -0.002f}));
  const std::pair<const char*, const char*> refused[] = {
      {R"({"data":[{"index":0}]})", "missing field `embedding`"},
      {R"({"data":[{"embedding":["1"]}]})", "invalid type: string \"1\", expected f32"},
      {R"({"data":[{"embedding":[null]}]})", "invalid type: null, expected f32"},
  };
  for (const auto& [in, error] : refused) {
    auto r = openrouter::EmbeddingResponse::from_json(Json::parse(in));
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), error);
  }
}

// ---- helpers ----

TEST(OpenRouterHelpers, ExcerptBoundedBodyAndFences) {
  // The limit counts characters, and the ellipsis comes on top: two characters are kept and the
  // result has three. A text exactly at the limit gets no ellipsis. In the é case a limit in bytes
  // would have kept one letter instead of two.
  EXPECT_EQ(openrouter::excerpt("abc", 2), "ab\u2026");
  EXPECT_EQ(openrouter::excerpt("abc", 3), "abc");
  EXPECT_EQ(openrouter::excerpt("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");

  // This limit is in bytes. The euro sign takes three, so 8,191 + 3 runs past 8,192; cutting at
  // the limit would leave a broken character, and the cut moves back to 8,191 instead.
  const std::string before(8191, 'a');
  EXPECT_EQ(openrouter::bounded_body(before + "\u20ac" + "tail"), before);  // byte 8,192 is inside the euro sign
  EXPECT_EQ(openrouter::bounded_body(std::string(9000, 'b')).size(), 8192u);
  EXPECT_EQ(openrouter::bounded_body("short"), "short");

  // The tag is dropped when it is exactly "json"; "JSON" and "python" stay as the first line of
  // the result. Text without an opening fence comes back as it is, trailing words included. Three
  // backticks alone are a fence with nothing in it, hence the empty result, while two aren't a
  // fence.
  const std::pair<const char*, const char*> fences[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```json{\"a\":1}```", "{\"a\":1}"},
      {"  ```\n{}\n```  ", "{}"},
      {"```JSON\n{}\n```", "JSON\n{}"},
      {"```python\nx\n```", "python\nx"},
      {"{\"a\":1} and more", "{\"a\":1} and more"},
      {"``", "``"},
      {"```", ""},
  };
  for (const auto& [in, out] : fences) EXPECT_EQ(openrouter::strip_fence(in), out) << in;
}

TEST(OpenRouterErrors, DisplayTextsAndKinds) {
  using E = openrouter::Error;
  EXPECT_EQ(E(E::ClientStart{"no"}).message(), "the HTTP client couldn't start: no");
  EXPECT_EQ(E(E::Unreachable{"gone"}).message(), "couldn't reach OpenRouter: gone");
  EXPECT_EQ(E(E::TimedOut{}).message(), "the request to OpenRouter timed out");
  // There is no response text to quote, so the message ends in a colon and a space.
  EXPECT_EQ(openrouter::tool_decode("the request could not be encoded").message(),
            "OpenRouter's response couldn't be read: the request could not be encoded: ");
  EXPECT_EQ(E(E::Shape{{}, "why", "text"}).message(), "the reply doesn't match the requested shape: why: text");
  EXPECT_EQ(E(E::Api{418, openrouter::api_error_kind_of(418), "teapot", "", std::nullopt}).message(),
            "OpenRouter returned HTTP 418 (Other): teapot");
  // Besides the statuses with a kind of their own, 505 shows that an unlisted 5xx falls to Other
  // and isn't grouped with its neighbours.
  const std::pair<std::uint16_t, const char*> kinds[] = {
      {400, "BadRequest"},      {401, "Unauthorized"},   {402, "PaymentRequired"}, {403, "Forbidden"},
      {404, "NotFound"},        {408, "RequestTimeout"}, {413, "PayloadTooLarge"}, {422, "UnprocessableEntity"},
      {429, "TooManyRequests"}, {500, "InternalServer"}, {502, "BadGateway"},      {503, "ServiceUnavailable"},
      {504, "GatewayTimeout"},  {505, "Other"},
  };
  for (const auto& [status, name] : kinds)
    EXPECT_EQ(openrouter::to_string(openrouter::api_error_kind_of(status)), name);
}

}  // namespace
