/*
 * Turns p tags into follows in one pass, checking each tag's length, key, repetition and relay in
 * that order, so the first fault refuses the whole list, while a list without p tags gives an
 * empty result.
 */
#include "nostr/domain/follow.h"

#include <set>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"

namespace nostr::domain::follow {

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<std::vector<Follow>, error::DomainError> parse_follow_list(tags::Tags tags) {
  std::vector<Follow> follows;
  std::set<std::string_view> seen;
  for (const auto& tag : tags::with_name(tags, "p")) {
    if (tag.size() < 2 || tag.size() > 4) {
      return std::unexpected(invalid("NIP-02 p tag must name a pubkey, an optional relay, and an optional petname"));
    }
    if (!hex::decode_lower_hex<32>(tag[1], "follow pubkey")) {
      return std::unexpected(invalid("NIP-02 follow pubkey must be 32 lowercase hex bytes"));
    }
    if (!seen.insert(tag[1]).second) return std::unexpected(invalid("NIP-02 follow list names a pubkey twice"));
    Follow follow{tag[1], {}, {}};
    // An empty third element counts as no relay, which lets a tag carry a petname alone: {"p",
    // key, "", "al"} gives an empty relay and the petname "al".
    if (tag.size() > 2 && !tag[2].empty()) {
      if (!rule::matches(tag[2], rule::relay_with_host)) {
        return std::unexpected(invalid("NIP-02 relay must be empty or a ws:// or wss:// URL"));
      }
      follow.relay = tag[2];
    }
    if (tag.size() > 3) follow.petname = tag[3];
    follows.push_back(std::move(follow));
  }
  return follows;
}

}  // namespace nostr::domain::follow
