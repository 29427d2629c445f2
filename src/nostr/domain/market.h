#pragma once
// NIP-15 marketplaces: stalls (kind 30017), products (30018), marketplace pages
// (30019), auctions (30020), bids (1021) and bid confirmations (1022). The
// records come from a JSON object in the content, read by the general JSON reader
// (nesting at most 127 deep, a key given twice counting with its later value, no
// byte ceiling); tags give only the d identifier, bid references and product
// categories. `validate_marketplace` routes each of the six kinds to its reader
// and keeps only the verdict.
//
// Numbers keep the reader's three classes: unsigned and signed 64-bit integers
// and floats ("-0" and integers beyond both ranges are floats). Costs are finite,
// non-negative floats (-0 accepted); counts are unsigned integers.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence that does not name
// the key; the JSON reader's and the hex check's own errors never surface. Pure
// functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::market {

struct ShippingZone {
  std::string id;
  std::optional<std::string> name;
  double cost = 0;
  std::vector<std::string> regions;
  bool operator==(const ShippingZone&) const = default;
};

struct ProductShipping {
  std::string id;
  double cost = 0;
  bool operator==(const ProductShipping&) const = default;
};

using Spec = std::pair<std::string, std::string>;  // name (non-empty), value

struct Stall {
  std::string id;  // = the d value
  std::string name;
  std::optional<std::string> description;
  std::string currency;
  std::vector<ShippingZone> shipping;
  bool operator==(const Stall&) const = default;
};

struct Product {
  std::string id;  // = the d value
  std::string stall_id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> images;
  std::string currency;
  double price = 0;
  std::optional<std::uint64_t> quantity;  // none for null
  std::vector<Spec> specs;
  std::vector<ProductShipping> shipping;
  std::vector<std::string> categories;  // the t tags
  bool operator==(const Product&) const = default;
};

struct MarketplacePage {
  std::vector<std::string> merchants;  // 64 lower-case hex each
  std::optional<std::string> name, about;
  std::optional<std::string> picture, banner, theme;  // from "ui"
  std::optional<bool> dark_mode;                      // "ui"."darkMode"
  bool operator==(const MarketplacePage&) const = default;
};

struct Auction {
  std::string id;  // = the d value
  std::string stall_id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> images;
  std::uint64_t starting_bid = 0;
  std::optional<std::uint64_t> start_date;
  std::uint64_t duration = 0;  // at least 1
  std::vector<Spec> specs;
  std::vector<ProductShipping> shipping;
  bool operator==(const Auction&) const = default;
};

struct Bid {
  std::string auction_id;    // the one e tag
  std::uint64_t amount = 0;  // the content
  bool operator==(const Bid&) const = default;
};

enum class BidStatus : std::uint8_t { Accepted, Rejected, Pending, Winner };
std::string_view to_string(BidStatus status);  // "accepted", "rejected", "pending", "winner"

struct BidConfirmation {
  std::string bid_id;      // the first e tag
  std::string auction_id;  // the second e tag
  BidStatus status = BidStatus::Pending;
  std::optional<std::string> message;
  std::optional<std::uint64_t> duration_extended;
  bool operator==(const BidConfirmation&) const = default;
};

std::expected<Stall, error::DomainError> open_stall(const event::Event& event);
std::expected<Product, error::DomainError> open_product(const event::Event& event);
std::expected<MarketplacePage, error::DomainError> open_marketplace(const event::Event& event);
std::expected<Auction, error::DomainError> open_auction(const event::Event& event);
std::expected<Bid, error::DomainError> open_bid(const event::Event& event);
std::expected<BidConfirmation, error::DomainError> open_bid_confirmation(const event::Event& event);

// The reader of the event's kind (1021, 1022, 30017 to 30020), its record
// dropped; "not a marketplace event" for any other kind.
std::expected<void, error::DomainError> validate_marketplace(const event::Event& event);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::market
