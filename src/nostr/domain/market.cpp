/*
 * Reads the six marketplace event kinds into typed records and refuses an event at the first rule
 * it breaks. An open_ function checks the kind, then the content, which is a JSON object except
 * for a bid, whose content is a bare number, and then ties the content to the tags. The small
 * readers at the top each return a value or an error; take moves the value into a record field or
 * parks the error, so a chain of || stops at the first refusal. The order of the checks therefore
 * decides which message a caller sees when several fields are bad.
 */
#include "nostr/domain/market.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <unordered_set>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "platform/json_reader.h"

namespace nostr::domain::market {
namespace {

using Json = nlohmann::ordered_json;
using Tags = std::span<const event::Tag>;
// The result of the small field readers: the value, or the refusal ready to be passed up as it is.
template <class T>
using Read = std::expected<T, error::DomainError>;

// Parses the whole content before any field is looked at. Valid JSON that is not an object, such
// as [] or 5, gets its own message, and the reader's own error is replaced by a fixed sentence.
Read<Json> json_object(std::string_view content) {
  auto value = platform::json::read_text(content, platform::json::general_options());
  if (!value) return std::unexpected(invalid("marketplace content must be JSON"));
  if (!value->is_object()) return std::unexpected(invalid("marketplace content must be a JSON object"));
  // Moves the parsed tree out of the expected; returning *value would copy it.
  return std::move(*value);
}

// The member `key` of `object`, or null when it is missing.
const Json* member(const Json& object, std::string_view key) {
  // The pointer leads into the object, so it holds only while that object lives unchanged. A key
  // present with the value null gives a non-null pointer, which lets callers tell null from
  // missing.
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Missing, not a string and empty are three separate refusals. Null counts as not a string. White
// space is not trimmed, so " " is accepted.
Read<std::string> required_string(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::unexpected(invalid("a required marketplace field is missing"));
  if (!value->is_string()) return std::unexpected(invalid("a required marketplace field must be a string"));
  // get_ref looks at the stored string without copying it; the copy is made only once the value
  // has passed.
  if (value->get_ref<const std::string&>().empty())
    return std::unexpected(invalid("a required marketplace field is empty"));
  return value->get<std::string>();
}

// Missing, null and "" all come back as no value, so a record does not have to tell an empty text
// from an absent one. Any other type is refused rather than ignored.
Read<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::unexpected(invalid("an optional marketplace field must be a string"));
  if (value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// Missing or null means no value. The number must have been read as an unsigned integer: 5 passes,
// while -1, 5.0 and "5" are refused.
Read<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_number_unsigned())
    return std::unexpected(invalid("a marketplace count must be a non-negative integer"));
  return value->get<std::uint64_t>();
}

// The strict counterpart of optional_u64: missing and null are refused too, with the same message
// as a value of the wrong type.
Read<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number_unsigned()) {
    return std::unexpected(invalid("a marketplace count must be a non-negative integer"));
  }
  return value->get<std::uint64_t>();
}

// The key is fixed here, so this reads the starting bid and nothing else; other required counts go
// through unsigned_member. Zero is accepted.
Read<std::uint64_t> required_u64(const Json& object) { return unsigned_member(object, "starting_bid"); }

// Takes integers as well as floats, so 12 and 12.5 both pass, and returns a double; integers above
// 2^53 may be rounded. It reads product prices as well as shipping costs.
Read<double> required_finite(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::unexpected(invalid("a marketplace cost must be a number"));
  const double cost = value->get<double>();
  // The finite test is needed besides the sign test, because a comparison with NaN is false and
  // positive infinity is not below zero. Negative zero passes, since -0.0 < 0 is false.
  if (!std::isfinite(cost) || cost < 0) {
    return std::unexpected(invalid("a marketplace cost must be a non-negative finite number"));
  }
  return cost;
}

// An array of non-empty strings; else InvalidEvent(`message`).
Read<std::vector<std::string>> string_list(const Json& value, std::string_view message) {
  // One bad item refuses the whole list instead of being left out. An empty array gives an empty
  // list, and null is refused because it is not an array. Order and duplicates are kept.
  if (!value.is_array()) return std::unexpected(invalid(message));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) return std::unexpected(invalid(message));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A missing key means no images, but an explicit null is handed to string_list and refused, unlike
// in optional_string.
Read<std::vector<std::string>> images(const Json& object) {
  const Json* value = member(object, "images");
  if (value == nullptr) return std::vector<std::string>{};
  return string_list(*value, "images must be an array of strings");
}

// Reads name and value pairs in order, keeping repeated names. A missing key gives an empty list,
// while null or any malformed pair refuses the event.
Read<std::vector<Spec>> specs(const Json& object) {
  const Json* value = member(object, "specs");
  if (value == nullptr) return std::vector<Spec>{};
  const auto bad = [] { return std::unexpected(invalid("specs must be an array of pairs")); };
  if (!value->is_array()) return bad();
  std::vector<Spec> out;
  for (const Json& pair : *value) {
    // The array and size tests must come first, since indexing a const JSON array past its end is
    // undefined. The name must not be empty but the value may be: ["size", ""] passes, while ["",
    // "L"] and ["size"] are refused.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string() ||
        pair[0].get_ref<const std::string&>().empty()) {
      return bad();
    }
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

// Ties the tags to the content: exactly one d tag with a value, equal byte for byte to the id in
// the JSON. Used for stalls, products and auctions.
Read<void> same_id(Tags tags, std::string_view id) {
  const event::Tag* d = nullptr;
  for (const event::Tag& tag : tags) {
    // The size test guards both index reads. A bare ["d"] is skipped as if it were not there, so
    // on its own it ends in the missing d tag refusal below.
    if (tag.size() < 2 || tag[0] != "d") continue;
    // A second d tag is refused even when it repeats the same value.
    if (d != nullptr) return std::unexpected(invalid("a marketplace address requires one d tag"));
    if (tag[1].empty()) return std::unexpected(invalid("a marketplace address requires one d tag"));
    d = &tag;
  }
  if (d == nullptr) return std::unexpected(invalid("a marketplace address requires one d tag"));
  if ((*d)[1] != id) return std::unexpected(invalid("the d tag must equal the marketplace id"));
  return {};
}

// Reads the zones of a stall in order. An empty array is accepted and gives no zones; id and cost
// are required in each zone, name and regions are not.
Read<std::vector<ShippingZone>> stall_shipping(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid("stall shipping must be an array"));
  std::vector<ShippingZone> zones;
  std::unordered_set<std::string> ids;
  for (const Json& item : value) {
    if (!item.is_object()) return std::unexpected(invalid("a shipping zone must be an object"));
    ShippingZone zone;
    auto id = required_string(item, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    // insert copies the id into the set and reports false when it was already there. This has to
    // run before the next line moves the string away.
    if (!ids.insert(*id).second) return std::unexpected(invalid("shipping zone ids must be unique"));
    zone.id = std::move(*id);
    // Missing regions leave the list empty; null is refused by string_list, as it is not an array.
    if (const Json* regions = member(item, "regions")) {
      auto list = string_list(*regions, "shipping regions must be an array of strings");
      if (!list) return std::unexpected(std::move(list.error()));
      zone.regions = std::move(*list);
    }
    auto name = optional_string(item, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    zone.name = std::move(*name);
    auto cost = required_finite(item, "cost");
    if (!cost) return std::unexpected(std::move(cost.error()));
    zone.cost = *cost;
    zones.push_back(std::move(zone));
  }
  return zones;
}

// Unlike a stall, a product or auction may leave out shipping and gets an empty list. The zone ids
// must be unique within this event, but they are not compared with the zones of the stall, which
// this function does not see.
Read<std::vector<ProductShipping>> product_shipping(const Json& object) {
  const Json* value = member(object, "shipping");
  if (value == nullptr) return std::vector<ProductShipping>{};
  if (!value->is_array()) return std::unexpected(invalid("product shipping must be an array"));
  std::vector<ProductShipping> out;
  std::unordered_set<std::string> ids;
  for (const Json& item : *value) {
    // An item that is not an object gets the same sentence as a value that is not an array.
    if (!item.is_object()) return std::unexpected(invalid("product shipping must be an array"));
    auto id = required_string(item, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    if (!ids.insert(*id).second) return std::unexpected(invalid("shipping zone ids must be unique"));
    auto cost = required_finite(item, "cost");
    if (!cost) return std::unexpected(std::move(cost.error()));
    out.push_back(ProductShipping{std::move(*id), *cost});
  }
  return out;
}

// The values of the e tags that have one, in order.
std::vector<std::string_view> e_values(Tags tags) {
  // Holds views rather than strings, so the result must not outlive the text it points to. Callers
  // rely on the order and on duplicates being kept, because they check the exact count.
  std::vector<std::string_view> out;
  for (std::string_view value : tags::values(tags, "e")) out.push_back(value);
  return out;
}

// Assigns `*result` to `field`, or hands its refusal to `error`; false on refusal.
template <class T, class U>
bool take(Read<T>&& result, U& field, std::optional<error::DomainError>& error) {
  // On refusal the field keeps its old value and error is set; on success error is left alone. So
  // whenever this returns false, the caller may dereference error.
  if (!result) {
    error = std::move(result.error());
    return false;
  }
  field = std::move(*result);
  return true;
}

}  // namespace

// Turns a fixed sentence into the error type, copying the text so that the error owns it. The
// readers above can call it because the header declares it.
error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// These words are also what open_bid_confirmation compares with, so changing one here changes
// which statuses are accepted.
std::string_view to_string(BidStatus status) {
  switch (status) {
    case BidStatus::Accepted: return "accepted";
    case BidStatus::Rejected: return "rejected";
    case BidStatus::Pending: return "pending";
    case BidStatus::Winner: return "winner";
  }
  // Reached only by a value outside the four enumerators; the function still has to return
  // something for it.
  return "pending";
}

// The id is matched with the d tag before the other fields are read, so a mismatch is reported
// ahead of any bad name or currency.
std::expected<Stall, error::DomainError> open_stall(const event::Event& event) {
  if (event.kind != 30017) return std::unexpected(invalid("a stall has kind 30017"));
  auto content = json_object(event.content);
  if (!content) return std::unexpected(std::move(content.error()));
  // This reference, and the member pointers taken from it, lead into content, which has to stay
  // alive until the record is filled.
  const Json& object = *content;
  Stall stall;
  std::optional<error::DomainError> error;
  if (!take(required_string(object, "id"), stall.id, error)) return std::unexpected(std::move(*error));
  if (auto ok = same_id(event.tags, stall.id); !ok) return std::unexpected(std::move(ok.error()));
  // Checked before the chain because stall_shipping needs an existing value to refer to. A stall
  // lacking both shipping and name is thus refused for shipping.
  const Json* shipping = member(object, "shipping");
  if (shipping == nullptr) return std::unexpected(invalid("a stall requires a shipping array"));
  // The || chain runs left to right and stops at the first refusal, so error holds the message of
  // the first bad field.
  if (!take(required_string(object, "name"), stall.name, error) ||
      !take(optional_string(object, "description"), stall.description, error) ||
      !take(required_string(object, "currency"), stall.currency, error) ||
      !take(stall_shipping(*shipping), stall.shipping, error)) {
    return std::unexpected(std::move(*error));
  }
  return stall;
}

// Reads id and d tag first, then quantity, then the categories from the tags, and last the
// remaining JSON fields.
std::expected<Product, error::DomainError> open_product(const event::Event& event) {
  if (event.kind != 30018) return std::unexpected(invalid("a product has kind 30018"));
  auto content = json_object(event.content);
  if (!content) return std::unexpected(std::move(content.error()));
  const Json& object = *content;
  Product product;
  std::optional<error::DomainError> error;
  if (!take(required_string(object, "id"), product.id, error)) return std::unexpected(std::move(*error));
  if (auto ok = same_id(event.tags, product.id); !ok) return std::unexpected(std::move(ok.error()));
  // The key must be present even when there is no count to give: missing is refused, null leaves
  // quantity without a value, and 0 is stored as 0. Keep null and 0 apart when using the record.
  const Json* quantity = member(object, "quantity");
  if (quantity == nullptr) return std::unexpected(invalid("a product requires quantity"));
  // 3 is stored; -1, 2.5 and "3" are neither unsigned nor null and fall to the refusal.
  if (quantity->is_number_unsigned()) {
    product.quantity = quantity->get<std::uint64_t>();
  } else if (!quantity->is_null()) {
    return std::unexpected(invalid("product quantity must be an integer or null"));
  }
  // Categories come from the t tags, not the JSON. Order and duplicates are kept, and one empty
  // value refuses the product.
  for (std::string_view category : tags::values(event.tags, "t")) {
    if (category.empty()) return std::unexpected(invalid("a product category tag is empty"));
    product.categories.emplace_back(category);
  }
  if (!take(required_string(object, "stall_id"), product.stall_id, error) ||
      !take(required_string(object, "name"), product.name, error) ||
      !take(optional_string(object, "description"), product.description, error) ||
      !take(images(object), product.images, error) ||
      !take(required_string(object, "currency"), product.currency, error) ||
      !take(required_finite(object, "price"), product.price, error) || !take(specs(object), product.specs, error) ||
      !take(product_shipping(object), product.shipping, error)) {
    return std::unexpected(std::move(*error));
  }
  return product;
}

// Every JSON field here is optional, so {} gives an empty page. No id is read and the d tag is not
// checked.
std::expected<MarketplacePage, error::DomainError> open_marketplace(const event::Event& event) {
  if (event.kind != 30019) return std::unexpected(invalid("a marketplace page has kind 30019"));
  auto content = json_object(event.content);
  if (!content) return std::unexpected(std::move(content.error()));
  const Json& object = *content;
  const Json* ui = member(object, "ui");
  // Tested before any field is read, because the ui members are looked up in it later. A null ui
  // is refused; a missing one leaves its four fields unset.
  if (ui != nullptr && !ui->is_object()) return std::unexpected(invalid("marketplace ui must be an object"));
  MarketplacePage page;
  if (const Json* merchants = member(object, "merchants")) {
    const auto bad = [] { return std::unexpected(invalid("merchants must be an array of pubkeys")); };
    if (!merchants->is_array()) return bad();
    for (const Json& key : *merchants) {
      // The key must decode to 32 bytes, that is 64 lower-case hex digits. The decoded bytes are
      // dropped and the text is stored; one bad key refuses the whole page.
      if (!key.is_string() || !hex::decode_lower_hex<32>(key.get_ref<const std::string&>(), "merchant")) return bad();
      page.merchants.push_back(key.get<std::string>());
    }
  }
  std::optional<error::DomainError> error;
  if (!take(optional_string(object, "name"), page.name, error) ||
      !take(optional_string(object, "about"), page.about, error)) {
    return std::unexpected(std::move(*error));
  }
  if (ui != nullptr) {
    if (!take(optional_string(*ui, "picture"), page.picture, error) ||
        !take(optional_string(*ui, "banner"), page.banner, error) ||
        !take(optional_string(*ui, "theme"), page.theme, error)) {
      return std::unexpected(std::move(*error));
    }
    // A missing darkMode leaves the field unset, distinct from false. Null is refused here,
    // although the optional strings beside it accept null.
    if (const Json* dark = member(*ui, "darkMode")) {
      if (!dark->is_boolean()) return std::unexpected(invalid("darkMode must be a boolean"));
      page.dark_mode = dark->get<bool>();
    }
  }
  return page;
}

// After the id and d tag, duration is read ahead of the chain so that its range can be checked at
// once.
std::expected<Auction, error::DomainError> open_auction(const event::Event& event) {
  if (event.kind != 30020) return std::unexpected(invalid("an auction has kind 30020"));
  auto content = json_object(event.content);
  if (!content) return std::unexpected(std::move(content.error()));
  const Json& object = *content;
  Auction auction;
  std::optional<error::DomainError> error;
  if (!take(required_string(object, "id"), auction.id, error)) return std::unexpected(std::move(*error));
  if (auto ok = same_id(event.tags, auction.id); !ok) return std::unexpected(std::move(ok.error()));
  if (!take(unsigned_member(object, "duration"), auction.duration, error)) return std::unexpected(std::move(*error));
  // unsigned_member lets 0 through, so the lower bound of 1 is enforced here.
  if (auction.duration == 0) return std::unexpected(invalid("an auction duration must be greater than zero"));
  // Images, specs and shipping follow the same rules as for a product. start_date may be missing
  // or null, but starting_bid must be present.
  if (!take(required_string(object, "stall_id"), auction.stall_id, error) ||
      !take(required_string(object, "name"), auction.name, error) ||
      !take(optional_string(object, "description"), auction.description, error) ||
      !take(images(object), auction.images, error) || !take(required_u64(object), auction.starting_bid, error) ||
      !take(optional_u64(object, "start_date"), auction.start_date, error) ||
      !take(specs(object), auction.specs, error) || !take(product_shipping(object), auction.shipping, error)) {
    return std::unexpected(std::move(*error));
  }
  return auction;
}

// The content is the amount itself as plain text, so no JSON is parsed. The amount is checked
// before the tags.
std::expected<Bid, error::DomainError> open_bid(const event::Event& event) {
  if (event.kind != 1021) return std::unexpected(invalid("a bid has kind 1021"));
  const auto amount = rule::number(event.content, rule::canonical_u64);
  if (!amount) return std::unexpected(invalid("a bid content must be a non-negative integer"));
  const auto ids = e_values(event.tags);
  // The count is tested first so that ids[0] exists. Exactly one e value is allowed, and it must
  // be 64 lower-case hex digits; a second one is refused, as it would leave open which auction is
  // meant.
  if (ids.size() != 1 || !hex::decode_lower_hex<32>(ids[0], "auction id")) {
    return std::unexpected(invalid("a bid requires one e tag"));
  }
  return Bid{std::string(ids[0]), *amount};
}

// Status comes from the JSON and the two ids from the e tags. A bad status is reported before a
// bad tag.
std::expected<BidConfirmation, error::DomainError> open_bid_confirmation(const event::Event& event) {
  if (event.kind != 1022) return std::unexpected(invalid("a bid confirmation has kind 1022"));
  auto content = json_object(event.content);
  if (!content) return std::unexpected(std::move(content.error()));
  const Json& object = *content;
  BidConfirmation confirmation;
  const Json* status = member(object, "status");
  bool known = false;
  if (status != nullptr && status->is_string()) {
    // Compares with the words of to_string, exactly and by case: "winner" matches, "Winner" does
    // not. The four words differ, so at most one matches. A missing or non-string status also ends
    // with known false.
    for (auto s : {BidStatus::Accepted, BidStatus::Rejected, BidStatus::Pending, BidStatus::Winner}) {
      if (status->get_ref<const std::string&>() == to_string(s)) {
        confirmation.status = s;
        known = true;
      }
    }
  }
  if (!known) return std::unexpected(invalid("a bid confirmation status is not one of the four named values"));
  const auto ids = e_values(event.tags);
  // Exactly two e values, and position alone tells them apart: the first is taken as the bid, the
  // second as the auction.
  if (ids.size() != 2 || !hex::decode_lower_hex<32>(ids[0], "bid id") ||
      !hex::decode_lower_hex<32>(ids[1], "auction id")) {
    return std::unexpected(invalid("a bid confirmation requires the bid and the auction"));
  }
  // Assigning a view to a string copies it, so the record does not depend on the event afterwards.
  confirmation.bid_id = ids[0];
  confirmation.auction_id = ids[1];
  std::optional<error::DomainError> error;
  if (!take(optional_string(object, "message"), confirmation.message, error) ||
      !take(optional_u64(object, "duration_extended"), confirmation.duration_extended, error)) {
    return std::unexpected(std::move(*error));
  }
  return confirmation;
}

std::expected<void, error::DomainError> validate_marketplace(const event::Event& event) {
  // Generic over the record type so that one lambda serves all six readers. It copies the error
  // out and lets the record go.
  const auto verdict = [](const auto& result) -> std::expected<void, error::DomainError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // Runs the full reader for the kind, so an event passes here exactly when its open_ function
  // accepts it. A new kind needs a case here as well as a reader.
  switch (event.kind) {
    case 30017: return verdict(open_stall(event));
    case 30018: return verdict(open_product(event));
    case 30019: return verdict(open_marketplace(event));
    case 30020: return verdict(open_auction(event));
    case 1021: return verdict(open_bid(event));
    case 1022: return verdict(open_bid_confirmation(event));
    default: return std::unexpected(invalid("not a marketplace event"));
  }
}

}  // namespace nostr::domain::market
