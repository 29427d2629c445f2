#include "nostr/domain/handler.h"

#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::handler {

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool is_relay(std::string_view text) { return rule::matches(text, rule::relay); }

std::expected<void, error::DomainError> check_identifier(std::string_view text) {
  if (rule::fits(text, rule::identifier)) return {};
  return std::unexpected(invalid("a handler identifier contains 1 to 256 characters and no whitespace"));
}

std::expected<std::optional<std::string_view>, error::DomainError> optional_relay(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!is_relay(text)) return std::unexpected(invalid("a handler relay hint must be ws:// or wss://"));
  return text;
}

std::expected<replacement::ReplacementAddress, error::DomainError> handler_address(std::string_view text) {
  auto address = replacement::ReplacementAddress::from_str(text);
  if (!address || address->kind != 31990 || address->d.empty()) {
    return std::unexpected(invalid("a handler address is 31990:pubkey:identifier"));
  }
  if (auto ok = check_identifier(address->d); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*address);
}

std::expected<std::optional<ClientAttribution>, error::DomainError> open_client_tag(const event::Event& event) {
  const tags::Single one = tags::single(event.tags, "client");
  if (one.tag == nullptr) return std::nullopt;
  if (one.repeated) return std::unexpected(invalid("an event has one client tag"));
  const event::Tag& tag = *one.tag;
  if ((tag.size() != 3 && tag.size() != 4) || tag[1].empty() || tag[1].size() > 256) {
    return std::unexpected(invalid("a client tag names the application, a 31990 address, and an optional relay"));
  }
  auto address = handler_address(tag[2]);
  if (!address) return std::unexpected(std::move(address.error()));
  ClientAttribution client{tag[1], std::move(*address), std::nullopt};
  if (tag.size() == 4) {
    auto relay = optional_relay(tag[3]);
    if (!relay) return std::unexpected(std::move(relay.error()));
    if (*relay) client.relay = std::string(**relay);
  }
  return client;
}

}  // namespace nostr::domain::handler
