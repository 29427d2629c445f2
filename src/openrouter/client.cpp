// The client: one exchange, the retry policy, and the three calls.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "openrouter/openrouter.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/wipe.h"

namespace openrouter {

namespace {

// Caps the piece of a body or reply quoted inside an error; the fuller copy in an Api error's body
// has its own limit below.
constexpr std::size_t kExcerptChars = 400;
constexpr std::size_t kBoundedBodyBytes = 8192;
constexpr std::chrono::milliseconds kFirstBackoff{500};
// Caps both the wait a server asks for and the client's own doubling backoff.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::seconds(60);

// Keeps apart a connection that was never made and one that failed later, because never_sent()
// and, through it, retryable() depend on that flag. A time-out carries no such flag.
Error transport_failure(const platform::http::Error& error) {
  if (error.kind == platform::http::ErrorKind::Timeout) return Error::TimedOut{};
  return Error::Unreachable{error.message(), error.kind == platform::http::ErrorKind::Unreachable};
}

// "retry-after" in whole seconds: visible ASCII or tabs only, then, trimmed, an
// unsigned decimal with at most one leading "+". An HTTP date counts as absent.
std::optional<std::uint64_t> retry_after_seconds(const platform::http::Response& response) {
  // An absent or unusable header gives nullopt, which leaves retry_wait on its own backoff
  // schedule.
  const auto value = response.header("retry-after");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
  }
  return platform::text::unsigned_decimal(platform::text::trim_white_space(*value));
}

// The string at "error"."message", when there is one.
const std::string* error_message_in(const Json& value) {
  // Each level is checked for presence and type, since the body can be any JSON. The result points
  // into `value`, so the caller must keep that document alive while it uses the pointer.
  if (!value.is_object()) return nullptr;
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return nullptr;
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return nullptr;
  return &message->get_ref<const std::string&>();
}

// The status an error object in a success body names: its "code" when that is an
// integer from 0 to 65,535, else 502.
std::uint16_t error_object_status(const Json& value) {
  // Throws when "error" is missing and needs it to be an object; attempt calls this only after
  // error_message_in has found a message there.
  const Json& error = value.at("error");
  const auto code = error.find("code");
  if (code != error.end()) {
    // The range is checked before the narrowing cast: 65,965 would otherwise wrap to 429 and pass
    // for a retryable status.
    if (code->is_number_unsigned() && code->get<std::uint64_t>() < 65536) {
      return static_cast<std::uint16_t>(code->get<std::uint64_t>());
    }
    if (code->is_number_integer() && code->get<std::int64_t>() >= 0 && code->get<std::int64_t>() < 65536) {
      return static_cast<std::uint16_t>(code->get<std::int64_t>());
    }
  }
  // A missing code, or one such as the string "429", ends up here. 502 maps to BadGateway, so post
  // retries such an error.
  return 502;
}

// `retry` counts from 0. A delay named by the server replaces the backoff entirely, so a value of
// 0 means the next attempt follows without a pause.
std::chrono::milliseconds retry_wait(std::uint32_t retry, const Error& failure) {
  if (const auto* api = failure.get<Error::Api>(); api != nullptr && api->retry_after) {
    // Compared in seconds before multiplying, so a huge header value cannot overflow the
    // milliseconds: 59 gives 59,000 ms, 60 and above give the cap.
    return *api->retry_after >= static_cast<std::uint64_t>(kLongestWait.count() / 1000)
               ? kLongestWait
               : std::chrono::milliseconds(*api->retry_after * 1000);
  }
  // 500 ms doubled at each retry; from the eighth on it is past the cap anyway.
  if (retry >= 7) return kLongestWait;
  // Retry 0 waits 500 ms, retry 3 waits 4,000 and retry 6 waits 32,000. The return above also
  // keeps the shift count small; an unbounded one would be undefined.
  return std::min<std::chrono::milliseconds>(kLongestWait, kFirstBackoff * (1LL << retry));
}

}  // namespace

// ---- errors ----

ApiErrorKind api_error_kind_of(std::uint16_t status) {
  // The kind chosen here decides whether post tries again, so a new retryable status needs a case
  // here and one in Error::retryable. An unlisted status such as 418 becomes Other and is not
  // retried.
  switch (status) {
    case 400: return ApiErrorKind::BadRequest;
    case 401: return ApiErrorKind::Unauthorized;
    case 402: return ApiErrorKind::PaymentRequired;
    case 403: return ApiErrorKind::Forbidden;
    case 404: return ApiErrorKind::NotFound;
    case 408: return ApiErrorKind::RequestTimeout;
    case 413: return ApiErrorKind::PayloadTooLarge;
    case 422: return ApiErrorKind::UnprocessableEntity;
    case 429: return ApiErrorKind::TooManyRequests;
    case 500: return ApiErrorKind::InternalServer;
    case 502: return ApiErrorKind::BadGateway;
    case 503: return ApiErrorKind::ServiceUnavailable;
    case 504: return ApiErrorKind::GatewayTimeout;
    default: return ApiErrorKind::Other;
  }
}

std::string_view to_string(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::BadRequest: return "BadRequest";
    case ApiErrorKind::Unauthorized: return "Unauthorized";
    case ApiErrorKind::PaymentRequired: return "PaymentRequired";
    case ApiErrorKind::Forbidden: return "Forbidden";
    case ApiErrorKind::NotFound: return "NotFound";
    case ApiErrorKind::RequestTimeout: return "RequestTimeout";
    case ApiErrorKind::PayloadTooLarge: return "PayloadTooLarge";
    case ApiErrorKind::UnprocessableEntity: return "UnprocessableEntity";
    case ApiErrorKind::TooManyRequests: return "TooManyRequests";
    case ApiErrorKind::InternalServer: return "InternalServer";
    case ApiErrorKind::BadGateway: return "BadGateway";
    case ApiErrorKind::ServiceUnavailable: return "ServiceUnavailable";
    case ApiErrorKind::GatewayTimeout: return "GatewayTimeout";
    case ApiErrorKind::Other: break;
  }
  return "Other";
}

// Picks the text by the alternative the error holds; an alternative that no overload accepts stops
// the build at std::visit.
std::string Error::message() const {
  struct Texts {
    std::string operator()(const MissingKey&) const { return fmt::format("no OpenRouter key: {}", key_advice); }
    std::string operator()(const ClientStart& e) const {
      return fmt::format("the HTTP client couldn't start: {}", e.text);
    }
    // Leaves out the stored body and the retry delay; callers that want them read the Api fields.
    std::string operator()(const Api& e) const {
      return fmt::format("OpenRouter returned HTTP {} ({}): {}", e.status, to_string(e.kind), e.message);
    }
    std::string operator()(const Unreachable& e) const { return fmt::format("couldn't reach OpenRouter: {}", e.text); }
    std::string operator()(const TimedOut&) const { return "the request to OpenRouter timed out"; }
    std::string operator()(const Unreadable& e) const {
      return fmt::format("OpenRouter's response couldn't be read: {}: {}", e.reason, e.snippet);
    }
    std::string operator()(const Shape& e) const {
      return fmt::format("the reply doesn't match the requested shape: {}: {}", e.reason, e.snippet);
    }
  };
  return std::visit(Texts{}, value());
}

// True only when no connection was made. A time-out gives false, because the request may have
// reached the server before time ran out.
bool Error::never_sent() const {
  const auto* unreachable = get<Unreachable>();
  return unreachable != nullptr && unreachable->never_connected;
}

// The policy post follows. A failure to connect is returned at once, while a connection lost
// later, or a time-out, is tried again even though the server may already have worked on the
// request. Unreadable and Shape fall to the default: a reply that arrived but made no sense is not
// asked for again.
bool Error::retryable() const {
  switch (kind()) {
    case Kind::Unreachable: return !never_sent();
    case Kind::TimedOut: return true;
    case Kind::Api:
      switch (get<Api>()->kind) {
        case ApiErrorKind::RequestTimeout:
        case ApiErrorKind::TooManyRequests:
        case ApiErrorKind::InternalServer:
        case ApiErrorKind::BadGateway:
        case ApiErrorKind::ServiceUnavailable:
        case ApiErrorKind::GatewayTimeout: return true;
        default: return false;
      }
    default: return false;
  }
}

// ---- helpers ----

std::string strip_fence(std::string_view text) {
  // Trimming comes first so that the fence tests see the real start and end. A fence after leading
  // prose is therefore not recognised and the text comes back whole.
  text = platform::text::trim_white_space(text);
  if (text.size() < 3 || !text.starts_with("```")) return std::string(text);
  text.remove_prefix(3);
  // Only a lower-case "json" tag is dropped; another language tag stays in the text. The closing
  // fence is optional, so a reply cut off before it still loses its opening one.
  if (text.size() >= 4 && text.starts_with("json")) text.remove_prefix(4);
  if (text.size() >= 3 && text.ends_with("```")) text.remove_suffix(3);
  return std::string(platform::text::trim_white_space(text));
}

// For failures the client finds itself, outside attempt; the snippet stays empty because the
// reason says it all.
Error tool_decode(std::string reason) { return Error::Unreadable{std::move(reason), {}}; }

std::string bounded_body(std::string_view text) {
  // The loop below moves the cut back to the start of a UTF-8 character. With a three-byte
  // character at offsets 8190 to 8192, the byte at 8192 is a continuation byte, so n steps back to
  // 8190 and the character is left out. Text within the limit is never indexed at its end, since n
  // equals its size.
  std::size_t n = std::min(text.size(), kBoundedBodyBytes);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

std::string excerpt(std::string_view text, std::size_t chars) { return platform::text::excerpt(text, chars); }

// ---- the client ----

std::expected<Client, Error> Client::make(Config config, const platform::clock::Clock& clock) {
  // The time-out is copied into the options before `config` is moved into the client at the end.
  platform::http::Options options;
  // One overall time-out and nothing else: no connect limit of its own, no user
  // agent, no default headers.
  options.total_timeout = config.timeout;
  // Equal to the overall limit, so connecting may use up the whole time but is never cut off
  // earlier.
  options.connect_timeout = config.timeout;
  options.user_agent.clear();
  options.body_limit = max_body_bytes;
  return Client(std::move(config), platform::http::Client(std::move(options)), clock);
}

// One exchange without retries. The checks run in a fixed order: transport, status, JSON, an error
// object in a success body, and last `read`, which therefore sees only a parsed 2xx body without
// an error message.
std::expected<void, Error> Client::attempt(std::string_view path, const std::string& body,
                                           const ReadValue& read) const {
  platform::http::Request request;
  request.method = "POST";
  // The slash is added here, so `path` comes without a leading one.
  request.url = fmt::format("{}/{}", config_.base_url, path);
  {
    const platform::SecretText token = config_.bearer();
    // Must stay the first header: the wipe after the send takes the front one.
    request.headers.push_back({"Authorization", fmt::format("Bearer {}", token.expose())});
  }
  request.headers.push_back({"Content-Type", "application/json"});
  if (config_.referer) request.headers.push_back({"HTTP-Referer", *config_.referer});
  if (config_.title) request.headers.push_back({"X-Title", *config_.title});
  request.body = body;
  auto response = http_.send(request);
  // Done before the result is looked at, so the failure return below is covered too.
  platform::wipe(request.headers.front().value);
  if (!response) return std::unexpected(transport_failure(response.error()));

  const std::string text = platform::http::body_text(*response);
  if (response->status < 200 || response->status > 299) {
    Error::Api api;
    api.status = static_cast<std::uint16_t>(response->status);
    api.kind = api_error_kind_of(api.status);
    // The body of a failed request need not be JSON. When it does not parse or has no message, an
    // excerpt of the raw text stands in.
    const auto parsed = platform::json::read_text(text);
    const std::string* message = parsed ? error_message_in(*parsed) : nullptr;
    api.message = message != nullptr ? *message : excerpt(text, kExcerptChars);
    api.body = bounded_body(text);
    api.retry_after = retry_after_seconds(*response);
    return std::unexpected(std::move(api));
  }

  const auto parsed = platform::json::read_text(text);
  if (!parsed) return std::unexpected(Error::Unreadable{parsed.error().message, excerpt(text, kExcerptChars)});
  // A 2xx reply can still carry a failure: {"error":{"message":"busy","code":429}} becomes
  // TooManyRequests and is retried like a real 429, but with the backoff wait, as no retry-after
  // is read here.
  if (const std::string* message = error_message_in(*parsed)) {
    Error::Api api;
    api.status = error_object_status(*parsed);
    api.kind = api_error_kind_of(api.status);
    api.message = *message;
    api.body = bounded_body(text);
    return std::unexpected(std::move(api));
  }
  if (auto r = read(*parsed); !r)
    return std::unexpected(Error::Unreadable{std::move(r.error()), excerpt(text, kExcerptChars)});
  return {};
}

// Makes at most retries + 1 attempts: with retries at 2, up to three, 500 ms and 1,000 ms apart
// unless the server names a delay.
std::expected<void, Error> Client::post(std::string_view path, const std::string& body, const ReadValue& read) const {
  for (std::uint32_t retry = 0;; ++retry) {
    auto result = attempt(path, body, read);
    // Success is tested first, because error() may not be called on a result that holds a value.
    // The last failure is returned without a further wait.
    if (result || !result.error().retryable() || retry >= config_.retries) return result;
    clock_->sleep_for(retry_wait(retry, result.error()));
  }
}

std::expected<ChatResponse, Error> Client::chat(const ChatRequest& request) const {
  std::optional<ChatResponse> response;
  std::string body;
  // This dialect sends the request's own bytes; the others go through JSON so that wire() can
  // rewrite it.
  if (config_.dialect == Dialect::OpenRouter) {
    body = request.to_bytes();
  } else {
    // Member names are fixed and the schema is a JSON value already, so only a
    // failure of the JSON library itself (memory) can stop the rewrite.
    try {
      body = platform::json::compact(wire(config_.dialect, request.to_json()));
    } catch (const std::exception&) {
      return std::unexpected(tool_decode("the request could not be encoded"));
    }
  }
  if (auto r = post("chat/completions", body, read_into(response)); !r) return std::unexpected(std::move(r.error()));
  // Relies on the reader given to post having filled `response` whenever post succeeds.
  return std::move(*response);
}

// Asks for a reply in the given schema, then parses the model's text as JSON and hands it to
// `read`. Failures after the text is found are Shape errors that carry the usage, so the caller
// can still count the tokens spent.
std::expected<StructuredReply, Error> Client::structured_reply(ChatRequest request, std::string name,
                                                               const Json& schema, const ReadValue& read) const {
  const ChatRequest asked = std::move(request).structured(std::move(name), schema);
  // The time measured covers the whole of chat, retries and the waits between them included.
  const auto start = clock_->now();
  auto response = chat(asked);
  if (!response) return std::unexpected(std::move(response.error()));
  StructuredReply out;
  out.elapsed_ms = platform::clock::whole_ms_since(*clock_, start);
  if (response->choices.empty()) return std::unexpected(tool_decode("the response has no choices"));
  Choice& first = response->choices.front();
  // A null content becomes an empty string and so fails the same test as a reply of white space
  // only.
  out.text = first.message.content.value_or(std::string());
  if (platform::text::trim_white_space(out.text).empty()) {
    return std::unexpected(
        tool_decode(fmt::format("the reply has no text (finish reason {})", first.finish_reason.value_or("unknown"))));
  }
  platform::json::TextOptions first_value;
  // Lets a reply go on after its JSON value, for example with a closing fence followed by prose,
  // which strip_fence leaves in place.
  first_value.rest = platform::json::Rest::Unread;
  // Only the parser sees the text without its fence; out.text keeps the reply as it came.
  const auto value = platform::json::read_text(strip_fence(out.text), first_value);
  if (!value) {
    std::string reason = value.error().no_value ? "the reply holds no JSON value" : value.error().message;
    return std::unexpected(
        Error::Shape{std::move(response->usage), std::move(reason), excerpt(out.text, kExcerptChars)});
  }
  if (auto r = read(*value); !r) {
    return std::unexpected(
        Error::Shape{std::move(response->usage), std::move(r.error()), excerpt(out.text, kExcerptChars)});
  }
  out.usage = std::move(response->usage);
  out.model = std::move(response->model);
  // `first` refers into response->choices, so `response` has to stay alive up to here.
  out.finish_reason = std::move(first.finish_reason);
  return out;
}

std::expected<Embeddings, Error> Client::embeddings(const EmbeddingRequest& request) const {
  const auto start = clock_->now();
  std::optional<EmbeddingResponse> response;
  if (auto r = post("embeddings", request.to_bytes(), read_into(response)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  Embeddings out;
  out.elapsed_ms = platform::clock::whole_ms_since(*clock_, start);
  // Callers match vectors to inputs by position, so items arriving with indexes 2, 0, 1 are put
  // back in order. Equal indexes keep their order of arrival.
  std::stable_sort(response->data.begin(), response->data.end(),
                   [](const EmbeddingItem& a, const EmbeddingItem& b) { return a.index < b.index; });
  // Two vectors for three inputs fail the whole call, so no caller gets a shorter list than it
  // asked for.
  if (response->data.size() != request.input.size()) {
    return std::unexpected(
        tool_decode(fmt::format("{} vectors for {} inputs", response->data.size(), request.input.size())));
  }
  out.vectors.reserve(response->data.size());
  for (EmbeddingItem& item : response->data) out.vectors.push_back(std::move(item.embedding));
  out.usage = std::move(response->usage);
  out.model = std::move(response->model);
  return out;
}

}  // namespace openrouter
