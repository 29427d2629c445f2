#pragma once
// Public messages (kind 24): a message to one or more receivers named in p tags,
// never part of a thread (no e tags), with an optional expiry. Refusals are
// DomainError::InvalidEvent with a fixed sentence. Pure functions; any thread may
// call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::public_message {

struct MessageReceiver {
  std::string pubkey;
  std::optional<std::string> relay;  // element 2 when the tag has one
  bool operator==(const MessageReceiver&) const = default;
};

struct PublicMessage {
  std::vector<MessageReceiver> receivers;  // never empty
  std::string content;
  std::optional<std::uint64_t> expiration;
  bool operator==(const PublicMessage&) const = default;
};

std::expected<PublicMessage, error::DomainError> open_public_message(const event::Event& event);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::public_message
