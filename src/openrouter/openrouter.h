#pragma once
// The client of an OpenAI-compatible chat and embeddings endpoint, OpenRouter
// unless its configuration points elsewhere: its settings (`Config`), the request
// and response records, the body dialects, and `Client` with chat completions,
// schema-typed replies and embeddings under one retry policy.
//
// What it promises:
//   - every failure is an `Error` value whose `message()` is a sentence for people;
//     no error text, debug text or dump holds the key or a bearer token (a key
//     shows at most as its fingerprint), nor the request's address;
//   - a request is sent at most `retries` + 1 times; only transport failures, time-
//     outs and the statuses 408, 429, 500, 502, 503 and 504 are repeated, after
//     500 ms doubled at each retry or the server's "retry-after" seconds, never
//     more than 60 s, waited on the client's clock (a manual clock in tests);
//   - one overall time-out per exchange covers the whole body, and a response body
//     is bounded (`max_body_bytes`); error values keep at most 8,192 bytes of a body.
//
// Records are plain values. A `Client` is cheap to copy (copies share one
// connection pool) and its calls may run on any number of threads at once; each
// call blocks the calling thread until it has its answer or its error.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/json_box.h"
#include "platform/one_of.h"
#include "platform/secret_text.h"
#include "user_home/key_files.h"

namespace openrouter {

using Json = nlohmann::ordered_json;

// ---- configuration ----

// The key a configuration carries, trimmed of Unicode white space; may be empty.
// It has no printed form: `expose` hands it to the one place that sends it, and
// `fingerprint` names it in debug output.
class ApiKey {
 public:
  ApiKey() = default;
  static ApiKey make(std::string_view text);

  std::string_view expose() const { return text_.expose(); }
  std::string fingerprint() const;

 private:
  platform::SecretText text_;
};

// How a chat body is rewritten before it is sent.
enum class Dialect {
  OpenRouter,  // as written (the default)
  Google,      // for Google's OpenAI-compatible chat endpoint
};

// OpenRouter's API: HTTPS, path /api/v1, no final slash.
inline constexpr std::string_view default_base_url = "https://openrouter.ai/api/v1";
// The key file under the user's folder.
inline constexpr std::string_view key_file_path = user_home::key_files::openrouter.path;
// How a person gives this program an OpenRouter key, as the messages that miss one say.
inline constexpr std::string_view key_advice =
    "set OPENROUTER_API_KEY or write {\"api_key\": \"...\"} to ~/.velquarine/openrouter.json";

class Error;

// The settings of one endpoint. A plain record: callers read and set its fields.
struct Config {
  ApiKey api_key;
  std::string base_url = std::string(default_base_url);
  std::optional<std::string> referer;                            // sent as "HTTP-Referer"
  std::optional<std::string> title = std::string("Velquarine");  // sent as "X-Title"
  // When set, the bearer token is read from this file for every attempt.
  std::optional<std::filesystem::path> key_file;
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  std::uint32_t retries = 2;
  Dialect dialect = Dialect::OpenRouter;

  static Config make(ApiKey key);
  // The configuration with `base_url` replaced by `address` without its final
  // slashes; nothing else is checked (a bad address fails at the first request).
  static Config with_base_url(Config config, std::string_view address);
  // OPENROUTER_API_KEY when set and not blank, else "api_key" of the key file in the
  // user's folder; every failure is `MissingKey`.
  static std::expected<Config, Error> from_env();

  // The bearer token of one attempt: the key file's trimmed text when it can be
  // read and is not blank, else the key. Never fails.
  platform::SecretText bearer() const;

  // The settings for debug output; the key appears only as its fingerprint.
  std::string debug_string() const;
};

// ---- request records ----

struct Message {
  std::string role;
  std::string content;

  static Message user(std::string content);
  static Message system(std::string content);
};

struct JsonSchema {
  std::string name;
  platform::json::Box schema;
  bool strict = true;
};

struct ResponseFormat {
  std::string type;
  JsonSchema json_schema;
};

struct Reasoning {
  std::string effort;
};

struct UsageRequest {
  bool include = true;
};

struct Plugin {
  std::string id;
};

struct ProviderPreferences {
  bool require_parameters = false;  // written only when true
  std::optional<std::string> data_collection;
  bool zdr = false;  // written only when true
};

struct ChatRequest {
  std::string model;  // written only when not empty
  std::vector<Message> messages;
  std::optional<ResponseFormat> response_format;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<Reasoning> reasoning;
  bool stream = false;
  UsageRequest usage;
  std::optional<ProviderPreferences> provider;
  std::vector<Plugin> plugins;  // written only when not empty

  static ChatRequest make(std::string model, std::vector<Message> messages);

  // The request asking for a strict JSON Schema reply of that name: provider
  // preferences with "require_parameters", the one plugin "response-healing", and
  // the response format; everything else unchanged.
  ChatRequest structured(std::string name, const Json& schema) &&;
  ChatRequest structured(std::string name, const Json& schema) const&;
  // The request with "reasoning" set to that effort.
  ChatRequest effort(std::string effort) &&;
  ChatRequest effort(std::string effort) const&;

  // The request as a JSON value and as compact JSON bytes: the same members in the
  // same order.
  Json to_json() const;
  std::string to_bytes() const;
};

struct EmbeddingRequest {
  std::string model;
  std::vector<std::string> input;

  static EmbeddingRequest make(std::string model, std::vector<std::string> input);
  std::string to_bytes() const;
};

// The body to send for `dialect`, from the request as a JSON value. Never fails;
// a body of an unexpected shape passes through unchanged.
Json wire(Dialect dialect, Json body);

// ---- response records ----
// Read leniently from a parsed body: unknown members are ignored, a record may also
// come as an array of its members' values, and the record reader's messages say
// what was wrong ("missing field `message`", "invalid type: null, expected struct
// Usage").

struct PromptDetails {
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
};

struct CompletionDetails {
  std::optional<std::uint64_t> reasoning_tokens;
};

struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<double> cost;  // dollars
  std::optional<CompletionDetails> completion_tokens_details;
  std::optional<PromptDetails> prompt_tokens_details;

  static std::expected<Usage, std::string> from_json(const Json& value);
};

struct ReplyMessage {
  std::optional<std::string> content;
};

struct Choice {
  ReplyMessage message;
  std::optional<std::string> finish_reason;
};

struct ChatResponse {
  std::string id;
  std::string model;
  std::vector<Choice> choices;
  Usage usage;

  static std::expected<ChatResponse, std::string> from_json(const Json& value);
};

struct EmbeddingItem {
  std::uint64_t index = 0;
  std::vector<float> embedding;
};

struct EmbeddingResponse {
  std::string model;
  std::vector<EmbeddingItem> data;
  Usage usage;

  static std::expected<EmbeddingResponse, std::string> from_json(const Json& value);
};

// ---- errors ----

enum class ApiErrorKind {
  BadRequest,
  Unauthorized,
  PaymentRequired,
  Forbidden,
  NotFound,
  RequestTimeout,
  PayloadTooLarge,
  UnprocessableEntity,
  TooManyRequests,
  InternalServer,
  BadGateway,
  ServiceUnavailable,
  GatewayTimeout,
  Other,
};

ApiErrorKind api_error_kind_of(std::uint16_t status);
std::string_view to_string(ApiErrorKind kind);  // the name above: "TooManyRequests"

// The records an `Error` can be, and their kinds in the same order.
struct ErrorCases {
  struct MissingKey {};
  struct ClientStart {
    std::string text;
  };
  struct Api {
    std::uint16_t status = 0;
    ApiErrorKind kind = ApiErrorKind::Other;
    std::string message;
    std::string body;                          // at most 8,192 bytes of the response body
    std::optional<std::uint64_t> retry_after;  // whole seconds
  };
  struct Unreachable {
    std::string text;
    // No connection was made (the name did not resolve, the connection was refused):
    // nothing was sent, so nothing was billed, and another try would meet the same.
    bool never_connected = false;
  };
  struct TimedOut {};
  struct Unreadable {
    std::string reason;
    std::string snippet;
  };
  struct Shape {
    Usage usage;  // so that a caller can still account for a reply it cannot use
    std::string reason;
    std::string snippet;
  };
  enum class Kind { MissingKey, ClientStart, Api, Unreachable, TimedOut, Unreadable, Shape };
};

class Error
    : public ErrorCases,
      public platform::OneOf<ErrorCases::Kind, ErrorCases::MissingKey, ErrorCases::ClientStart, ErrorCases::Api,
                             ErrorCases::Unreachable, ErrorCases::TimedOut, ErrorCases::Unreadable, ErrorCases::Shape> {
 public:
  using OneOf::OneOf;

  // The display text: "the request to OpenRouter timed out", ...
  std::string message() const;
  // Worth another exchange: Unreachable (but not one that never connected),
  // TimedOut, and Api of 408, 429, 500, 502, 503 or 504.
  bool retryable() const;
  // Whether the request never left: no connection was made, so it cost nothing.
  bool never_sent() const;
};

// ---- results ----

template <class T>
struct Structured {
  Usage usage;
  T value;
  std::string text;  // the first choice's content as received
  std::string model;
  std::optional<std::string> finish_reason;
  std::uint64_t elapsed_ms = 0;
};

struct Embeddings {
  Usage usage;
  std::vector<std::vector<float>> vectors;  // one per input, in input order
  std::string model;
  std::uint64_t elapsed_ms = 0;
};

// The reply of a structured call before its value is read as a record.
struct StructuredReply {
  Usage usage;
  std::string text;
  std::string model;
  std::optional<std::string> finish_reason;
  std::uint64_t elapsed_ms = 0;
};

// The most body bytes one exchange reads.
inline constexpr std::size_t max_body_bytes = 64 * 1024 * 1024;

class Client {
 public:
  // The client of that configuration, waiting between retries on `clock`. The only
  // error is `ClientStart`.
  static std::expected<Client, Error> make(Config config,
                                           const platform::clock::Clock& clock = platform::clock::real());

  const Config& config() const { return config_; }

  std::expected<ChatResponse, Error> chat(const ChatRequest& request) const;

  // A chat completion constrained to the JSON Schema `schema` named `name`, whose
  // reply is read as a T by `T::from_json(const Json&)` (an expected of T or a
  // message).
  // Reads a JSON value into the caller's record, or says why it cannot.
  using ReadValue = std::function<std::expected<void, std::string>(const Json&)>;

  // A chat completion constrained to the JSON Schema `schema` named `name`, whose
  // reply is read as a T by `T::from_json(const Json&)` (an expected of T or a
  // message).
  template <class T>
  std::expected<Structured<T>, Error> structured(ChatRequest request, std::string name, const Json& schema) const {
    std::optional<T> value;
    auto reply = structured_reply(std::move(request), std::move(name), schema, read_into(value));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return Structured<T>{std::move(reply->usage),         std::move(*value),
                         std::move(reply->text),          std::move(reply->model),
                         std::move(reply->finish_reason), reply->elapsed_ms};
  }

  // The reading half of `structured`, for readers that are not a record type:
  // `read` gets the first JSON value of the reply and says why it is not usable.
  std::expected<StructuredReply, Error> structured_reply(ChatRequest request, std::string name, const Json& schema,
                                                         const ReadValue& read) const;

  std::expected<Embeddings, Error> embeddings(const EmbeddingRequest& request) const;

  // The JSON POST under every call: `body` to "{base_url}/{path}" with the bearer
  // token, under the retry policy; a 2xx reply's JSON value goes to `read`, whose
  // refusal is the `Unreadable` error. Other endpoints of the same dialect of
  // errors (Vertex AI's predict) are reached through it.
  std::expected<void, Error> post(std::string_view path, const std::string& body, const ReadValue& read) const;

 private:
  Client(Config config, platform::http::Client http, const platform::clock::Clock& clock)
      : config_(std::move(config)), http_(std::move(http)), clock_(&clock) {}

  // Reads a record with `Record::from_json` into `out`.
  template <class Record>
  static ReadValue read_into(std::optional<Record>& out) {
    return [&out](const Json& value) -> std::expected<void, std::string> {
      auto read = Record::from_json(value);
      if (!read) return std::unexpected(std::move(read.error()));
      out.emplace(std::move(*read));
      return {};
    };
  }

  std::expected<void, Error> attempt(std::string_view path, const std::string& body, const ReadValue& read) const;

  Config config_;
  platform::http::Client http_;
  const platform::clock::Clock* clock_;
};

// ---- helpers, also used by other endpoint clients ----

// The text inside a code fence ("```json ... ```"), trimmed; other texts trimmed.
std::string strip_fence(std::string_view text);
// The `Unreadable` error with that reason and an empty snippet.
Error tool_decode(std::string reason);
// The first at most 8,192 bytes of `text`, never ending inside a UTF-8 sequence.
std::string bounded_body(std::string_view text);
// The first `chars` characters of `text`, with "…" appended when it was longer.
std::string excerpt(std::string_view text, std::size_t chars);

}  // namespace openrouter
