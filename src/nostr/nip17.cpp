/*
 * Checks the kind first, then the values of one tag name, and reports the first broken rule as an
 * error. validate_inbox runs inbox_relays and discards the list, so both accept exactly the same
 * events.
 */
#include "nostr/nip17.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"

namespace nostr::nip17 {
namespace {

using domain::error::DomainError;

DomainError invalid(std::string_view message) { return domain::error::InvalidEvent{std::string(message)}; }

}  // namespace

bool is_relay(std::string_view text) { return domain::rule::matches(text, domain::rule::relay); }

std::expected<std::vector<std::string>, DomainError> inbox_relays(const domain::event::Event& event) {
  if (event.kind != 10050) return std::unexpected(invalid("an inbox list has kind 10050"));
  std::vector<std::string> relays;
  for (auto value : event.tag_values("relay")) {
    if (!is_relay(value)) break;
    relays.emplace_back(value);
  }
  // The loop stops at the first bad relay, so a shorter list than the full count means one was
  // refused. With three tags and a bad second one, 1 is compared with 3 and the whole event fails.
  const auto total = static_cast<std::size_t>(std::ranges::distance(event.tag_values("relay")));
  if (relays.empty() || relays.size() != total) {
    return std::unexpected(invalid("kind 10050 requires valid ws:// or wss:// relay tags"));
  }
  return relays;
}

std::expected<void, DomainError> validate_inbox(const domain::event::Event& event) {
  auto relays = inbox_relays(event);
  if (!relays) return std::unexpected(std::move(relays.error()));
  return {};
}

std::expected<void, DomainError> validate_gift_wrap(const domain::event::Event& event) {
  if (event.kind != 1059) return std::unexpected(invalid("a gift wrap has kind 1059"));
  std::size_t count = 0;
  std::string_view recipient;
  for (auto value : event.tag_values("p")) {
    ++count;
    recipient = value;
  }
  // The loop keeps the last value seen, which is the sole recipient only once the count is known
  // to be one.
  if (count != 1) return std::unexpected(invalid("gift wraps require exactly one p-tagged recipient"));
  if (!domain::hex::is_lower_hex(recipient, 32)) {
    return std::unexpected(domain::error::InvalidHex{"gift wrap recipient", 32});
  }
  return {};
}

}  // namespace nostr::nip17
