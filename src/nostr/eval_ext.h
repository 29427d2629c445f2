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
// Pure functions; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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

}  // namespace nostr::eval_ext
