#pragma once
// The sealed decision exchange with the hosted decision service over Nostr relays.
//
// Request side: a `RequestBody` is bounded and checked (`validate`), written as its
// payload and sealed with NIP-44 version 2 to the service into a kind 25910 event
// (`request_event`). Its `digest` (over the canonical form of its members, "v" and
// "type" left out) later binds the answers and their receipts to exactly this
// request. The canonical form (`canonicalize`) is the program's compact JSON text
// with object members sorted by the bytes of their names at every level; it is
// not RFC 8785.
//
// Answer side: `bind_answer` decides whether a kind 26910 (result) or 27010 (status)
// event is a genuine answer to one sent request (`DecisionJob`): signed by the
// service, naming the request event and the requester, its sealed payload opening
// under the requester's key to the same request and attempt, and a result's
// execution receipt naming the request's digest and event. A refusal (a result not
// answered, an error status) is a valid answer carrying a `Refusal`, whose code
// `http_status` maps to an HTTP status.
//
// Secrets: a `Seal` holds the requester's signer and the conversation key; it can
// be neither copied nor printed with its secrets, and wipes the key when it goes.
// The nonce of each seal must be fresh, drawn by the caller from a cryptographic
// generator (platform::random::secure_bytes) for every request event.
//
// Every failure is one `DecisionError`. Everything is pure computation without
// input or output, clock or randomness; any thread may call anything (a Seal is
// read-only once made).
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "platform/json_box.h"

namespace nostr::decision {

using domain::error::DomainError;
using domain::event::Event;
using domain::event::Tag;
using Json = nlohmann::ordered_json;

inline constexpr std::uint16_t request_kind = 25910;
inline constexpr std::uint16_t result_kind = 26910;
inline constexpr std::uint16_t status_kind = 27010;
inline constexpr std::string_view schema = "velquarine.kelthorne.v1";
inline constexpr std::string_view receipt_schema = "velquarine.receipt.execution.v1";
inline constexpr std::size_t max_payload_bytes = 262'144;
// The longest request id and model name.
inline constexpr std::size_t max_identifier_bytes = 128;
inline constexpr std::size_t max_questions = 64;
inline constexpr std::size_t max_choice_options = 255;
inline constexpr std::size_t max_score_levels = 10;

// ---- errors ----

struct KindError {
  std::uint16_t kind = 0;
  bool operator==(const KindError&) const = default;
};
struct VerifyError {
  DomainError cause;
  bool operator==(const VerifyError&) const = default;
};
struct BindingError {
  std::string field;
  bool operator==(const BindingError&) const = default;
};
struct MalformedError {
  std::string text;
  bool operator==(const MalformedError&) const = default;
};
struct SchemaError {
  std::optional<std::string> found;
  bool operator==(const SchemaError&) const = default;
};
struct InvalidRequestError {
  std::string text;
  bool operator==(const InvalidRequestError&) const = default;
};
struct TooManyQuestionsError {
  std::size_t count = 0;
  bool operator==(const TooManyQuestionsError&) const = default;
};
struct TooManyOptionsError {
  std::string question;
  std::size_t count = 0;
  std::size_t limit = 0;
  bool operator==(const TooManyOptionsError&) const = default;
};

class DecisionError {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t {
    Kind,
    Verify,
    Binding,
    Malformed,
    Schema,
    InvalidRequest,
    TooManyQuestions,
    TooManyOptions
  };
  using Case = std::variant<KindError, VerifyError, BindingError, MalformedError, SchemaError, InvalidRequestError,
                            TooManyQuestionsError, TooManyOptionsError>;

  template <class T>
    requires std::is_constructible_v<Case, T&&>
  DecisionError(T&& value) : case_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(case_.index()); }
  const Case& value() const { return case_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&case_);
  }
  // "the event does not bind to this job: e does not match", ...
  std::string message() const;
  bool operator==(const DecisionError&) const = default;

 private:
  Case case_;
};

std::ostream& operator<<(std::ostream& out, const DecisionError& error);

template <class T>
using Result = std::expected<T, DecisionError>;

DecisionError invalid_request(std::string text);
DecisionError malformed(std::string text);

// ---- the canonical form ----

// Compact JSON with object members in ascending byte order of their names, at
// every level: integers in decimal, floats in the shortest form that reads back
// ("1.0" for one), strings escaping only '"', '\\' and control characters.
std::string canonicalize(const Json& value);
// "sha256:" and the lower-case hex SHA-256 of `canonicalize(value)`.
std::string digest_canonical(const Json& value);

// ---- requests ----

struct RequestBody {
  std::string request;                                            // 1 to 128 visible ASCII bytes
  std::uint32_t attempt = 0;                                      // one-based
  std::string model;                                              // 1 to 128 bytes
  platform::json::Box state;                                      // a string, or an object of at most 32 levels
  platform::json::Box questions = platform::json::Box::object();  // id to question, 1 to 64
  std::optional<std::uint64_t> deadline;                          // Unix seconds

  Result<void> validate() const;
  // {"v", "type": "kelthorne", "request", "attempt", "model", "state",
  // "questions", "deadline" (only when set)}
  Json payload() const;
  // The canonical digest of {attempt, deadline (null when unset), model,
  // questions, request, state}.
  std::string digest() const;
};

// The steps of `validate`.
Result<void> check_identifier(std::string_view name, std::string_view value);
// The refusal text of an identifier, or none when it passes.
std::optional<std::string> identifier_reason(std::string_view name, std::string_view value);
Result<void> check_state(const Json& state);
Result<void> check_questions(const Json& questions);
// A described value: a string, an object, an array or null of at most 8 levels.
Result<void> check_entry(const Json& value, std::string_view label);
// True when `value` nests more than `limit` levels (a scalar has none; an array
// or object one more than its deepest element).
bool nests_past(const Json& value, std::size_t limit);

// The requester's means of sealing one request event. The conversation key is that
// of the requester's secret key and the service's public key
// (nip44::conversation_key); the nonce is fresh for this seal.
class Seal {
 public:
  Seal(domain::expanded::RelaySigner signer, std::span<const std::uint8_t, 32> conversation_key,
       std::span<const std::uint8_t, 32> nonce, std::uint64_t created_at);
  Seal(const Seal&) = delete;
  Seal& operator=(const Seal&) = delete;
  Seal(Seal&&) noexcept;
  Seal& operator=(Seal&&) noexcept;
  ~Seal();

  const domain::expanded::RelaySigner& signer() const { return signer_; }
  std::uint64_t created_at() const { return created_at_; }

  // The payload's compact text sealed under the key and nonce, signed as an event
  // of `kind` with `tags`.
  Result<Event> event(std::uint16_t kind, std::vector<Tag> tags, const Json& payload) const;

  // "Seal { pubkey: \"...\", created_at: N }": never the key or the nonce.
  std::string debug() const;
  friend std::ostream& operator<<(std::ostream& out, const Seal& seal);

 private:
  void wipe();

  domain::expanded::RelaySigner signer_;
  std::array<std::uint8_t, 32> conversation_key_{};
  std::array<std::uint8_t, 32> nonce_{};
  std::uint64_t created_at_ = 0;
};

// The kind 25910 event: ["p", service], then ["expiration", deadline] when set.
Result<Event> request_event(const Seal& seal, const RequestBody& body, std::string_view service);

// ---- answers ----

// The caller's record of one sent request.
struct DecisionJob {
  std::string request_digest;  // RequestBody::digest
  std::string attempt_id;      // the id of the sent kind 25910 event
  std::string service;         // the service's public key, the only signer of answers
  std::string customer;        // the requester's public key
  std::string request;
  std::uint32_t attempt = 0;
};

enum class Outcome : std::uint8_t { Answered, Refused, Unattempted, Unavailable, Unknown };
std::string_view to_string(Outcome outcome);
enum class StatusKind : std::uint8_t { Queued, Processing, Error };
std::string_view to_string(StatusKind status);

struct Refusal {
  std::optional<std::uint64_t> retry_after_ms;
  std::string code;                    // at most 64 bytes
  std::optional<std::string> message;  // at most 1,024 bytes
  bool operator==(const Refusal&) const = default;

  // `context` names the holder in messages ("a result error", "a status error").
  static Result<Refusal> parse(const Json& value, std::string_view context);
};

struct ResultPayload {
  std::string request;
  std::uint32_t attempt = 0;
  Outcome outcome = Outcome::Unknown;
  platform::json::Box receipt;
  std::optional<platform::json::Box> response;  // answered
  std::optional<Refusal> refusal;               // every other outcome
  bool operator==(const ResultPayload&) const = default;
};

struct StatusPayload {
  std::string request;
  std::uint32_t attempt = 0;
  StatusKind status = StatusKind::Queued;
  std::optional<Refusal> refusal;  // exactly when the status is error
  bool operator==(const StatusPayload&) const = default;
};

struct Answer {
  enum class Kind : std::uint8_t { Result, Status };
  std::variant<ResultPayload, StatusPayload> value;
  Kind kind() const { return static_cast<Kind>(value.index()); }
  const ResultPayload* result() const { return std::get_if<ResultPayload>(&value); }
  const StatusPayload* status() const { return std::get_if<StatusPayload>(&value); }
  bool operator==(const Answer&) const = default;
};

Result<Answer> bind_answer(const Event& event, const DecisionJob& job, std::span<const std::uint8_t, 32> own_secret);
// The answer payload as a JSON object (plaintext at most 262,144 bytes).
Result<Json> decrypt_payload(const Event& event, std::span<const std::uint8_t, 32> own_secret);

Result<void> check_schema(const Json& payload);
Result<void> check_correlation(const Json& payload, std::string_view request, std::uint32_t attempt);
struct Correlation {
  std::string request;
  std::uint32_t attempt = 0;
};
Result<Correlation> correlation_fields(const Json& payload);
Result<ResultPayload> parse_result(const Json& payload);
Result<StatusPayload> parse_status(const Json& payload);
Result<void> check_receipt(const Json& receipt);
Result<void> bind_receipt(const Json& receipt, std::string_view attempt_id, std::string_view request_digest);

// The HTTP status of a refusal code, or none for a code outside the table.
std::optional<int> named_http_status(std::string_view code);
// That status, else 502.
int http_status(std::string_view code);

}  // namespace nostr::decision
