#pragma once
// ContractError is the refusal of every contract reader of the program: a refusal
// code and a message. It is a plain value with no cause chain; its display form is
// the code's snake_case text, ": ", then the message ("limit_exceeded: json nesting
// exceeds 64"). Immutable once made; any thread may read it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace nostr::contracts::error {

// In declaration order; the order is also their numbering from 0.
enum class RefusalCode : std::uint8_t {
  Malformed,
  UnsupportedVersion,
  UnsupportedFeature,
  NotAdmitted,
  Unavailable,
  ContentUnavailable,
  IdentityMismatch,
  Incompatible,
  Revoked,
  Stale,
  CannotEnforce,
  LimitExceeded,
  IdempotencyConflict,
  Conflict,
};

// "malformed", "unsupported_version", ...
std::string_view to_string(RefusalCode code);
// The case name: "Malformed", "UnsupportedVersion", ...
std::string_view debug_text(RefusalCode code);

struct ContractError {
  RefusalCode code;
  std::string message;

  ContractError(RefusalCode code, std::string_view message) : code(code), message(message) {}

  // "{code}: {message}"
  std::string display() const;
  bool operator==(const ContractError&) const = default;
};

// std::unexpected of a ContractError, for `return refuse(code, message);`.
inline std::unexpected<ContractError> refuse(RefusalCode code, std::string_view message) {
  return std::unexpected(ContractError(code, message));
}

// std::unexpected of a refusal that a called reader gave, passed on unchanged.
inline std::unexpected<ContractError> carry(ContractError error) { return std::unexpected(std::move(error)); }

}  // namespace nostr::contracts::error
