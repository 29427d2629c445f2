#pragma once
// NIP-58 badges: a badge definition (kind 30009), a badge award (kind 8), a badge
// set (kind 30008 under any identifier but "profile_badges") and a profile's list
// of accepted badges (kind 10008, or kind 30008 with d "profile_badges"). Refusals
// are DomainError::InvalidEvent with a fixed sentence; hex and address errors
// never surface. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"

namespace nostr::domain::badge {

struct BadgeImage {
  std::string url;                                                    // http(s) with a host, at most 2,048 bytes
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;  // width, height, each from 1
  bool operator==(const BadgeImage&) const = default;
};

struct BadgeDefinition {
  std::string identifier;
  std::optional<std::string> name, description;
  std::optional<BadgeImage> image;
  std::vector<BadgeImage> thumbs;
  bool operator==(const BadgeDefinition&) const = default;
};

struct AwardRecipient {
  std::string pubkey;
  std::optional<std::string> relay;
  bool operator==(const AwardRecipient&) const = default;
};

struct BadgeAward {
  replacement::ReplacementAddress definition;  // kind 30009
  std::vector<AwardRecipient> recipients;      // never empty
  bool operator==(const BadgeAward&) const = default;
};

// A definition paired with the award that granted it.
struct ProfileBadge {
  replacement::ReplacementAddress definition;  // kind 30009
  std::string award_id;
  std::optional<std::string> award_relay;
  bool operator==(const ProfileBadge&) const = default;
};

struct BadgeSet {
  std::string identifier;
  std::vector<ProfileBadge> badges;
  bool operator==(const BadgeSet&) const = default;
};

struct ProfileBadges {
  std::vector<ProfileBadge> badges;
  std::vector<replacement::ReplacementAddress> sets;  // kind 30008 badge sets referred to
  bool addressable = false;                           // read from kind 30008
  bool operator==(const ProfileBadges&) const = default;
};

std::expected<BadgeDefinition, error::DomainError> open_badge_definition(const event::Event& event);
std::expected<BadgeAward, error::DomainError> open_badge_award(const event::Event& event);
std::expected<BadgeSet, error::DomainError> open_badge_set(const event::Event& event);
std::expected<ProfileBadges, error::DomainError> open_profile_badges(const event::Event& event);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::badge
