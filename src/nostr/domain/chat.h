#pragma once
// Chat messages (kind 9): free text that may quote other events in q tags, each
// with an optional relay or web hint and an optional author. Refusals are
// DomainError::InvalidEvent with a fixed sentence. Pure functions; any thread may
// call them.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::chat {

struct ChatQuote {
  std::string target;                 // an event id or an address, as written
  std::optional<std::string> relay;   // element 2 when the tag has one
  std::optional<std::string> author;  // element 3 when the tag has one
  bool operator==(const ChatQuote&) const = default;
};

struct Chat {
  std::string content;
  std::vector<ChatQuote> quotes;
  bool operator==(const Chat&) const = default;
};

std::expected<Chat, error::DomainError> open_chat(const event::Event& event);

}  // namespace nostr::domain::chat
