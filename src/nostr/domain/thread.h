#pragma once
// NIP-7D forum threads (kind 11): an optional title and the content. Refusals are
// DomainError::InvalidEvent with a fixed sentence. Pure functions; any thread may
// call them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::thread {

struct ForumThread {
  std::optional<std::string> title;  // the first title tag's value, not empty
  std::string content;
  bool operator==(const ForumThread&) const = default;
};

std::expected<ForumThread, error::DomainError> open_thread(const event::Event& event);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::thread
