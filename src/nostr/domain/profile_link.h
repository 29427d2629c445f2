#pragma once
// NIP-39 profile identity links (kind 10011): the external identities a user
// claims, each an i tag ["i", "platform:identity", proof, ...]. The form of the
// claims of GitHub, Twitter, Mastodon and Telegram is checked; nothing is fetched.
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions;
// any thread may call them.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::profile_link {

struct IdentityClaim {
  std::string platform;            // as written
  std::string identity;            // ASCII lower-cased
  std::string proof;               // lower-cased for "github", else as written
  std::vector<std::string> extra;  // the elements after the proof
  bool operator==(const IdentityClaim&) const = default;
};

struct ProfileLinks {
  std::vector<IdentityClaim> claims;  // never empty
  bool operator==(const ProfileLinks&) const = default;
};

std::expected<ProfileLinks, error::DomainError> open_profile_links(const event::Event& event);
// One i tag.
std::expected<IdentityClaim, error::DomainError> claim(const event::Tag& tag);
// The platform's form rules for the (lower-cased) identity and proof; true for a
// platform without rules.
bool known(std::string_view platform, std::string_view identity, std::string_view proof);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::profile_link
