#pragma once
// Event pointers of the evaluation records: small JSON objects {"id", "pubkey",
// "kind"} that name another event by its id, its author and its kind.
//
// `event_pointer` reads such an object and tests it against the kind its place
// requires; refusals name the place ("supersedes", "acceptance.subject").
// `pointer_from` takes the event reference that an artifact or definition reference
// carries. The pointer readers of the experience records (`nostr::xp::pointer`)
// give a `nostr::kb::Pointer` instead, without the kind.
//
// `parse_admission` reads an evaluation admission document: an issuer's decision to
// admit, reject or hold a subject inconclusive, resting on the digests of the
// reports it read and of the results that validate them.
//
// Pure functions; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/contracts/body.h"
#include "nostr/contracts/error.h"

namespace nostr::eval_ext {

using contracts::error::ContractError;
using contracts::json::Value;
template <class T>
using Result = std::expected<T, ContractError>;

// One event: both texts are 64 lower-case hex digits.
struct EventPointer {
  std::string id;
  std::string pubkey;
  std::uint16_t kind = 0;
  bool operator==(const EventPointer&) const = default;
};

// {"id", "pubkey", "kind"}, in that order.
Value to_json(const EventPointer& pointer);

// Steps, the first failure deciding: not an object (malformed `name`); a key
// other than id, pubkey, kind (unsupported_feature naming it); id, then pubkey,
// not a string (malformed "id" / "pubkey"); kind not an integer from 0 to 65,535
// (malformed "{name}.kind"); id, then pubkey, not 64 lower-case hex digits
// (malformed `name`); another kind than `kind` (identity_mismatch "{name}.kind").
Result<EventPointer> event_pointer(const Value& value, std::uint16_t kind, std::string_view name);

// The id, author and kind of a reference's event; its coordinate is dropped.
EventPointer pointer_from(const contracts::body::EventRef& ref);

// What an admitted subject may do, and how hard its effect is to undo.
struct Stakes {
  std::string severity;       // "low", "moderate", "severe"
  std::string authority;      // "none", "read", "act", "write", "spend"
  std::string reversibility;  // "reversible", "costly", "irreversible"
  bool operator==(const Stakes&) const = default;
};

// An evaluation admission document, with its artifact references reduced to their
// digests; its `policy` and `scope` are checked and dropped.
struct Admission {
  contracts::body::DefinitionRef subject;
  std::vector<std::string> reports;     // digests, in order
  std::vector<std::string> validation;  // digests, in order
  std::string decision;                 // "admit", "reject" or "inconclusive"
  std::string issuer;                   // 64 lower-case hex digits
  std::optional<std::string> marginal;
  std::optional<std::string> regression;
  std::optional<std::string> reliability;
  std::optional<std::pair<std::string, std::string>> authority;  // before, after
  std::optional<Stakes> stakes;
  std::uint64_t expires_at = 0;
  bool operator==(const Admission&) const = default;
};

// Reads the document's bytes strictly (1 MiB ceiling), then, the first failure
// deciding: an object ("admission"); only the sixteen keys of the document (the
// first other key, unsupported_feature); "v" (unsupported_version); an empty
// "requires"; subject, reports, validation (absent or null: none), marginal,
// regression, reliability, authority, stakes, policy, scope, decision (an admit
// citing nothing under validation is not_admitted), issuer and expires_at.
Result<Admission> parse_admission(std::string_view bytes);
// The digests of the artifact references in the array under `key` (malformed
// `key` when absent or no array).
Result<std::vector<std::string>> artifact_digests(const Value& object, std::string_view key);
// None when `key` is absent or null, else the digest of the reference under it.
Result<std::optional<std::string>> optional_digest(const Value& object, std::string_view key);

}  // namespace nostr::eval_ext
