#pragma once
// The pointers and small documents that the program's own contracts share, read
// from JSON values that the strict reader (nostr/contracts/json.h) produced:
//
//  - references: `ArtifactRef` (content pinned by digest, size and media type),
//    `EventRef` (a Nostr event by kind, id and author) and `DefinitionRef` (a
//    qualified definition name bound to its artifact), with `check_artifact_bytes`
//    proving that bytes are the artifact a reference names;
//  - bounds and effects of capability contracts (`BoundAssignment`, `Effects`);
//  - the body of a private artifact envelope and the rule of versioned, extensible
//    contract objects (`extensible`).
//
// Every reader has one shape: the value must be an object ("{name} object"), every
// member key must be one the reader knows (unsupported_feature "{name}.{key}", tested
// before any member is read), then the members are read in a fixed order and the
// first failure decides; a bad member is named "{name}.{member}". Nothing is
// returned partly read. The member checks below are the one family of checks that
// these readers and the package readers (nostr/ext.h) use; each reports malformed
// with exactly the name it is given.
//
// Records own their texts; copies are deep. All functions are pure and keep no
// state: any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nostr/contracts/error.h"
#include "nostr/contracts/json.h"

namespace nostr::contracts::body {

using error::ContractError;
using error::RefusalCode;
using json::Value;
template <class T>
using Result = std::expected<T, ContractError>;
// A list of member keys a reader knows.
using Keys = std::initializer_list<std::string_view>;

inline constexpr std::uint64_t max_safe_integer = 9'007'199'254'740'991ULL;  // 2^53 - 1

// ---- records ----

// A Nostr event named by kind, id and author; `coordinate` is its address
// "kind:pubkey:d" when it has one.
struct EventRef {
  std::uint16_t kind = 0;
  std::string id;
  std::string pubkey;
  std::optional<std::string> coordinate;
  bool operator==(const EventRef&) const = default;
};

// One place to fetch an artifact from: a Nostr event or a URL (never examined).
struct SourceHint {
  enum class Kind : std::uint8_t { Event, Url };
  std::variant<EventRef, std::string> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  const EventRef* event() const { return std::get_if<EventRef>(&value); }
  const std::string* url() const { return std::get_if<std::string>(&value); }
  bool operator==(const SourceHint&) const = default;
};

struct ArtifactRef {
  std::string digest;  // "sha256:" and 64 lower-case hex digits
  std::uint64_t size = 0;
  std::string media_type;
  std::optional<std::string> schema;
  std::optional<EventRef> event;
  std::vector<SourceHint> sources;
  bool operator==(const ArtifactRef&) const = default;
};

struct DefinitionRef {
  std::string id;  // a qualified name: author ":" namespace "/" name
  ArtifactRef artifact;
  std::optional<EventRef> event;
  bool operator==(const DefinitionRef&) const = default;
};

// The JSON forms the readers accept (members in declaration order; absent
// optional members and an empty source list are left out).
Value to_json(const EventRef& ref);
Value to_json(const ArtifactRef& ref);
Value to_json(const DefinitionRef& ref);

// ---- member checks ----

ContractError malformed(std::string_view text);
ContractError unsupported(std::string_view text);
ContractError mismatch(std::string_view text);

// The member `key`, borrowed; absent: malformed "{owner}.{key}".
Result<const Value*> require(const Value& object, std::string_view key, std::string_view owner);
// The value as an object; anything else: malformed "{name} object".
Result<const Value*> object_named(const Value& value, std::string_view name);
// Every member key, in document order, is in `allowed`; the first that is not:
// unsupported_feature "{owner}.{key}".
Result<void> known_keys(const Value& object, std::span<const std::string_view> allowed, std::string_view owner);
Result<void> known_keys(const Value& object, Keys allowed, std::string_view owner);

// The integer when `value` is a JSON integer from 0 to 2^53 - 1 (what the strict
// reader stores unsigned; a float such as 1.0 is none).
std::optional<std::uint64_t> unsigned_integer(const Value& value);
// Exactly 64 characters of "0123456789abcdef".
bool is_hex64(std::string_view text);
// 1 to 64 bytes; first a lower-case ASCII letter or digit; then those, "_" or "-".
bool is_slug(std::string_view text);
// 64 hex digits, ":", a slug, "/", a slug.
bool is_qualified(std::string_view text);
// A "/" that is neither the first nor the last character at its first place;
// only a-z, 0-9, "-", ".", "/" and "+".
bool is_media_type(std::string_view text);

// Each gives malformed `name` when the value breaks its rule.
Result<std::string_view> string(const Value& value, std::string_view name);
Result<std::string> nonempty(const Value& value, std::string_view name);  // 1 to 256 bytes
Result<std::uint64_t> nonnegative(const Value& value, std::string_view name);
Result<std::string> slug(const Value& value, std::string_view name);
Result<std::string> pubkey(std::string_view text, std::string_view name);
Result<std::string> random_id_str(std::string_view text, std::string_view name);
Result<std::string> digest_field(const Value& value, std::string_view name);
Result<std::string> media_type(const Value& value);  // always "media_type"
Result<std::string> qualified(const Value& value, std::string_view name);

// ---- readers ----

Result<ArtifactRef> parse_artifact(const Value& value);
// `name` is the dotted path of the member holding the reference
// ("artifact.event", "definition.event") and begins every message.
Result<EventRef> parse_event_ref(const Value& value, std::string_view name);
Result<DefinitionRef> parse_definition(const Value& value);
// The member "sources" of an artifact object (absent: none).
Result<std::vector<SourceHint>> sources(const Value& artifact);
// The member "event" of `object`, when present, read under "{name}.event".
Result<std::optional<EventRef>> optional_event(const Value& object, std::string_view name);
// The member "schema" of an artifact object, when present.
Result<std::optional<std::string>> optional_string(const Value& artifact);

// The size first (identity_mismatch "artifact size"), then the digest
// (identity_mismatch "artifact digest").
Result<void> check_artifact_bytes(const ArtifactRef& artifact, std::string_view bytes);

// ---- bounds and effects ----

// In declaration order; only SpendMicrounits is monetary.
enum class Resource : std::uint8_t {
  WallMs,
  MemoryBytes,
  InputBytes,
  OutputBytes,
  ReadBytes,
  StorageBytes,
  Calls,
  Attempts,
  Concurrency,
  Depth,
  Fuel,
  SpendMicrounits,
};
std::string_view to_string(Resource resource);  // "wall_ms", ...
std::optional<Resource> parse_resource(std::string_view text);

enum class Assurance : std::uint8_t { Host, TrustedExecutor };
std::string_view to_string(Assurance assurance);  // "host", "trusted_executor"
std::optional<Assurance> parse_assurance(std::string_view text);

struct BoundAssignment {
  Resource bound = Resource::WallMs;
  std::uint64_t ceiling = 0;
  std::optional<std::uint64_t> minimum;
  Assurance assurance = Assurance::Host;
  std::string mechanism;
  std::optional<std::string> currency;
  bool operator==(const BoundAssignment&) const = default;
};

struct Effects {
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  std::vector<std::string> network;
  bool process = false;
  bool delegates = false;
  bool spend = false;
  bool operator==(const Effects&) const = default;
};

Result<BoundAssignment> parse_bound(const Value& value);
Result<Effects> parse_effects(const Value& value);
// An array of slugs (order and repeats kept), else malformed `name`.
Result<std::vector<std::string>> scopes(const Value& value, std::string_view name);
Result<bool> boolean(const Value& value, std::string_view name);
// 1 to 16 of A-Z, 0-9 and "_"; else malformed "currency".
Result<std::string> currency_code(const Value& value);

// ---- private artifact envelopes: the body ----

inline constexpr std::string_view envelope_version = "velquarine.artifact-envelope.v1";

// A versioned, extensible contract object: "v" (exactly `version`), "requires" (an
// empty array of distinct slugs in this version) and an optional "meta" object are
// always allowed besides `extra`. Gives the object itself.
Result<const Value*> extensible(const Value& value, std::string_view version, Keys extra, std::string_view name);

struct EnvelopeBody {
  ArtifactRef artifact;
  std::uint64_t issued_at = 0;
  std::uint64_t retain_until = 0;
  bool operator==(const EnvelopeBody&) const = default;
};

// The envelope's routing tags: the recipient ("p") and the mailbox ("h").
struct EnvelopeRoute {
  std::string recipient;
  std::string mailbox;
  bool operator==(const EnvelopeRoute&) const = default;
};

// Reads the body's text (strict, 1 MiB ceiling) and checks an inline artifact
// against its reference.
Result<EnvelopeBody> parse_envelope_body(std::string_view bytes);
// The same on a value already read; the inline object's canonical bytes, when it
// has one, go to `inline_bytes`.
Result<EnvelopeBody> read_envelope_body(const Value& value, std::optional<std::string>* inline_bytes = nullptr);

}  // namespace nostr::contracts::body
