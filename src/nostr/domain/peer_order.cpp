/*
 * Turns a kind 38383 event into a PeerOrder. open_peer_order maps each tag name to a Known value,
 * uses that value as a bit in a mask to refuse repeats, and lets read_value check the tag and
 * write it into the order. After the loop the mask reveals missing required tags, and the three
 * times are compared. Fiat amounts, premiums and rating values go through scaled, which turns
 * decimal text into exact integers for checking while the order keeps text. The enum, the rule
 * table and the first optional entry are linked by position and must change together.
 */
#include "nostr/domain/peer_order.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "platform/json_reader.h"
#include "platform/text.h"

namespace nostr::domain::peer_order {
namespace {

using Json = nlohmann::ordered_json;
using i128 = __int128;
using Verdict = std::expected<void, error::DomainError>;

// The tags an order reads, in the order the missing ones are reported.
enum Known : unsigned {
  // Values start at 0 and serve both as indexes into tag_rules and as bit numbers in the mask of
  // seen tags.
  D,
  K,
  F,
  S,
  Amt,
  Fa,
  Pm,
  Premium,
  Network,
  Layer,
  ExpiresAt,
  Expiration,
  Y,
  Z,  // required
  Name,
  G,
  Bond,
  Source,
  Rating,  // optional
  // Stands at 19. The mask in open_peer_order has 32 bits, so more than 32 tags would need a wider
  // type.
  KnownCount
};

struct TagRule {
  std::string_view name;
  std::string_view repeat;  // also the message of a missing required tag
};

// Rows must follow the order of Known. A row left out still compiles: later rows shift to the
// wrong enumerator and the array's tail is filled with empty names.
constexpr std::array<TagRule, KnownCount> tag_rules = {{
    {"d", "an order has one identifier"},
    {"k", "an order type is buy or sell"},
    {"f", "an order currency is three letters"},
    {"s", "an order has one status"},
    {"amt", "an order amount is satoshis"},
    {"fa", "an order has one fiat amount"},
    {"pm", "an order lists a payment method"},
    {"premium", "an order has one premium"},
    {"network", "an order network is a short lowercase name"},
    {"layer", "an order layer is a short lowercase name"},
    {"expires_at", "an order has one pending deadline"},
    {"expiration", "an order has one expiration"},
    {"y", "an order names one platform"},
    {"z", "an order document is order"},
    {"name", "an order has one maker name"},
    {"g", "an order geohash is 1 to 12 characters"},
    {"bond", "an order bond is satoshis"},
    {"source", "an order source is an http URL"},
    {"rating", "an order has one rating"},
}};

// Everything before this value, 0 to 13, is required. A new required tag must therefore go ahead
// of it in both the enum and the table.
constexpr unsigned first_optional = Name;

std::optional<Known> known_tag(std::string_view name) {
  for (unsigned i = 0; i < KnownCount; ++i) {
    if (tag_rules[i].name == name) return static_cast<Known>(i);
  }
  return std::nullopt;
}

std::expected<std::uint64_t, error::DomainError> whole(std::string_view text, std::string_view message) {
  if (auto n = rule::number(text, rule::canonical_u64)) return *n;
  return std::unexpected(invalid(message));
}

// White space is left to the caller: the y tag adds its own test for it, the maker name does not.
bool plain(std::string_view text) {
  return rule::fits(text, rule::TextRule{.min_bytes = 1, .max_bytes = 64, .controls = false});
}

bool short_name(std::string_view text) {
  return !text.empty() && text.size() <= 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool order_geohash(std::string_view text) {
  // The geohash alphabet leaves out a, i, l and o. Upper case is refused as well.
  constexpr std::string_view alphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
  return !text.empty() && text.size() <= 12 &&
         std::all_of(text.begin(), text.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

std::expected<OrderStatus, error::DomainError> status(std::string_view word) {
  // Compares with the output of to_string, so the status words are spelled in one place and
  // reading and writing cannot drift apart.
  for (auto s : {OrderStatus::Pending, OrderStatus::Canceled, OrderStatus::InProgress, OrderStatus::Success,
                 OrderStatus::Expired}) {
    if (word == to_string(s)) return s;
  }
  return std::unexpected(invalid("an order status is pending, canceled, in-progress, success, or expired"));
}

Verdict payment_methods(const event::Tag& tag, std::vector<std::string>& out) {
  const auto bad = [] { return std::unexpected(invalid("an order lists a payment method")); };
  if (tag.size() < 2) return bad();
  std::vector<std::string> methods;
  // One set for the whole tag, so a method repeated in another element is refused just like one
  // repeated within a comma list.
  tags::Seen seen;
  // Elements and comma lists may be mixed: {"pm", "cash, sepa", "wise"} gives cash, sepa and wise.
  for (std::size_t i = 1; i < tag.size(); ++i) {
    const std::string_view value = tag[i];
    for (std::size_t start = 0;;) {
      const std::size_t comma = value.find(',', start);
      // Without a further comma the count is npos, which takes the rest of the text. "cash,"
      // therefore ends with an empty piece, which plain refuses.
      const std::string_view piece = platform::text::trim_white_space(
          value.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (!plain(piece) || !seen.fresh(piece)) return bad();
      methods.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // Written only once the whole tag has passed, so a refusal leaves the caller's list untouched.
  out = std::move(methods);
  return {};
}

Verdict fiat_amounts(const event::Tag& tag, PeerOrder& order) {
  if (tag.size() < 2 || tag.size() > 3) return std::unexpected(invalid("an order has one fiat amount"));
  // The scaled values serve for comparison only; the order stores the text as given. Comparing
  // text would go wrong, since "10" sorts before "9.5", while 1,000,000,000 is more than
  // 950,000,000.
  auto minimum = scaled(tag[1], false);
  if (!minimum) return std::unexpected(std::move(minimum.error()));
  // scaled accepts zero, so "0" and "0.00" have to be refused here.
  if (*minimum == 0) return std::unexpected(invalid("an order fiat amount is positive"));
  order.fiat_minimum = tag[1];
  // A single amount becomes a range with equal ends; a third element then replaces the upper end.
  order.fiat_maximum = tag[1];
  if (tag.size() == 3) {
    auto maximum = scaled(tag[2], false);
    if (!maximum) return std::unexpected(std::move(maximum.error()));
    if (*maximum < *minimum) return std::unexpected(invalid("an order fiat maximum is at least the minimum"));
    order.fiat_maximum = tag[2];
  }
  return {};
}

// A rating number as text, and its value: an integer's digits, a float's plain
// shortest text ("4.0", "4.5", "1e16"), read back as an unsigned decimal.
std::expected<std::pair<std::string, i128>, error::DomainError> rate(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::unexpected(invalid("an order rating is a JSON object"));
  std::string text;
  // Tested first because is_number_integer is also true for unsigned numbers. A negative integer
  // takes the next branch and is then refused by scaled for its sign.
  if (value->is_number_unsigned()) {
    text = std::to_string(value->get<std::uint64_t>());
  } else if (value->is_number_integer()) {
    text = std::to_string(value->get<std::int64_t>());
  } else {
    text = platform::text::plain_float(value->get<double>());
  }
  // scaled knows neither exponents nor more than eight fraction digits, so a float whose text is
  // "1e16" is refused here.
  auto scaled_value = scaled(text, false);
  if (!scaled_value) return std::unexpected(std::move(scaled_value.error()));
  return std::pair{std::move(text), *scaled_value};
}

// The value rule of one known tag whose repeat and arity have passed.
Verdict read_value(Known which, const event::Tag& tag, PeerOrder& order) {
  // These two accept varying element counts and must leave before tag[1] is read below; for the
  // other tags the caller has already made sure of exactly two elements.
  if (which == Fa) return fiat_amounts(tag, order);
  if (which == Pm) return payment_methods(tag, order.payment_methods);
  const std::string& value = tag[1];
  const auto refuse = [](std::string_view message) -> Verdict { return std::unexpected(invalid(message)); };
  // Without a default case, a compiler that warns about unhandled enumerators will point here when
  // Known grows.
  switch (which) {
    case D:
      if (!rule::fits(value,
                      rule::TextRule{.min_bytes = 1, .max_bytes = 128, .white_space = false, .controls = false})) {
        return refuse("an order identifier is 1 to 128 characters");
      }
      order.identifier = value;
      return {};
    case K:
      if (value == "buy") {
        order.order_type = OrderType::Buy;
      } else if (value == "sell") {
        order.order_type = OrderType::Sell;
      } else {
        return refuse("an order type is buy or sell");
      }
      return {};
    case F:
      if (value.size() != 3 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return refuse("an order currency is three letters");
      }
      order.currency = value;
      return {};
    case S: {
      auto s = status(value);
      if (!s) return std::unexpected(std::move(s.error()));
      order.status = *s;
      return {};
    }
    case Amt: {
      auto n = whole(value, "an order amount is satoshis");
      if (!n) return std::unexpected(std::move(n.error()));
      order.amount = *n;
      return {};
    }
    case Fa:
    case Pm: return {};  // read above
    case Premium: {
      // The premium may be negative, as in "-2.5". The number is only a check; the text is what is
      // stored.
      auto n = scaled(value, true);
      if (!n) return std::unexpected(std::move(n.error()));
      order.premium = value;
      return {};
    }
    case Network:
    case Layer:
      if (!short_name(value)) return refuse(tag_rules[which].repeat);
      (which == Network ? order.network : order.layer) = value;
      return {};
    case ExpiresAt:
    case Expiration: {
      auto n = whole(value, "an order deadline is unix seconds");
      if (!n) return std::unexpected(std::move(n.error()));
      (which == ExpiresAt ? order.expires_at : order.expiration) = *n;
      return {};
    }
    case Y:
      if (!plain(value) || rule::has_white_space(value)) return refuse("an order names one platform");
      order.platform = value;
      return {};
    case Z:
      // Only checked: the accepted value is fixed, so nothing is stored.
      if (value != "order") return refuse("an order document is order");
      return {};
    case Name:
      if (!plain(value)) return refuse("an order has one maker name");
      order.name = value;
      return {};
    case G:
      if (!order_geohash(value)) return refuse("an order geohash is 1 to 12 characters");
      order.geohash = value;
      return {};
    case Bond: {
      auto n = whole(value, "an order bond is satoshis");
      if (!n) return std::unexpected(std::move(n.error()));
      order.bond = *n;
      return {};
    }
    case Source:
      if (!rule::matches(value, rule::web_url)) return refuse("an order source is an http URL");
      order.source = value;
      return {};
    case Rating: {
      auto r = rating(value);
      if (!r) return std::unexpected(std::move(r.error()));
      order.rating = std::move(*r);
      return {};
    }
    case KnownCount: break;
  }
  return {};
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::string_view to_string(OrderType type) { return type == OrderType::Buy ? "buy" : "sell"; }

std::string_view to_string(OrderStatus status) {
  switch (status) {
    case OrderStatus::Pending: return "pending";
    case OrderStatus::Canceled: return "canceled";
    case OrderStatus::InProgress: return "in-progress";
    case OrderStatus::Success: return "success";
    case OrderStatus::Expired: return "expired";
  }
  // Reached only by a value outside the enumerators.
  return "pending";
}

// Returns the number as a count of 10^-8 units, so "12.5" becomes 1,250,000,000. Integer
// arithmetic keeps comparisons exact where floating point could round.
std::expected<__int128, error::DomainError> scaled(std::string_view text, bool signed_allowed) {
  const auto bad = [] { return std::unexpected(invalid("an order amount is a decimal number")); };
  bool negative = false;
  // At most one minus is removed; a second sign, or a plus, stays in the text and fails the digit
  // test.
  if (text.starts_with('-')) {
    if (!signed_allowed) return bad();
    negative = true;
    text.remove_prefix(1);
  }
  const std::size_t point = text.find('.');
  const std::string_view integer = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Refuses ".5" for its empty integer part and "007" for its leading zeros, while "0" and "0.5"
  // pass.
  if (integer.empty() || !digits(integer) || (integer.size() > 1 && integer.front() == '0')) return bad();
  if (fraction.size() > 8 || !digits(fraction)) return bad();
  // All 128 bits set and shifted right once gives 2^127 - 1, the largest signed value.
  constexpr i128 most = static_cast<i128>((~static_cast<unsigned __int128>(0)) >> 1);
  constexpr i128 scale = 100'000'000;
  i128 value = 0;
  for (char c : integer) {
    const i128 digit = c - '0';
    // Tested before multiplying because signed overflow is undefined behaviour. The division turns
    // value * 10 + digit <= most into a form that cannot overflow itself.
    if (value > (most - digit) / 10) return bad();
    value = value * 10 + digit;
  }
  i128 cents = 0;  // the fraction in units of 10^-8
  // Missing places count as zeros: a fraction of "5" becomes 50,000,000 and "25" becomes
  // 25,000,000.
  for (std::size_t i = 0; i < 8; ++i) cents = cents * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  if (value > (most - cents) / scale) return bad();
  value = value * scale + cents;
  if (negative) {
    // Refuses "-0" and "-0.00", so zero cannot carry a sign.
    if (value == 0) return bad();
    value = -value;
  }
  return value;
}

std::expected<MakerRating, error::DomainError> rating(std::string_view text) {
  auto value = platform::json::read_text(text, platform::json::general_options());
  if (!value || !value->is_object()) return std::unexpected(invalid("an order rating is a JSON object"));
  const Json& object = *value;
  const auto reviews = object.find("total_reviews");
  // The review count must be a whole unsigned number, while the four ratings may also be floats.
  // Members not read here are ignored.
  if (reviews == object.end() || !reviews->is_number_unsigned()) {
    return std::unexpected(invalid("an order rating is a JSON object"));
  }
  // Points into the parsed value, or is null when the member is absent; rate turns null into a
  // refusal.
  const auto field = [&](const char* key) -> const Json* {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  auto total = rate(field("total_rating"));
  if (!total) return std::unexpected(std::move(total.error()));
  auto last = rate(field("last_rating"));
  if (!last) return std::unexpected(std::move(last.error()));
  auto max = rate(field("max_rate"));
  if (!max) return std::unexpected(std::move(max.error()));
  auto min = rate(field("min_rate"));
  if (!min) return std::unexpected(std::move(min.error()));
  // Compares the scaled integers, so 5 and 5.0 count as equal. The last rating may sit on either
  // end of the scale; total_rating is not compared with it.
  if (max->second < last->second || max->second < min->second || last->second < min->second) {
    return std::unexpected(invalid("an order rating stays inside its scale"));
  }
  return MakerRating{reviews->get<std::uint64_t>(), std::move(total->first), std::move(last->first),
                     std::move(max->first), std::move(min->first)};
}

std::expected<PeerOrder, error::DomainError> open_peer_order(const event::Event& event) {
  if (event.kind != 38383) return std::unexpected(invalid("a peer order has kind 38383"));
  if (!rule::fits(event.content, rule::TextRule{.max_bytes = 2048, .controls = false})) {
    return std::unexpected(invalid("an order comment is plain text"));
  }
  PeerOrder order;
  std::uint32_t seen = 0;
  for (const event::Tag& tag : event.tags) {
    // The longest known names, "expires_at" and "expiration", have ten characters, so a longer
    // name cannot match. This limit must rise if a longer name joins the table.
    if (tag.empty() || tag[0].size() > 10) continue;
    const auto which = known_tag(tag[0]);
    if (!which) continue;
    const std::uint32_t bit = 1u << *which;
    // Refused before the value is read, so a second tag never overwrites the first.
    if ((seen & bit) != 0) return std::unexpected(invalid(tag_rules[*which].repeat));
    seen |= bit;
    // "fa" and "pm" check their own element counts with their own messages.
    if (*which != Fa && *which != Pm && tag.size() != 2) return std::unexpected(invalid("an order tag has one value"));
    if (auto ok = read_value(*which, tag, order); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Missing tags are reported in enum order, not event order: an event lacking both z and k is
  // refused for k.
  for (unsigned i = 0; i < first_optional; ++i) {
    if ((seen & (1u << i)) == 0) return std::unexpected(invalid(tag_rules[i].repeat));
  }
  // Both deadlines are required tags, so they have been set by now. The comparisons are strict:
  // with created_at 100, expires_at 200 and expiration 200 the order is refused, with expiration
  // 201 it passes.
  if (!(event.created_at < order.expires_at && order.expires_at < order.expiration)) {
    return std::unexpected(invalid("an order expires after its pending deadline"));
  }
  return order;
}

}  // namespace nostr::domain::peer_order
