#pragma once
// NIP-72 moderated communities: the community definition (kind 34550), a
// moderator's approval of a post (kind 4550), a post to a community (a kind 1111
// comment rooted at the community) and a cross-post of an event into communities
// (a kind 6 or 16 repost naming them).
//
// Refusals are DomainError::InvalidEvent with a fixed sentence, except those of the
// comment scope reader and the repost reader, which pass through; hex, address,
// JSON and event-check errors never surface. Pure functions; any thread may call
// them.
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
#include "nostr/domain/tags.h"

namespace nostr::domain::community {

struct CommunityModerator {
  std::string pubkey;
  std::optional<std::string> relay;
  bool operator==(const CommunityModerator&) const = default;
};

enum class CommunityRelayMarker : std::uint8_t { Author, Requests, Approvals };

struct CommunityRelay {
  std::string url;
  std::optional<CommunityRelayMarker> marker;
  bool operator==(const CommunityRelay&) const = default;
};

struct CommunityImage {
  std::string url;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // width, height
  bool operator==(const CommunityImage&) const = default;
};

struct Community {
  std::string author;
  std::string identifier;
  std::vector<CommunityModerator> moderators;
  std::vector<CommunityRelay> relays;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<CommunityImage> image;
  bool operator==(const Community&) const = default;
};

struct CommunityPost {
  replacement::ReplacementAddress community;
  std::string content;
  bool top_level = false;
  bool operator==(const CommunityPost&) const = default;
};

struct CommunityApproval {
  std::vector<replacement::ReplacementAddress> communities;  // never empty
  std::string author;
  std::optional<std::string> post_id;
  std::optional<replacement::ReplacementAddress> post_address;
  std::optional<std::uint16_t> kind;
  bool operator==(const CommunityApproval&) const = default;
};

std::expected<Community, error::DomainError> open_community(const event::Event& event);
std::expected<CommunityApproval, error::DomainError> open_community_approval(const event::Event& event);
std::expected<CommunityPost, error::DomainError> open_community_post(const event::Event& event);
// The communities a repost names, in tag order, never empty.
std::expected<std::vector<replacement::ReplacementAddress>, error::DomainError> open_community_repost(
    const event::Event& event);

// The kind 34550 addresses of the a tags, in tag order, never empty.
std::expected<std::vector<replacement::ReplacementAddress>, error::DomainError> community_addresses(tags::Tags tags);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::community
