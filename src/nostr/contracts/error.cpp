/*
 * Turns refusal codes into their two fixed spellings through one table indexed by the code's
 * number, and builds an error's display text from the snake_case one.
 */
#include "nostr/contracts/error.h"

#include <array>

namespace nostr::contracts::error {
namespace {

struct Names {
  std::string_view display;
  std::string_view debug;
};

// Rows must follow RefusalCode's declaration order, since the lookups use the code as an index
// without a range check: Stale is 9, so names[9] must be "stale".
constexpr std::array<Names, 14> names{{
    {"malformed", "Malformed"},
    {"unsupported_version", "UnsupportedVersion"},
    {"unsupported_feature", "UnsupportedFeature"},
    {"not_admitted", "NotAdmitted"},
    {"unavailable", "Unavailable"},
    {"content_unavailable", "ContentUnavailable"},
    {"identity_mismatch", "IdentityMismatch"},
    {"incompatible", "Incompatible"},
    {"revoked", "Revoked"},
    {"stale", "Stale"},
    {"cannot_enforce", "CannotEnforce"},
    {"limit_exceeded", "LimitExceeded"},
    {"idempotency_conflict", "IdempotencyConflict"},
    {"conflict", "Conflict"},
}};

}  // namespace

std::string_view to_string(RefusalCode code) { return names[static_cast<std::size_t>(code)].display; }
std::string_view debug_text(RefusalCode code) { return names[static_cast<std::size_t>(code)].debug; }

std::string ContractError::display() const {
  std::string out(to_string(code));
  out += ": ";
  out += message;
  return out;
}

}  // namespace nostr::contracts::error
