#pragma once
// Provider capacity: the system's memory that a model provider turned work away for
// a usage quota or a rate limit, and until when to leave it alone.
//
// A `Refusal` is made from its parts or read from a provider's own failure report
// (`codex`, `cloud`, `vertex`, `opencode`, a child's `carried` line); its `until`
// always lies after its observation and at most 31 days later. The capacity book
// (`Book`, the file "capacity.json" in a folder the caller names) keeps at most one
// refusal per provider, tagged with the fingerprint of the login that was refused,
// and answers which providers have capacity now. Every load reads the file afresh
// under a shared lock (never a half-written book); every `record` is one locked
// read-merge-rewrite of the whole file in place. A book that does not read counts
// as empty; a writer that meets one keeps a copy of it beside the book and notes
// that on standard error before it starts a new one. `probe` says whether a
// provider's program and login can be used on this computer.
//
// Nothing here reads a clock: callers pass the current time (whole Unix seconds).
// The functions hold no state of their own (the login fingerprints keep their
// caches, see account.h); any thread may call them. A `Book` is a value.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pellumbrix_loop/error.h"
#include "platform/fd.h"

namespace pellumbrix_loop::usage {
class Book;
}  // namespace pellumbrix_loop::usage

namespace pellumbrix_loop::capacity {

using Json = nlohmann::ordered_json;

// The most a refusal keeps a provider blocked: 31 days.
inline constexpr std::uint64_t kMaxBlock = 2'678'400;

// The providers whose refusals and usage the books record, in their order.
class Provider {
 public:
  enum Value : std::uint8_t { codex, claude, vertex, devin, opencode, grok };

  constexpr Provider() = default;
  constexpr Provider(Value value) : value_(value) {}  // NOLINT: a provider is its value

  constexpr Value value() const { return value_; }
  // "codex", "claude", "vertex", "devin", "opencode" or "grok".
  std::string_view name() const;

  // The provider whose name equals `name` exactly, or none.
  static std::optional<Provider> from_config(std::string_view name);
  static constexpr std::array<Value, 6> all() { return {codex, claude, vertex, devin, opencode, grok}; }

  friend constexpr auto operator<=>(Provider, Provider) = default;

 private:
  Value value_ = codex;
};

// Reads a provider's JSON string (one of the six names).
std::expected<Provider, std::string> provider_from_json(const Json& value);

enum class Kind { usage_limit, rate_limit };
// "usage_limit" or "rate_limit".
std::string_view to_string(Kind kind);

struct Refusal {
  Provider provider;
  Kind kind = Kind::rate_limit;
  std::uint64_t observed_at = 0;
  std::optional<std::uint64_t> resets_at;
  std::uint64_t until = 0;
  std::optional<std::string> plan;
  std::optional<std::uint64_t> window_minutes;
  std::optional<std::string> account;

  Refusal() = default;
  // A refusal with `until` by the until rule: the reset when it lies after the
  // observation, else 300 s (vertex) or 1,800 s (others) after it; at most 31 days.
  Refusal(Provider provider, Kind kind, std::uint64_t observed_at, std::optional<std::uint64_t> resets_at);

  // A Codex usage-limit refusal from an HTTP status and body, or none.
  static std::optional<Refusal> codex(std::uint16_t status, std::string_view body, std::uint64_t now);
  // A refusal of the cloud lane's code ("busy", "rate_limited", "quota_exhausted")
  // with an optional retry delay in milliseconds, or none for another code.
  static std::optional<Refusal> cloud(std::string_view code, std::optional<std::uint64_t> retry_ms, std::uint64_t now);
  // The first line "refusal: {json}" of a child's output that reads as a refusal.
  static std::optional<Refusal> carried(std::string_view output);
  // A refusal from a failed response of the Vertex AI chat endpoint.
  static std::optional<Refusal> vertex(std::uint16_t status, std::optional<std::uint64_t> retry_after,
                                       std::string_view body, std::uint64_t now);
  // A refusal from the error value that OpenCode records for a failed turn.
  static std::optional<Refusal> opencode(const Json& error, std::uint64_t now);

  // This refusal with its reset taken from a fresh usage reading when it had none.
  Refusal with_probed_reset(const usage::Book& usage) const;

  bool operator==(const Refusal&) const = default;
};

// The refusal's JSON object: keys in field order, empty optional fields left out.
Json to_json(const Refusal& refusal);
// Reads a refusal: the four required keys, optional ones missing or null, no other
// key and no key twice. The error is the record reader's message.
std::expected<Refusal, std::string> refusal_from_json(const Json& value);

// usage_limit when the lower-cased message holds "usage limit", "session limit",
// "weekly limit" or "hit your limit"; rate_limit otherwise.
Kind kind_of_message(std::string_view message);

// ---- Vertex AI error bodies ----

enum class Code { ResourceExhausted, Other };
enum class DetailType { QuotaFailure, RetryInfo, Other };

struct VertexDetail {
  DetailType type = DetailType::Other;
  std::optional<std::string> retry_delay;
  std::size_t violations = 0;  // only their number is used
};

struct VertexError {
  Code status = Code::Other;
  std::vector<VertexDetail> details;

  // The first envelope's error of a body that is one envelope or an array of them.
  static std::optional<VertexError> parse(std::string_view body);
};

// A Google duration text ("30s", "1.5s") in whole seconds, rounded up.
std::optional<std::uint64_t> retry_delay_seconds(std::string_view text);

// ---- the capacity book ----

// The identity of the login currently used for a provider, or none.
using LoginLookup = std::function<std::optional<std::string>(Provider)>;

inline constexpr std::string_view kBookSchema = "velquarine.quorb.provider-capacity.v1";

class Book {
 public:
  std::string schema = std::string(kBookSchema);
  std::vector<Refusal> refusals;

  // The folder's book for the current logins (the standard lookup).
  static Book load(const std::filesystem::path& folder);
  // The folder's book, keeping only the refusals of the current logins and leaving
  // out usage limits that a newer usage reading has lifted. Never fails or writes.
  static Book load_with(const std::filesystem::path& folder, const LoginLookup& lookup);
  // Reads a book document; none when it breaks any rule or its schema differs.
  static std::optional<Book> parse(std::string_view bytes);

  bool has_capacity(Provider provider, std::uint64_t now) const;
  // The first refusal of the provider with now < until.
  const Refusal* blocking(Provider provider, std::uint64_t now) const;
  // The earliest time one of the providers is free again when all are blocked.
  std::optional<std::uint64_t> earliest_reset(std::span<const Provider> providers, std::uint64_t now) const;

  // The change a record makes, with now = the refusal's observation: drops every
  // refusal of its provider and every refusal whose until has come, appends it,
  // and orders the refusals by provider.
  void merge(Refusal refusal);
  // Drops the usage limits that the usage book shows lifted.
  void lifted_by(const usage::Book& usage);

  // The file's text: pretty JSON, no line feed at the end.
  std::string text() const;

  bool operator==(const Book&) const = default;
};

// Records the refusal in the folder's book and gives the book as written; the
// errors are `open_private`'s and `book_file::rewrite_locked`'s (`Io`).
Result<Book> record(const std::filesystem::path& folder, const Refusal& refusal);
Result<Book> record_with(const std::filesystem::path& folder, Refusal refusal, const LoginLookup& lookup);

// "2023-11-14 22:13 UTC".
std::string utc(std::uint64_t time);

// Opens a book file of `folder` for reading and writing: the folder and its missing
// parents are made with mode 0700, the file with mode 0600 when missing; never
// truncated, never through a symbolic link. Errors (`Io`): "cannot create {}" (the
// folder), "cannot open {}" (the path).
Result<platform::Fd> open_private(const std::filesystem::path& folder, const std::filesystem::path& path);

// Keeps a copy of a book document that does not read beside its file (the file's
// name, ".damaged-" and the time) and notes it in one line on standard error. The
// copy's path, or none when it could not be written.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view bytes,
                                               std::uint64_t now);

// ---- the connection probe ----

struct Connected {
  bool operator==(const Connected&) const = default;
};
struct Missing {
  std::string remedy;  // one sentence: why, and what to do
  bool operator==(const Missing&) const = default;
};
using Connection = std::variant<Connected, Missing>;

// Whether the provider's program and login can be used on this computer.
Connection probe(Provider provider);
// Whether the Codex login is an API key rather than a ChatGPT sign-in.
bool codex_api_key_only();

namespace claude_signed_in {
// What the probe reads of Claude Code's ".claude.json".
struct State {
  bool signed_in = false;  // "oauthAccount" present and not null
};
// Reads the state file's text: one object, anything but white space after it
// refused, "oauthAccount" given twice refused.
std::optional<State> parse(std::string_view text);
}  // namespace claude_signed_in

}  // namespace pellumbrix_loop::capacity
