#pragma once
// NIP-75 zap goals: the zap goal itself (kind 9041), a fundraising target in
// millisatoshis with the relays that count zaps towards it, what it links to and
// its zap split; and the goal tags that point any event at a zap goal, which the
// kind dispatcher reads on every event.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions;
// any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"
#include "nostr/domain/zap.h"

namespace nostr::domain::goal {

// One goal tag: ["goal", event id, relay?].
struct GoalReference {
  std::string event_id;              // 64 lower-case hex characters, as written
  std::optional<std::string> relay;  // where the goal event can be found

  bool operator==(const GoalReference&) const = default;
};

// What a goal links to: an addressable or replaceable event (an a tag) or a web
// page (an r tag).
struct GoalSubject {
  using Case = std::variant<replacement::ReplacementAddress, std::string>;  // Address, Url
  Case value;
  bool operator==(const GoalSubject&) const = default;
};

struct ZapGoal {
  std::uint64_t amount_msat = 0;           // the target; 0 allowed
  std::optional<std::uint64_t> closed_at;  // unix seconds, never compared with a clock
  std::string description;                 // the content; never empty
  std::vector<std::string> relays;         // never empty, all distinct
  std::vector<GoalSubject> subjects;       // a and r tags in order
  std::vector<zap::ZapShare> splits;       // the zap split of `amount_msat`
  std::optional<std::string> image;        // an http(s) URL
  std::optional<std::string> summary;      // never empty
  bool operator==(const ZapGoal&) const = default;
};

std::expected<ZapGoal, error::DomainError> open_zap_goal(const event::Event& event);

// The first tag named `name`, none, or "a goal repeats an optional tag" when
// another follows.
std::expected<const event::Tag*, error::DomainError> one(std::span<const event::Tag> tags, std::string_view name);
// Canonical decimal within 64 bits; else InvalidEvent(`message`).
std::expected<std::uint64_t, error::DomainError> whole(std::string_view text, std::string_view message);
// The items of the one relays tag, each passing `relay_url`, all distinct.
std::expected<std::vector<std::string>, error::DomainError> relays(std::span<const event::Tag> tags);
// The a and r tags in order.
std::expected<std::vector<GoalSubject>, error::DomainError> subjects(std::span<const event::Tag> tags);
// "https://" or "http://", a non-empty authority, at most 2,048 bytes, no white space.
bool http_url(std::string_view text);

// The goal tags of `event` in tag order (none: an empty list).
std::expected<std::vector<GoalReference>, error::DomainError> open_goal_references(const event::Event& event);

// "ws://" or "wss://", 7 to 2,048 bytes in all, no white space: "wss://a"
// passes, "ws://a" and "ws://" fail.
bool relay_url(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::goal
