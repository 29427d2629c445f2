#pragma once
// NIP-38 user statuses (kind 30315): what a user is doing ("general", "music" or
// another type named by the d tag), an optional link to a URL, a profile, an event
// or an address, and an optional expiry. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::status {

struct StatusType {
  struct General {
    bool operator==(const General&) const = default;
  };
  struct Music {
    bool operator==(const Music&) const = default;
  };
  struct Other {
    std::string value;
    bool operator==(const Other&) const = default;
  };
  std::variant<General, Music, Other> value;
  bool operator==(const StatusType&) const = default;
};

struct UserStatus {
  StatusType status_type;
  std::string content;
  std::optional<std::string> link;  // the first r, e, p or a tag that qualifies
  std::optional<std::uint64_t> expiration;
  bool operator==(const UserStatus&) const = default;
};

std::expected<UserStatus, error::DomainError> open_user_status(const event::Event& event);

}  // namespace nostr::domain::status
