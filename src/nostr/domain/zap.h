#pragma once
// NIP-57 zaps: the value tests of zap tags and the zap split, which divides an
// amount among the receivers that an event's zap tags name, by weight. Any event
// may carry zap tags; the kind dispatcher checks them on every event.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions;
// any thread may call them.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::zap {

// One zap tag: ["zap", receiver, relay, weight?].
struct ZapShare {
  std::string receiver;  // 64 lower-case hex characters, as written
  std::string relay;     // as written
  // The tag's weight; 0 for a tag without one while another tag has one; 1 for
  // every share when no tag has a weight.
  std::uint64_t weight = 0;
  // This receiver's part of the amount given to `zap_split`, in millisatoshis.
  std::uint64_t amount_msat = 0;

  bool operator==(const ZapShare&) const = default;
};

// The zap shares of `event` in tag order, with `amount_msat` divided by weight:
// floor(amount × weight / sum) each, computed exactly, and the remainder to the
// first share whose weight is not 0, so the parts add up to the amount. A sum of
// 0 leaves every part at 0. No zap tags: an empty list.
std::expected<std::vector<ZapShare>, error::DomainError> zap_split(const event::Event& event,
                                                                  std::uint64_t amount_msat);

// `text` when it is 64 lower-case hex characters, else InvalidEvent(`message`).
std::expected<std::string_view, error::DomainError> pubkey(std::string_view text, std::string_view message);
// 1 to 20 ASCII digits, no leading zero but "0", within 64 bits; else "a zap
// amount is millisatoshis".
std::expected<std::uint64_t, error::DomainError> millisats(std::string_view text);
// "ws://" or "wss://", at most 2,048 bytes, no white space ("ws://" alone passes).
bool is_relay(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::zap
