#pragma once
// NIP-02 follow lists (kind 3): the p tags of the list, each a followed key with
// an optional relay and petname. Refusals are DomainError::InvalidEvent with a
// fixed sentence. Pure functions; any thread may call them.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::follow {

struct Follow {
  std::string pubkey;   // 64 lower-case hex characters
  std::string relay;    // a ws(s) URL, or empty
  std::string petname;  // as written, or empty
  bool operator==(const Follow&) const = default;
};

// The p tags of a follow list's tags, in order; other tags are ignored. A key may
// be followed once: repeats are found through a set, so a long list reads in
// O(n log n).
std::expected<std::vector<Follow>, error::DomainError> parse_follow_list(tags::Tags tags);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::follow
