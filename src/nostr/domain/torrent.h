#pragma once
// NIP-35 torrents (kind 2003): a BitTorrent info hash with its files, trackers,
// catalog ids and topics; and torrent comments (kind 2004), NIP-10 style replies to
// a torrent. Refusals are DomainError::InvalidEvent with a fixed sentence; hex
// errors never surface. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::torrent {

struct TorrentFile {
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const TorrentFile&) const = default;
};

struct MediaId {
  std::string media;
  std::uint64_t id = 0;
  bool operator==(const MediaId&) const = default;
};

struct CatalogId {
  struct Tcat {
    std::vector<std::string> segments;
    bool operator==(const Tcat&) const = default;
  };
  struct Newznab {
    std::uint32_t category = 0;
    bool operator==(const Newznab&) const = default;
  };
  struct Imdb {
    std::string id;  // "tt" and the digits
    bool operator==(const Imdb&) const = default;
  };
  struct Tmdb : MediaId {};
  struct Ttvdb : MediaId {};
  struct Mal : MediaId {};
  struct Anilist : MediaId {};
  std::variant<Tcat, Newznab, Imdb, Tmdb, Ttvdb, Mal, Anilist> value;
  bool operator==(const CatalogId&) const = default;
};

struct Torrent {
  std::optional<std::string> title;
  std::string content;
  std::string info_hash;           // 40 lower-case hex or 32 upper-case base32 characters
  std::vector<TorrentFile> files;  // never empty
  std::vector<std::string> trackers;
  std::vector<CatalogId> catalog_ids;
  std::vector<std::string> topics;
  bool operator==(const Torrent&) const = default;
};

// The thread a comment's e tags name, before it becomes the comment's.
struct ThreadRefs {
  std::optional<std::string> root;
  std::string parent;
  std::vector<std::string> mentions;
  bool operator==(const ThreadRefs&) const = default;
};

struct TorrentComment {
  std::string content;
  std::optional<std::string> root;
  std::string parent;
  std::vector<std::string> mentions;
  std::vector<std::string> participants;
  bool operator==(const TorrentComment&) const = default;
};

std::expected<Torrent, error::DomainError> open_torrent(const event::Event& event);
std::expected<TorrentComment, error::DomainError> open_torrent_comment(const event::Event& event);

// The value of the one tag named `name`, or none.
std::expected<std::optional<std::string_view>, error::DomainError> one_text(tags::Tags tags, std::string_view name);
std::expected<std::string, error::DomainError> info_hash(std::string_view text);
// "media:number" (lower-case letters; a decimal within 64 bits).
std::expected<MediaId, error::DomainError> media_id(std::string_view text, std::string_view catalog);
// A mal id: `media_id`, and the media "anime" or "manga".
std::expected<MediaId, error::DomainError> typed_id(std::string_view text);
// One i tag value: a catalog id of a known prefix.
std::expected<CatalogId, error::DomainError> catalog_id(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::torrent
