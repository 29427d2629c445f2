/*
 * Collects the r tags of a relay list in one pass, and a single bad tag refuses the whole list
 * instead of being skipped.
 */
#include "nostr/domain/relay_list.h"

#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::relay_list {

std::expected<RelayList, error::DomainError> open_relay_list(const event::Event& event) {
  if (event.kind != 10002) return std::unexpected(error::InvalidEvent{"a relay list has kind 10002"});
  const auto refuse = [] {
    return std::unexpected(error::InvalidEvent{"kind 10002 requires valid r relay tags and read/write markers"});
  };
  RelayList list;
  for (const auto& tag : tags::with_name(event.tags, "r")) {
    if (tag.size() < 2 || tag.size() > 3 || !rule::matches(tag[1], rule::relay)) return refuse();
    // Two elements mean both directions. A third must be exactly "read" or "write", so an empty
    // marker is refused, as is a fourth element.
    RelayMarker marker = RelayMarker::Both;
    if (tag.size() == 3) {
      if (tag[2] == "read") {
        marker = RelayMarker::Read;
      } else if (tag[2] == "write") {
        marker = RelayMarker::Write;
      } else {
        return refuse();
      }
    }
    list.relays.push_back({tag[1], marker});
  }
  if (list.relays.empty()) return refuse();
  return list;
}

}  // namespace nostr::domain::relay_list
