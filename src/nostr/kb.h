#pragma once
// The knowledge events of the program's own Nostr contracts: entry versions (kind
// 3190), heads (30190), withdrawals (3191) and evidence reports (3189).
//
// Builders return an `Unsigned` template {kind, tags, content}; the publishing
// command signs it (RelaySigner::sign) at the current time. Parsers take a received
// event and give back what it carries, or the first refusal met, as a ContractError
// whose message names the member or tag at fault ("d tag", "entry author"). The
// knowledge parsers open every event the same way (`open`): kind, signature, the
// one "vq:kb:" type marker, lower-case t values, strict JSON content of at most
// 1 MiB, "v": 1, an empty "requires" and the "type"; each parser then refuses
// members outside its own list and reads the rest in a fixed order.
//
// The tag readers, field readers and error builders here are the one family of
// checks of the knowledge events (and of the experience events built later).
//
// Everything is pure: no input or output, clock or randomness. Any thread may call
// anything at the same time.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/contracts/body.h"
#include "nostr/contracts/error.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"

namespace nostr::kb {

using contracts::error::ContractError;
using contracts::json::Value;
using domain::event::Event;
using domain::event::Tag;
template <class T>
using Result = std::expected<T, ContractError>;

inline constexpr std::uint16_t entry_kind = 3190;
inline constexpr std::uint16_t head_kind = 30190;
inline constexpr std::uint16_t withdrawal_kind = 3191;
inline constexpr std::uint16_t evidence_kind = 3189;
inline constexpr std::size_t content_ceiling = 1'048'576;

// An event still to be signed: no author, time, id or signature.
struct Unsigned {
  std::uint16_t kind = 0;
  std::vector<Tag> tags;
  std::string content;
  bool operator==(const Unsigned&) const = default;
};

// ---- text rules ----
// Some character has the Unicode Uppercase property (A to Z, À, Σ, ...).
bool holds_uppercase(std::string_view text);
// Some character is Unicode white space.
bool holds_white_space(std::string_view text);

// ---- error builders ----
ContractError malformed(std::string_view text);    // malformed
ContractError mismatch(std::string_view text);     // identity_mismatch
ContractError unsupported(std::string_view text);  // unsupported_feature

// ---- tag operations ----
Tag tag(std::initializer_list<std::string_view> texts);
// The value of every "t" tag that has one, in tag order (empty values included).
std::vector<std::string_view> t_values(const Event& event);
// The value of the one tag named `name` that has a value; none or several:
// malformed "{name} tag".
Result<std::string_view> one_tag(const Event& event, std::string_view name);
// t values that begin with `area` and with none of `qualifiers`.
std::vector<std::string_view> marker_values(const Event& event, std::string_view area,
                                            std::span<const std::string_view> qualifiers);
// The rest of every t value that begins with `prefix`.
std::vector<std::string_view> stripped_values(const Event& event, std::string_view prefix);
// t values that do not begin with "vq:".
std::vector<std::string_view> topic_values(const Event& event);
// The type-marker rule of a family: exactly one marker value of `area` (qualifier
// values aside), equal to `area` + `type` + ":v1"; else identity_mismatch `message`.
Result<void> check_marker(const Event& event, std::string_view area, std::span<const std::string_view> qualifiers,
                          std::string_view type, std::string_view message);

// ---- field readers over a JSON object ----
// Each gives malformed `key` when the member is absent or of the wrong form.
Result<std::string> text(const Value& object, std::string_view key);
Result<std::uint64_t> number(const Value& object, std::string_view key);
Result<const Value*> require(const Value& object, std::string_view key);
// unsupported_feature naming the first member (document order) outside `allowed`.
Result<void> reject(const Value& object, std::span<const std::string_view> allowed);
Result<void> reject(const Value& object, std::initializer_list<std::string_view> allowed);
// "requires" is an empty array: absent or not an array gives malformed
// "requires", a non-empty one unsupported_feature "requires".
Result<void> requires_empty(const Value& object);

// The opening checks of every knowledge parser; gives the content object.
Result<Value> open(const Event& event, std::uint16_t kind, std::string_view type);
// The same checks for a family of own events whose type marker is `area` + type +
// ":v1" (t values that begin with a qualifier aside): the kind (identity_mismatch
// "kind"), the signature ("event signature"), the marker (identity_mismatch
// `marker_message`), lower-case t values (malformed "t tag"), strict JSON content of
// at most 1 MiB that is an object (malformed `type`), "v" 1 (unsupported_version
// "v"), an empty "requires" and the "type" (identity_mismatch "type").
Result<Value> open_family(const Event& event, std::uint16_t kind, std::string_view type, std::string_view area,
                          std::span<const std::string_view> qualifiers, std::string_view marker_message);

// ---- entries ----

// One published version of a knowledge entry. Its author is the pubkey of the
// event it came from.
struct EntryVersion {
  std::string id;
  std::uint64_t version = 0;
  std::string kind;  // "slip", "tool", "method", "edge-case" or "environment"
  std::string document;
  std::string digest;  // 64 lower-case hex digits of the document's SHA-256
  std::vector<std::string> topics;
  bool operator==(const EntryVersion&) const = default;
};

// 1 to 128 bytes of a-z, 0-9, "-" and ".", starting with a letter.
bool valid_entry_id(std::string_view id);
// malformed "id" or "version" (version 0).
Result<void> check_identity(std::string_view id, std::uint64_t version);
// The SHA-256 of the text as 64 lower-case hex digits, no prefix.
std::string hex_digest(std::string_view text);
Result<Unsigned> entry(std::string_view id, std::uint64_t version, std::string_view kind,
                       std::span<const std::string> topics, std::string_view document);
Result<EntryVersion> parse_entry(const Event& event);
// "{author}:kb/{id with every '.' as '_'}"; checks nothing.
std::string qualified_id(std::string_view author, std::string_view id);
// {"digest", "size", "media_type": "text/markdown", "schema": "velquarine.kb-entry.v1"}
Value document_artifact(std::string_view document);

// ---- heads and withdrawals ----

// One entry event, by its id and author.
struct Pointer {
  std::string id;
  std::string pubkey;
  bool operator==(const Pointer&) const = default;
};

struct Pointed {
  std::string id;  // the entry id
  std::uint64_t version = 0;
  Pointer pointer;
  bool operator==(const Pointed&) const = default;
};
using HeadReading = Pointed;

struct WithdrawalReading {
  std::string id;
  std::uint64_t version = 0;
  Pointer pointer;
  std::string reason;
  bool operator==(const WithdrawalReading&) const = default;
};

inline constexpr std::size_t max_reason_chars = 1000;

Result<Unsigned> head(const Event& entry_event);
Result<Unsigned> withdrawal(const Event& entry_event, std::string_view reason);
Result<HeadReading> parse_head(const Event& event);
Result<WithdrawalReading> parse_withdrawal(const Event& event);
// The pointer of a head or withdrawal, from its opened content.
Result<Pointed> pointed(const Event& event, const Value& content);
// The entry version of `entry_event` when it is the event `pointer` names and
// carries entry `id` at `version`; else identity_mismatch "entry pointer".
Result<EntryVersion> bind(const Pointer& pointer, std::string_view id, std::uint64_t version, const Event& entry_event);
// conflict "{id} version {version} has two documents" when both name one entry
// version with different documents.
std::optional<ContractError> equivocation(const EntryVersion& a, const EntryVersion& b);

// ---- evidence reports ----

inline constexpr std::string_view eval_marker = "vq:eval:v1";
inline constexpr std::string_view publication_version = "velquarine.eval-publication.v1";

struct Evidence {
  contracts::body::ArtifactRef report;
  std::string report_bytes;  // the embedded report, matching `report`
  contracts::body::DefinitionRef subject;
  std::vector<std::string> entries;  // e tag values, in tag order
  bool operator==(const Evidence&) const = default;
};

// `report` is the report's JSON text (at most 1 MiB); `entries` the entry event
// ids it covers (not empty).
Result<Unsigned> evidence(std::string_view report, std::span<const std::string> entries);
Result<Evidence> parse_evidence(const Event& event);

}  // namespace nostr::kb
