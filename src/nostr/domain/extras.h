#pragma once
// NIP-24 extras: the profile fields that kind 0 metadata may carry beside the
// basic ones, and the hashtag check that the kind dispatcher runs on every event
// (every t tag is a non-empty lower-case text).
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; the JSON reader's
// own words never surface. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::extras {

struct ProfileBirthday {
  // No range is imposed: month 13 and day 0 are read as written.
  std::optional<std::uint64_t> year, month, day;
  bool operator==(const ProfileBirthday&) const = default;
};

struct ProfileExtras {
  std::optional<std::string> display_name;
  std::optional<std::string> website;  // begins "http://" or "https://"
  std::optional<std::string> banner;   // begins "http://" or "https://"
  std::optional<bool> bot;
  std::optional<ProfileBirthday> birthday;  // present for any birthday object, even {}
  bool operator==(const ProfileExtras&) const = default;
};

// Kind 0: the five keys of the JSON object in the content (read by the general
// JSON reader); every other key is ignored.
std::expected<ProfileExtras, error::DomainError> open_profile_extras(const event::Event& event);

// Every t tag has a non-empty value without upper-case letters (A to Z, and from
// U+00C0 on every character with the Unicode Uppercase property); else "a t tag
// value is a lowercase hashtag".
std::expected<void, error::DomainError> lowercase_hashtags(const event::Event& event);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::extras
