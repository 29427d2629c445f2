#pragma once
// Geocaching on Nostr: cache listings (kind 37516), curated lists of caches (kind
// 37517), found logs (kind 7516), which may embed the owner's verification, and
// verifications (kind 7517), in which a cache owner states that a finder (named by
// a canonical npub in the content) found a cache. An embedded verification is read
// with the verification reader; its signature is not checked here.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; the hex, address,
// NIP-19 and JSON readers' own errors never surface, except that a found log passes
// on its embedded verification's refusal. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"

namespace nostr::domain::geocache {

enum class CacheSize : std::uint8_t { Micro, Small, Regular, Large, Other };
std::string_view to_string(CacheSize size);  // "micro", "small", "regular", "large", "other"

struct Geocache {
  std::string pubkey;
  std::string identifier;  // 1 to 256 bytes, no white space
  std::string name;
  std::string description;                   // the content
  std::vector<std::string> geohashes;        // at least one, 3 to 9 characters each
  std::uint8_t difficulty = 1, terrain = 1;  // 1 to 5
  CacheSize size = CacheSize::Regular;
  std::string cache_type;  // the first t value but "archived"; "traditional" without one
  bool archived = false, first_to_find = false, art = false;
  std::vector<std::string> modifiers;  // the other n values
  std::optional<std::string> verification_key, winner, mission;
  std::vector<std::string> images, relays;
  std::optional<std::string> hint;
  bool operator==(const Geocache&) const = default;
};

struct CurationList {
  std::string identifier, title, content;
  std::optional<std::string> description;
  std::vector<std::string> geohashes;  // 3 to 6 characters each; may be empty
  std::vector<std::string> images;
  std::vector<replacement::ReplacementAddress> caches;  // kind 37515 or 37516; at least one
  std::optional<std::string> theme, map;
  bool operator==(const CurationList&) const = default;
};

struct FoundLog {
  std::string id, pubkey;
  replacement::ReplacementAddress geocache;  // kind 37516
  std::optional<event::Event> verification;  // the embedded kind 7517 event
  std::uint64_t created_at = 0;
  bool operator==(const FoundLog&) const = default;
};

struct Verification {
  std::string finder;  // 64 lower-case hex characters, from the content's npub
  std::string cache;   // the a value after its first colon
  bool operator==(const Verification&) const = default;
};

std::expected<Geocache, error::DomainError> open_geocache(const event::Event& event);
std::expected<CurationList, error::DomainError> open_curation(const event::Event& event);
std::expected<FoundLog, error::DomainError> open_found_log(const event::Event& event);
std::expected<Verification, error::DomainError> open_verification(const event::Event& event);

// "http://" or "https://", a non-empty authority, at most 2,048 bytes, no white space.
bool valid_http_url(std::string_view text);
// "ws://" or "wss://", at most 2,048 bytes, no white space ("ws://" alone passes).
bool relay_url(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::geocache
