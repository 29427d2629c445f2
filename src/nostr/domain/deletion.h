#pragma once
// NIP-09 deletion requests (kind 5): the event ids and the addresses that one
// request asks to delete. Only well-formed references count: e tags whose value is
// not an event id, and a tags that are not addresses of the requester's own
// events, are passed over without refusal.
//
// A plain value; any thread may use it.
#include <cstdint>
#include <expected>
#include <set>
#include <string>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"

namespace nostr::domain::deletion {

struct DeletionRequest {
  std::string id;      // the request event's id
  std::string pubkey;  // the requester
  std::uint64_t created_at = 0;
  std::set<std::string> event_ids;                      // 64 lower-case hex characters each
  std::set<replacement::ReplacementAddress> addresses;  // all with the requester's pubkey

  // NotDeletionRequest unless `event` has kind 5. Reads the e and a tags only.
  static std::expected<DeletionRequest, error::DomainError> from_event(const event::Event& event);

  bool operator==(const DeletionRequest&) const = default;
};

}  // namespace nostr::domain::deletion
