#pragma once
// The outward shape of NIP-17 private-message events, judged without decrypting
// anything: a gift wrap (kind 1059) names exactly one recipient in a p tag, and an
// inbox relay list (kind 10050) names one or more ws:// or wss:// relays. Only tags
// with a value count here. Pure functions; any thread may call them.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::nip17 {

std::expected<void, domain::error::DomainError> validate_inbox(const domain::event::Event& event);
// The relay values of an inbox list, in tag order.
std::expected<std::vector<std::string>, domain::error::DomainError> inbox_relays(const domain::event::Event& event);
std::expected<void, domain::error::DomainError> validate_gift_wrap(const domain::event::Event& event);
// 5 to 2,048 bytes, beginning "ws://" or "wss://", with no Unicode white space.
bool is_relay(std::string_view text);

}  // namespace nostr::nip17
