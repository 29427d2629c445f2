#pragma once
// NIP-89 application handlers: the handler announcement (kind 31990), in which an
// application names the kinds it opens and the links through which it opens them;
// the recommendation (kind 31989), in which a user names applications for one
// kind; the value tests of handler addresses, identifiers and relay hints; and the
// client tag by which any event names the application that published it, which
// the kind dispatcher reads on every event.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions;
// any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"
#include "platform/json_box.h"

namespace nostr::domain::handler {

// The one client tag: ["client", name, "31990:pubkey:identifier", relay?].
struct ClientAttribution {
  std::string name;                         // 1 to 256 bytes
  replacement::ReplacementAddress address;  // kind 31990
  std::optional<std::string> relay;         // none for an absent or empty item 3

  bool operator==(const ClientAttribution&) const = default;
};

// One platform tag of a handler: [platform, URL template with "bech32", entity?].
struct HandlerLink {
  std::string platform;               // the tag's name
  std::string url;                    // holds the word "bech32"
  std::optional<std::string> entity;  // the NIP-19 entity type the template takes
  bool operator==(const HandlerLink&) const = default;
};

struct ManifestRef {
  replacement::ReplacementAddress address;  // an addressable event, non-empty identifier
  std::optional<std::string> relay;
  bool operator==(const ManifestRef&) const = default;
};

struct AppHandler {
  std::string identifier;            // the d value
  std::vector<std::uint16_t> kinds;  // the k tags; repeats stay
  std::vector<HandlerLink> links;
  std::optional<ManifestRef> latest, next;
  std::optional<platform::json::Box> metadata;  // a non-empty content: a JSON object, members in order
  bool operator==(const AppHandler&) const = default;
};

struct RecommendedHandler {
  replacement::ReplacementAddress address;  // kind 31990
  std::optional<std::string> relay;
  std::optional<std::string> platform;
  bool operator==(const RecommendedHandler&) const = default;
};

struct HandlerRecommendation {
  std::uint16_t kind = 0;  // the d value
  std::vector<RecommendedHandler> handlers;
  bool operator==(const HandlerRecommendation&) const = default;
};

std::expected<AppHandler, error::DomainError> open_handler(const event::Event& event);
std::expected<HandlerRecommendation, error::DomainError> open_recommendation(const event::Event& event);

// The value of the one d tag (a non-empty value); else InvalidEvent(`message`).
std::expected<std::string_view, error::DomainError> one_tag(std::span<const event::Tag> tags, std::string_view message);
// A canonical decimal from 0 to 65,535; else "a handler kind is an event kind".
std::expected<std::uint16_t, error::DomainError> kind_token(std::string_view text);
// 2 to 16 bytes: a lower-case ASCII letter, then lower-case letters and digits.
bool is_platform(std::string_view text);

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
