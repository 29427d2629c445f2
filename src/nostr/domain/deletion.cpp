/*
 * Builds a deletion request from a kind 5 event by collecting its e and a tag values into sets, so
 * a repeated reference is kept once.
 */
#include "nostr/domain/deletion.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::deletion {

std::expected<DeletionRequest, error::DomainError> DeletionRequest::from_event(const event::Event& event) {
  if (event.kind != 5) return std::unexpected(error::NotDeletionRequest{});
  DeletionRequest request{event.id, event.pubkey, event.created_at, {}, {}};
  for (std::string_view id : tags::values(event.tags, "e")) {
    if (hex::decode_lower_hex<32>(id, "deleted event id")) request.event_ids.emplace(id);
  }
  for (std::string_view text : tags::values(event.tags, "a")) {
    auto address = replacement::ReplacementAddress::from_str(text);
    // An author can delete only their own events, so an address under another pubkey is skipped.
    if (address && address->pubkey == event.pubkey) request.addresses.insert(std::move(*address));
  }
  return request;
}

}  // namespace nostr::domain::deletion
