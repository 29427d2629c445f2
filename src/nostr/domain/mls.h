#pragma once
// MLS group messaging over Nostr: a user's published KeyPackage (kind 443), a
// message sent to a group (kind 445) and the relays where a user's KeyPackages
// can be found (kind 10051). Only the outer form is checked: no MLS structure is
// decoded, no key is used, nothing is decrypted. Malformed relay URLs are left out
// of the lists, never refused.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions;
// any thread may call them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::mls {

struct KeyPackage {
  std::string ciphersuite;              // "0x" and 1 to 8 hex digits, as found
  std::vector<std::string> extensions;  // the same form, trimmed
  std::vector<std::string> relays;      // ws(s) URLs; may be empty
  std::optional<std::string> client;    // the first client tag's value
  bool operator==(const KeyPackage&) const = default;
};

std::expected<KeyPackage, error::DomainError> open_key_package(const event::Event& event);
std::expected<void, error::DomainError> open_group_message(const event::Event& event);
// Kind 10051: the relays of its relay tags, never empty.
std::expected<std::vector<std::string>, error::DomainError> open_key_package_relays(const event::Event& event);

// The ws(s) relays of one comma-separated tag value: pieces trimmed of white space,
// kept when they start with "ws://" or "wss://", have at most 2,048 bytes and no
// white space; every other piece dropped.
std::vector<std::string> relay_list(std::string_view value);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::mls
