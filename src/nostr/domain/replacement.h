#pragma once
// ReplacementAddress names the slot a replaceable or addressable Nostr event fills,
// independent of any one version of it: the kind, the author's key and, for
// addressable kinds (30000-39999), the d identifier. Its text form is
// "kind:pubkey:d". Addresses compare field by field (kind numerically, the texts
// byte-wise), so they can key ordered sets.
//
// A plain value; any thread may use it.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::replacement {

// Kinds 0, 3 and 10000-19999.
bool is_replaceable(std::uint16_t kind);
// Kinds 30000-39999.
bool is_addressable(std::uint16_t kind);

struct ReplacementAddress {
  std::uint16_t kind = 0;
  std::string pubkey;
  std::string d;

  // "kind:pubkey:d", split at the first two colons (d keeps any further ones). Every
  // refusal is InvalidReplacementAddress carrying the whole input.
  static std::expected<ReplacementAddress, error::DomainError> from_str(std::string_view text);
  // The slot `event` fills, or nothing when its kind is neither replaceable nor
  // addressable. The event's pubkey is copied as it is, unchecked.
  static std::optional<ReplacementAddress> from_event(const event::Event& event);

  bool operator==(const ReplacementAddress&) const = default;
  std::strong_ordering operator<=>(const ReplacementAddress&) const = default;
};

}  // namespace nostr::domain::replacement
