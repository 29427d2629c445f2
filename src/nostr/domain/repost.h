#pragma once
// NIP-18 reposts: kind 6 reposts a text note, kind 16 any other kind. The one e tag
// names the reposted event and a relay; the content is empty or the reposted event
// itself as JSON, which must then be well formed, correctly signed, unprotected and
// agree with the tags. Only the embedded note's own refusals (kind 6) pass through;
// every other lower-level error is replaced by a sentence of this module.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions; any
// thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::repost {

struct Repost {
  std::string event_id;
  std::string relay;
  // The embedded event's author, else the first p tag's key, else none.
  std::optional<std::string> author;
  std::optional<replacement::ReplacementAddress> address;  // kind 16 only
  std::vector<std::string> quotes;
  // Kind 6: 1 with an embedded note. Kind 16: the embedded kind, else the k value.
  std::optional<std::uint16_t> reposted_kind;
  std::uint16_t kind = 0;
  bool operator==(const Repost&) const = default;
};

std::expected<Repost, error::DomainError> open_repost(const event::Event& event);

// "ws://" or "wss://", 5 to 2,048 bytes, no white space.
bool is_relay(std::string_view text);
std::expected<std::string, error::DomainError> pubkey(std::string_view text);
// The one tag named `name`, or none; `message` when there are two or more.
std::expected<const event::Tag*, error::DomainError> optional_tag(tags::Tags tags, std::string_view name,
                                                                  std::string_view message);
// The p keys in tag order.
std::expected<std::vector<std::string>, error::DomainError> participants(tags::Tags tags);
// The q values in tag order, as written.
std::expected<std::vector<std::string>, error::DomainError> quotes(tags::Tags tags);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::repost
