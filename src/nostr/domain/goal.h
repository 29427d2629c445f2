#pragma once
// NIP-75 zap goals: the goal tags that point any event at a zap goal, and the
// relay test of goal tags. The kind dispatcher reads goal tags on every event.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions;
// any thread may call them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::goal {

// One goal tag: ["goal", event id, relay?].
struct GoalReference {
  std::string event_id;              // 64 lower-case hex characters, as written
  std::optional<std::string> relay;  // where the goal event can be found

  bool operator==(const GoalReference&) const = default;
};

// The goal tags of `event` in tag order (none: an empty list).
std::expected<std::vector<GoalReference>, error::DomainError> open_goal_references(const event::Event& event);

// "ws://" or "wss://", 7 to 2,048 bytes in all, no white space: "wss://a"
// passes, "ws://a" and "ws://" fail.
bool relay_url(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::goal
