#pragma once
// NIP-89 application handlers: the value tests of handler addresses, identifiers
// and relay hints, and the client tag by which any event names the application
// that published it. The kind dispatcher reads the client tag on every event.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions;
// any thread may call them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"

namespace nostr::domain::handler {

// The one client tag: ["client", name, "31990:pubkey:identifier", relay?].
struct ClientAttribution {
  std::string name;                           // 1 to 256 bytes
  replacement::ReplacementAddress address;    // kind 31990
  std::optional<std::string> relay;           // none for an absent or empty item 3

  bool operator==(const ClientAttribution&) const = default;
};

// None without a client tag; "an event has one client tag" with two or more.
std::expected<std::optional<ClientAttribution>, error::DomainError> open_client_tag(const event::Event& event);

// 1 to 256 bytes and no white space, else "a handler identifier contains 1 to 256
// characters and no whitespace" (the bound counts bytes).
std::expected<void, error::DomainError> check_identifier(std::string_view text);
// "ws://" or "wss://", 5 to 2,048 bytes, no white space.
bool is_relay(std::string_view text);
// None for an empty text; the text when it passes `is_relay`; else "a handler
// relay hint must be ws:// or wss://".
std::expected<std::optional<std::string_view>, error::DomainError> optional_relay(std::string_view text);
// A replacement address of kind 31990 with a non-empty identifier that passes
// `check_identifier` (whose refusal passes through); else "a handler address is
// 31990:pubkey:identifier".
std::expected<replacement::ReplacementAddress, error::DomainError> handler_address(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::handler
