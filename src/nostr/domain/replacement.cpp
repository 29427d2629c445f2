/*
 * Builds replacement addresses from text or from an event, with is_replaceable and is_addressable
 * deciding in both which kinds have one. A replaceable kind has an empty d, so one author has a
 * single slot per such kind; an addressable kind has a slot for each d.
 */
#include "nostr/domain/replacement.h"

#include "nostr/domain/hex.h"
#include "platform/text.h"

namespace nostr::domain::replacement {
namespace {

// One or more ASCII digits, optionally after one "+", at most 65535.
std::optional<std::uint16_t> parse_kind(std::string_view s) {
  // The kind is kept as a number, so "+10002" and "10002" lead to equal addresses; "65536" is
  // refused before the cast could wrap it to 0.
  const auto value = platform::text::unsigned_decimal(s);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

bool is_replaceable(std::uint16_t kind) { return kind == 0 || kind == 3 || (kind >= 10000 && kind <= 19999); }
bool is_addressable(std::uint16_t kind) { return kind >= 30000 && kind <= 39999; }

std::expected<ReplacementAddress, error::DomainError> ReplacementAddress::from_str(std::string_view text) {
  auto refuse = [&] { return std::unexpected(error::InvalidReplacementAddress{std::string(text)}); };
  const auto first = text.find(':');
  if (first == std::string_view::npos) return refuse();
  const auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) return refuse();
  const std::string_view kind_text = text.substr(0, first);
  const std::string_view pubkey = text.substr(first + 1, second - first - 1);
  const std::string_view d = text.substr(second + 1);
  const auto kind = parse_kind(kind_text);
  if (!kind) return refuse();
  // The key need not be a curve point; only its form is checked.
  if (!hex::decode_lower_hex<32>(pubkey, "replacement pubkey")) return refuse();
  // The second colon is required even without a d: a kind 0 address ends in a colon, and text
  // after it is refused.
  if (is_replaceable(*kind)) {
    if (!d.empty()) return refuse();
  } else if (!is_addressable(*kind)) {
    return refuse();
  }
  return ReplacementAddress{*kind, std::string(pubkey), std::string(d)};
}

std::optional<ReplacementAddress> ReplacementAddress::from_event(const event::Event& event) {
  if (is_replaceable(event.kind)) return ReplacementAddress{event.kind, event.pubkey, ""};
  if (!is_addressable(event.kind)) return std::nullopt;
  std::string d;
  // The first d tag decides, even if it has no value. That case and an event without a d tag both
  // give an empty d, so they share one slot.
  for (const auto& tag : event.tags) {
    if (!tag.empty() && tag[0] == "d") {
      d = std::string(tag.value().value_or(""));
      break;
    }
  }
  return ReplacementAddress{event.kind, event.pubkey, std::move(d)};
}

}  // namespace nostr::domain::replacement
