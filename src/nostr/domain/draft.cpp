/*
 * Checks the visible tags and the content shape of three draft-related event kinds and returns the
 * first refusal met. Each validator tests the kind first, then the tags, then the content. The tag
 * lookups go through one shared reader, while the expiration has its own check because its
 * refusals are worded differently.
 */
#include "nostr/domain/draft.h"

#include "nostr/domain/replacement.h"
#include "nostr/domain/rule.h"
#include "nostr/nip44.h"

namespace nostr::domain::draft {

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// Three outcomes: an error for a malformed tag, an empty optional for a missing one, and otherwise
// the value. Callers must test both layers, since a missing tag is no error here. The returned
// view points into the tag's own string, so it must not outlive the event.
std::expected<std::optional<std::string_view>, error::DomainError> one(tags::Tags tags, std::string_view name) {
  const tags::Single found = tags::single(tags, name);
  if (found.tag == nullptr) return std::nullopt;
  if (found.repeated) return std::unexpected(invalid("a draft wrap repeats a single-value tag"));
  if (!tags::has_value(*found.tag)) return std::unexpected(invalid("a draft wrap tag is empty"));
  return std::string_view((*found.tag)[1]);
}

std::expected<void, error::DomainError> ciphertext(std::string_view content) {
  if (!nip44::payload_shape(content)) return std::unexpected(invalid("draft content must be NIP-44 ciphertext"));
  return {};
}

std::expected<void, error::DomainError> expiration(tags::Tags tags) {
  const tags::Single found = tags::single(tags, "expiration");
  if (found.tag == nullptr) return {};
  if (found.repeated) return std::unexpected(invalid("a draft wrap has one expiration"));
  // has_value comes first because it guards the read of element 1.
  if (!tags::has_value(*found.tag) || !rule::number((*found.tag)[1], rule::lenient_u64)) {
    return std::unexpected(invalid("a draft expiration must be unix seconds"));
  }
  return {};
}

std::expected<void, error::DomainError> validate_draft_wrap(const event::Event& event) {
  if (event.kind != 31234) return std::unexpected(invalid("a draft wrap has kind 31234"));
  auto d = one(event.tags, "d");
  if (!d) return std::unexpected(std::move(d.error()));
  if (!*d) return std::unexpected(invalid("a draft wrap requires one d tag"));
  auto k = one(event.tags, "k");
  if (!k) return std::unexpected(std::move(k.error()));
  if (!*k) return std::unexpected(invalid("a draft wrap requires one k tag"));
  if (!rule::number(**k, rule::lenient_u16)) return std::unexpected(invalid("a draft k tag must be an event kind"));
  if (auto ok = expiration(event.tags); !ok) return ok;
  // NIP-37 uses blank content to mark a draft as deleted, so a wrap may be empty. The checkpoint
  // and the relay list have no such exception.
  if (event.content.empty()) return {};
  return ciphertext(event.content);
}

std::expected<void, error::DomainError> validate_checkpoint(const event::Event& event) {
  if (event.kind != 1234) return std::unexpected(invalid("a draft checkpoint has kind 1234"));
  auto a = one(event.tags, "a");
  if (!a) return std::unexpected(std::move(a.error()));
  if (!*a) return std::unexpected(invalid("a draft checkpoint requires one a tag"));
  auto address = replacement::ReplacementAddress::from_str(**a);
  if (!address) return std::unexpected(std::move(address.error()));
  // An address that parses can still be of another kind or have an empty d part; neither can point
  // to a draft wrap.
  if (address->kind != 31234 || address->d.empty()) {
    return std::unexpected(invalid("a draft checkpoint addresses a kind 31234 draft"));
  }
  return ciphertext(event.content);
}

std::expected<void, error::DomainError> validate_private_relays(const event::Event& event) {
  if (event.kind != 10013) return std::unexpected(invalid("a private relay list has kind 10013"));
  // A relay tag would publish in clear text what the encrypted content is meant to hide.
  if (tags::any(event.tags, "relay")) {
    return std::unexpected(invalid("a private relay list keeps relay URLs in the content"));
  }
  return ciphertext(event.content);
}

}  // namespace nostr::domain::draft
