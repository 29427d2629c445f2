/*
 * Reads a kind 24 event into its receivers, content and expiry. open_public_message first rules
 * out the wrong kind and thread tags, then lets read_receiver build one entry per p tag and
 * check_citation vet the q tags, whose values are checked but not returned.
 */
#include "nostr/domain/public_message.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::public_message {
namespace {

std::expected<MessageReceiver, error::DomainError> read_receiver(const event::Tag& tag) {
  if (tag.size() < 2) return std::unexpected(invalid("a p tag names a receiver"));
  if (!hex::is_lower_hex(tag[1], 32)) return std::unexpected(invalid("a receiver is a 32-byte hex pubkey"));
  MessageReceiver receiver{tag[1], {}};
  // A third element, once present, must be a relay URL. An empty one is refused too, unlike the
  // empty hint that a poll response may carry.
  if (tag.size() >= 3) {
    if (!rule::matches(tag[2], rule::relay)) {
      return std::unexpected(invalid("a receiver relay hint is a ws:// or wss:// URL"));
    }
    receiver.relay = tag[2];
  }
  return receiver;
}

std::expected<void, error::DomainError> check_citation(const event::Tag& tag) {
  if (tag.size() < 2) return std::unexpected(invalid("a q tag cites an event"));
  // Anything that is not an event id passes as an address if it contains a colon; its kind, key
  // and identifier are not examined here.
  if (!hex::is_lower_hex(tag[1], 32) && tag[1].find(':') == std::string::npos) {
    return std::unexpected(invalid("a q tag cites an event id or address"));
  }
  return {};
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<PublicMessage, error::DomainError> open_public_message(const event::Event& event) {
  if (event.kind != 24) return std::unexpected(invalid("a public message is kind 24"));
  if (tags::any(event.tags, "e")) return std::unexpected(invalid("kind 24 has no threads: an e tag is forbidden"));
  auto receivers = tags::read_each(event.tags, "p", read_receiver);
  if (!receivers) return std::unexpected(std::move(receivers.error()));
  if (receivers->empty()) return std::unexpected(invalid("kind 24 names at least one receiver"));
  if (auto cited = tags::check_each(event.tags, "q", check_citation); !cited) {
    return std::unexpected(std::move(cited.error()));
  }
  return PublicMessage{std::move(*receivers), event.content, event.expiration()};
}

}  // namespace nostr::domain::public_message
