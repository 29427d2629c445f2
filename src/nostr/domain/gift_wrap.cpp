/*
 * Checks the outside of both envelopes in the order kind, tags, content, needing no key because
 * the content is tested only for the shape of a NIP-44 payload; whether it decrypts, and to what,
 * is left open.
 */
#include "nostr/domain/gift_wrap.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "nostr/nip44.h"

namespace nostr::domain::gift_wrap {
namespace {

error::DomainError wrap_invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

}  // namespace

std::expected<void, error::DomainError> validate_seal(const event::Event& event) {
  if (event.kind != 13) return std::unexpected(wrap_invalid("a seal has kind 13"));
  // The front tag is read only once the list is known to be non-empty. A second tag refuses the
  // seal even if both are expirations.
  if (!event.tags.empty()) {
    const event::Tag& tag = event.tags.front();
    if (event.tags.size() != 1 || !tags::named(tag, "expiration") || tag.size() < 2 ||
        !rule::number(tag[1], rule::lenient_u64)) {
      return std::unexpected(wrap_invalid("a seal has no tags, or one expiration tag"));
    }
  }
  if (!nip44::payload_shape(event.content))
    return std::unexpected(wrap_invalid("seal content must be NIP-44 ciphertext"));
  return {};
}

std::expected<void, error::DomainError> validate_wrap(const event::Event& event) {
  if (event.kind != 1059 && event.kind != 21059) {
    return std::unexpected(wrap_invalid("a gift wrap has kind 1059 or 21059"));
  }
  auto recipients = tags::values(event.tags, "p");
  auto first = recipients.begin();
  // The order matters: an empty range must be caught before it is advanced or dereferenced, and a
  // second value before the hex test.
  if (first == recipients.end() || std::next(first) != recipients.end() || !hex::is_lower_hex(*first, 32)) {
    return std::unexpected(error::InvalidHex{"gift wrap recipient", 32});
  }
  if (!nip44::payload_shape(event.content)) {
    return std::unexpected(wrap_invalid("gift wrap content must be NIP-44 ciphertext"));
  }
  return {};
}

}  // namespace nostr::domain::gift_wrap
