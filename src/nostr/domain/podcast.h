#pragma once
// Podcasts: a show (kind 10154, published by the show's own key) with its title,
// artwork, description, web sites and credits; an episode (kind 54) with its audio
// files; and a person's list of the shows it publishes (kind 10064).
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; hex errors never
// surface. Repeats are found through hash sets. Pure functions; any thread may
// call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::podcast {

enum class PodcastRole : std::uint8_t { Host, Cohost, Editor };

struct PodcastCredit {
  std::string pubkey;
  std::optional<PodcastRole> role;
  bool operator==(const PodcastCredit&) const = default;
};

struct PodcastShow {
  std::string pubkey;
  std::string title;
  std::optional<std::string> image;
  std::optional<std::string> description;
  std::vector<std::string> websites;
  std::vector<PodcastCredit> credits;
  bool operator==(const PodcastShow&) const = default;
};

struct PodcastAudio {
  std::string url;
  std::optional<std::string> media_type;
  bool operator==(const PodcastAudio&) const = default;
};

struct PodcastEpisode {
  std::string title;
  std::optional<std::string> image;
  std::optional<std::string> description;
  std::vector<PodcastAudio> audio;  // at least one, no URL twice
  std::string content;
  bool operator==(const PodcastEpisode&) const = default;
};

struct AuthoredPodcasts {
  std::string pubkey;
  std::vector<std::string> shows;  // no key twice
  bool operator==(const AuthoredPodcasts&) const = default;
};

std::expected<PodcastShow, error::DomainError> open_podcast_show(const event::Event& event);
std::expected<PodcastEpisode, error::DomainError> open_podcast_episode(const event::Event& event);
std::expected<AuthoredPodcasts, error::DomainError> open_authored_podcasts(const event::Event& event);

std::expected<std::string, error::DomainError> pubkey(std::string_view text);
// "https://" or "http://", a non-empty authority, at most 2,048 bytes, no white space.
bool http_url(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::podcast
