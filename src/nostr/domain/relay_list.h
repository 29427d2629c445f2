#pragma once
// NIP-65 relay lists (kind 10002): the relays a user reads from and writes to, one
// r tag each with an optional "read" or "write" marker. Any malformed r tag, and a
// list without one, is refused with one sentence. Pure functions; any thread may
// call them.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::relay_list {

enum class RelayMarker : std::uint8_t { Read, Write, Both };

struct ListedRelay {
  std::string url;  // as written
  RelayMarker marker = RelayMarker::Both;
  bool operator==(const ListedRelay&) const = default;
};

struct RelayList {
  std::vector<ListedRelay> relays;  // in tag order, never empty, repeats kept
  bool operator==(const RelayList&) const = default;
};

std::expected<RelayList, error::DomainError> open_relay_list(const event::Event& event);

}  // namespace nostr::domain::relay_list
