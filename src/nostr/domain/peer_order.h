#pragma once
// NIP-69 peer-to-peer orders (kind 38383): an offer to buy or sell bitcoin for a
// fiat currency, published by a trading platform, read from its tags. Amounts of
// fiat and premiums are decimals kept as written and compared as signed 128-bit
// numbers of 10^-8 units; the maker's rating is a JSON object read by the general
// JSON reader. The content (a comment) and the z tag are checked, not kept.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions;
// any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::peer_order {

enum class OrderType : std::uint8_t { Buy, Sell };
enum class OrderStatus : std::uint8_t { Pending, Canceled, InProgress, Success, Expired };
std::string_view to_string(OrderType type);      // "buy", "sell"
std::string_view to_string(OrderStatus status);  // "pending", ..., "in-progress", ...

struct MakerRating {
  std::uint64_t total_reviews = 0;
  // Decimal texts of non-negative numbers with at most 8 fractional digits.
  std::string total_rating, last_rating, max_rate, min_rate;
  bool operator==(const MakerRating&) const = default;
};

struct PeerOrder {
  std::string identifier;  // 1 to 128 bytes, no control character or white space
  OrderType order_type = OrderType::Buy;
  std::string currency;  // three letters A to Z
  OrderStatus status = OrderStatus::Pending;
  std::uint64_t amount = 0;                  // satoshis
  std::string fiat_minimum, fiat_maximum;    // decimals as written; maximum = minimum for one amount
  std::vector<std::string> payment_methods;  // trimmed, 1 to 64 bytes, distinct
  std::string premium;                       // a decimal that may be negative, as written
  std::string network, layer;                // 1 to 16 lower-case letters and digits
  std::uint64_t expires_at = 0;              // when the pending order lapses
  std::uint64_t expiration = 0;              // when the event expires
  std::string platform;
  std::optional<std::uint64_t> bond;
  std::optional<std::string> name;
  std::optional<std::string> geohash;
  std::optional<std::string> source;
  std::optional<MakerRating> rating;
  bool operator==(const PeerOrder&) const = default;
};

std::expected<PeerOrder, error::DomainError> open_peer_order(const event::Event& event);

// A decimal "[-]digits[.fraction]": no leading zero but "0", at most 8 fractional
// digits ("5." reads as 5), a minus sign only when `signed_allowed` and never on
// zero. Its value in units of 10^-8; else "an order amount is a decimal number".
std::expected<__int128, error::DomainError> scaled(std::string_view text, bool signed_allowed);
// The maker rating of a rating tag's JSON value.
std::expected<MakerRating, error::DomainError> rating(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::peer_order
