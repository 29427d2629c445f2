#pragma once
// The Responses API through the user's Codex sign-in.
//
//   - `Login`: the sign-in that the Codex tool keeps in "auth.json" in its home
//     folder. Read only: never written, refreshed or deleted here. A ChatGPT
//     sign-in with an access token and an account id whose token does not run out
//     within ten minutes; the token's expiry is read from its payload without
//     checking its signature.
//   - `Events`: the reader of the server-sent event stream that answers a request,
//     fed the body chunk by chunk; it keeps only the bytes of the unfinished event
//     and the reply under construction, both bounded.
//   - `UsageLimit`: the HTTP 429 body that says the sign-in's usage limit is spent,
//     told apart from an ordinary rate limit.
//   - `CodexTransport`: the `Transport` that sends a request to the Codex backend
//     with the login, read afresh from its file before every request.
//
// Tokens never appear in an error text, a message or a debug text: the access
// token goes only into the request's Authorization header, which the HTTP client
// never shows, and debug output names it by a fingerprint. Everything here is
// synchronous; a `CodexTransport` may serve several requests at once, and each
// `Events` belongs to the one thread that reads one response body.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "codex_transport/transport.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/one_of.h"
#include "platform/secret_text.h"

namespace codex_transport::codex {

using Json = nlohmann::ordered_json;

// ---- the login ----

// The records a `LoginError` can be, and their kinds in the same order.
struct LoginErrorCases {
  struct Missing {
    std::filesystem::path path;
  };
  struct Unreadable {
    std::filesystem::path path;  // empty when the text did not come from a file
    std::string message;
  };
  struct Mode {
    std::string value;  // the "auth_mode" that is not a ChatGPT sign-in
  };
  struct Field {
    std::string label;  // "access token" or "account ID"
  };
  struct Expiring {
    std::uint64_t seconds = 0;  // until the token runs out; 0 when it has
  };
  enum class Kind { Missing, Unreadable, Mode, Field, Expiring };
};

class LoginError : public LoginErrorCases,
                   public platform::OneOf<LoginErrorCases::Kind, LoginErrorCases::Missing, LoginErrorCases::Unreadable,
                                          LoginErrorCases::Mode, LoginErrorCases::Field, LoginErrorCases::Expiring> {
 public:
  using OneOf::OneOf;

  // "no Codex login at /home/me/.codex/auth.json; sign in with Codex first", ...
  std::string message() const;
};

// Tokens closer than this to their expiry are refused.
inline constexpr std::uint64_t expiry_margin_seconds = 600;

struct Login {
  platform::SecretText access_token;        // the bearer credential; never empty
  std::string account_id;                   // sent as "ChatGPT-Account-ID"; never empty
  std::optional<std::uint64_t> expires_at;  // the token's "exp", Unix seconds

  // CODEX_HOME when set and not empty, made absolute against the working folder
  // (symbolic links are not resolved).
  static std::optional<std::filesystem::path> home_override();
  // `home_override`, else ".codex" in the user's folder; none without either.
  static std::optional<std::filesystem::path> home();
  // "auth.json" in `home`.
  static std::optional<std::filesystem::path> default_path();

  // Reads, checks and returns the login of that file; a token that runs out within
  // `expiry_margin_seconds` of the clock's time is refused as `Expiring`.
  static std::expected<Login, LoginError> load(const std::filesystem::path& path,
                                               const platform::clock::Clock& clock = platform::clock::real());
  // Reads a login file's text without checking the expiry. A syntax error is
  // `Unreadable` with an empty path.
  static std::expected<Login, LoginError> parse(std::string_view text);

  // The login for debug output; the token appears only as its fingerprint.
  std::string debug_string() const;
};

// ---- usage limits ----

// The 429 body of a spent usage limit: {"error": {"type": ..., "resets_at": ...}}.
// Unknown members are ignored, a listed member given twice makes the body
// unreadable, and each record may also come as an array of all its values.
enum class LimitKind {
  UsageLimitReached,  // "usage_limit_reached"
  Other,              // any other string
};

struct LimitError {
  LimitKind type = LimitKind::Other;
  std::optional<std::uint64_t> resets_at;
  std::optional<std::uint64_t> resets_in_seconds;
  std::optional<std::string> plan_type;
  std::optional<std::uint64_t> limit_window_minutes;
};

struct LimitBody {
  LimitError error;

  static std::expected<LimitBody, std::string> from_json(const Json& value);
};

struct UsageLimit {
  std::optional<std::uint64_t> resets_at;          // Unix seconds
  std::optional<std::uint64_t> resets_in_seconds;  // from now
  std::optional<std::string> plan_type;            // at most 32 bytes of "!" to "~"
  std::optional<std::uint64_t> limit_window_minutes;

  // The usage limit that a response of that status and body reports: only a 429
  // whose body is exactly one JSON object whose "error" has the "type"
  // "usage_limit_reached". Anything else, a broken body included, gives none.
  static std::optional<UsageLimit> parse(std::uint16_t status, std::string_view body);
};

// ---- the event stream ----

// The bounds of one stream: the bytes of one unfinished event, and the total of the
// output items kept in the reply. A peer past either ends the stream in `Stream`.
inline constexpr std::size_t max_event_bytes = 16 * 1024 * 1024;
inline constexpr std::size_t max_output_bytes = 64 * 1024 * 1024;

// The accumulator of one response's event stream.
//
// Events end at a blank line. A stream may open with a byte-order mark, which is
// skipped, and may end its lines with LF, CR LF or a lone CR. The first blank line
// tells which: a stream whose first blank line is made of lone CRs ends lines at
// CR, LF and CR LF alike; any other stream ends lines at LF, and a CR elsewhere in
// an event (inside a data line) is dropped.
struct Events {
  std::string buffer;  // bytes received and not yet consumed as a whole event
  transport::Reply reply;
  bool completed = false;  // a "response.completed" event has been handled

  std::size_t event_limit = max_event_bytes;
  std::size_t output_limit = max_output_bytes;

  // Consumes every complete event now buffered, in order, handing deltas to
  // `on_delta`. After an error the caller stops feeding the accumulator.
  transport::Result<void> push_streaming(std::string_view chunk, const transport::OnDelta& on_delta);
  transport::Result<void> push(std::string_view chunk);
  // The reply once the body has ended: only after a "response.completed" event.
  transport::Result<transport::Reply> finish() &&;

 private:
  enum class LineEnds : std::uint8_t { Unknown, LineFeed, CarriageReturn };
  struct Framed {
    std::size_t text;  // the event's bytes, its lines' ends included
    std::size_t used;  // the bytes it takes from the buffer, the blank line included
  };

  // Skips a leading byte-order mark; false while the buffer may still begin one.
  bool past_mark();
  // Learns the stream's line ends from its first blank line; false while unknown.
  bool knows_line_ends(std::string_view pending);
  // The next complete event of `pending` (the unconsumed bytes), if any.
  std::optional<Framed> next_event(std::string_view pending);
  std::optional<Framed> next_event_at_line_feeds(std::string_view pending);
  std::optional<Framed> next_event_at_any_line_end(std::string_view pending);

  std::size_t consumed_ = 0;  // bytes at the front of `buffer` already handled
  std::size_t searched_ = 0;  // bytes of the pending event known to hold no event end
  std::size_t scanned_ = 0;   // while learning line ends: bytes known to hold no line end
  std::size_t output_bytes_ = 0;
  bool started_ = false;            // a leading byte-order mark has been looked for
  bool swallow_line_feed_ = false;  // the last byte seen was a CR: a LF next belongs to it
  bool after_line_feed_ = false;    // while learning: the last line end held a LF
  LineEnds line_ends_ = LineEnds::Unknown;
};

// The token counts of a response's "usage" object; a count that is not an integer
// from 0 to 2^64 - 1 is 0.
transport::Usage usage(const Json& value);
// `error` boxed into `Reported` with the usage, when the usage object reports its
// input tokens; `error` itself otherwise.
transport::TransportError reported(transport::TransportError error, const Json& usage_object);
// The failure of a request that got no response: `Unreachable` for a connection
// failure, `Stream` for any other; the text never holds the request's address.
transport::TransportError sent_error(const platform::http::Error& error);
// `text` trimmed, and cut to `max_chars` characters with "…" appended when longer.
std::string excerpt(std::string_view text, std::size_t max_chars);

// ---- one request answered by an event stream ----

// The error bodies of responses whose status is not a success are kept up to this
// many bytes.
inline constexpr std::size_t max_error_body_bytes = 64 * 1024;

// The body of a response whose status is not a success: its first bytes, its
// Content-Type, and, when asked, a count of the characters after the kept bytes
// (every byte but UTF-8 continuation bytes), read to the end and dropped. A body
// that broke off before the kept bytes were all read counts as empty.
struct ErrorBody {
  std::uint16_t status = 0;
  std::string kept;
  std::optional<std::string> content_type;
  std::uint64_t unkept_chars = 0;
};

struct StreamOptions {
  // Sees every chunk of a successful body before the event reader does.
  std::function<void(std::string_view)> on_chunk;
  // Reads a long error body to its end to count what is not kept; else reading
  // stops once the kept bytes are in.
  bool count_error_body = false;
};

// How one request answered by an event stream ended, for its caller to word: the
// reply the events built, the event reader's error, the HTTP client's error (no
// response arrived, or a successful body broke off), or an error body.
using StreamEnd = std::variant<transport::Reply, transport::TransportError, platform::http::Error, ErrorBody>;

// Sends `post` with `client` and reads a successful answer as an event stream
// through one `Events`, handing its deltas to `on_delta`. Blocks the calling thread
// until the answer ends; any thread may call it.
StreamEnd stream_events(const platform::http::Client& client, const platform::http::Request& post,
                        const transport::OnDelta& on_delta, const StreamOptions& options = {});

// ---- the transport ----

// The Codex backend of the ChatGPT service: requests go to the host, then
// `base_path`, then "/responses".
inline constexpr std::string_view default_origin = "https://chatgpt.com";
inline constexpr std::string_view base_path = "/backend-api/codex";
inline constexpr std::string_view default_base_url = "https://chatgpt.com/backend-api/codex";

struct CodexSettings {
  // Scheme, host and port of the Codex backend, without a final slash.
  std::string origin = std::string(default_origin);
  // Covers the whole exchange: connecting, the head and the whole event stream.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  // The clock that login expiry is judged by.
  const platform::clock::Clock* clock = &platform::clock::real();

  // The base address of the backend: `origin` and `base_path`.
  std::string base_url() const { return origin + std::string(base_path); }
};

// The request body: "model", "instructions", "input", "tools", "tool_choice",
// "parallel_tool_calls", "store", "stream", "include", "prompt_cache_key",
// "reasoning" and, with a format, "text". A request with a format and no tools has
// no tool members; each was taken out by moving the last member into its place,
// which leaves "model", "instructions", "input", "text", "reasoning",
// "prompt_cache_key", "store", "stream", "include" (peers may compare bodies).
Json body(const transport::Request& request);

class CodexTransport final : public transport::Transport {
 public:
  // Checks the login of `source` once, so that a broken or expiring login fails at
  // once, then keeps only its path.
  static std::expected<CodexTransport, LoginError> make(std::filesystem::path source, std::string_view session_id,
                                                        CodexSettings settings = {});

  const std::filesystem::path& source() const { return source_; }
  const std::string& url() const { return url_; }
  const std::string& session_id() const { return session_id_; }

  // The login as its file holds it now.
  std::expected<Login, LoginError> login() const;

  transport::Result<transport::Reply> respond_streaming(const transport::Request& request,
                                                        const transport::OnDelta& on_delta,
                                                        std::stop_token stop = {}) const override;

 private:
  CodexTransport(std::filesystem::path source, std::string url, std::string session_id, CodexSettings settings,
                 platform::http::Client client)
      : source_(std::move(source)),
        url_(std::move(url)),
        session_id_(std::move(session_id)),
        settings_(std::move(settings)),
        client_(std::move(client)) {}

  std::filesystem::path source_;
  std::string url_;
  std::string session_id_;
  CodexSettings settings_;
  platform::http::Client client_;
};

}  // namespace codex_transport::codex
