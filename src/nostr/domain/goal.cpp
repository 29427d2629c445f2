#include "nostr/domain/goal.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::goal {

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool relay_url(std::string_view text) { return rule::matches(text, rule::relay_of_seven); }

std::expected<std::vector<GoalReference>, error::DomainError> open_goal_references(const event::Event& event) {
  return tags::read_each(event.tags, "goal", [](const event::Tag& tag) -> std::expected<GoalReference, error::DomainError> {
    if (tag.size() != 2 && tag.size() != 3) return std::unexpected(invalid("a goal reference is an event id"));
    if (!hex::decode_lower_hex<32>(tag[1], "goal event id")) {
      return std::unexpected(invalid("a goal reference is an event id"));
    }
    GoalReference reference{tag[1], std::nullopt};
    if (tag.size() == 3) {
      if (!relay_url(tag[2])) return std::unexpected(invalid("a goal reference relay is ws:// or wss://"));
      reference.relay = tag[2];
    }
    return reference;
  });
}

}  // namespace nostr::domain::goal
