#pragma once
// NIP-99 classified listings: kind 30402 (a listing) and kind 30403 (a draft or
// inactive listing), read from their tags; the content is the description, taken
// without any check. The e and a references are checked but not kept.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; the hex and
// address readers' own errors never surface. Pure functions; any thread may call
// them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::listing {

struct Price {
  std::string amount;                    // decimal as written: up to 24 integer digits, any fraction
  std::string currency;                  // three ASCII letters of either case, as written
  std::optional<std::string> frequency;  // 1 to 16 lower-case letters
  bool operator==(const Price&) const = default;
};

struct ListingImage {
  std::string url;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;  // width, height, each at least 1
  bool operator==(const ListingImage&) const = default;
};

enum class ListingStatus : std::uint8_t { Active, Sold };
std::string_view to_string(ListingStatus status);  // "active", "sold"

struct Listing {
  bool draft = false;  // kind 30403
  std::string identifier;
  std::string content;
  std::optional<std::string> title, summary;
  std::optional<std::uint64_t> published_at;
  std::optional<std::string> location;
  std::optional<Price> price;
  std::optional<ListingStatus> status;
  std::vector<std::string> topics;
  std::vector<ListingImage> images;
  std::optional<std::string> geohash;
  bool operator==(const Listing&) const = default;
};

std::expected<Listing, error::DomainError> open_listing(const event::Event& event);

// More than 6 bytes, "http://" or "https://", a non-empty authority, at most
// 2,048 bytes, no white space.
bool valid_http_url(std::string_view text);
// None for an empty text; a "ws://" or "wss://" hint of at most 2,048 bytes
// without white space; else "a listing relay hint must be ws:// or wss://".
std::expected<std::optional<std::string_view>, error::DomainError> optional_relay(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::listing
