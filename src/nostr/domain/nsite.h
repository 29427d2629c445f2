#pragma once
// Static website manifests: a root site (kind 15128, one per author), a named site
// (kind 35128, identified by its d tag) and a site snapshot (kind 5128, a frozen
// copy of a site's file list). A manifest maps absolute file paths to the SHA-256
// digests of their contents, kept on blob servers, and may name those servers,
// related applications, a source, a title, a description, and the site it was
// copied from. The aggregate digest of the files (their sorted "sha256 path" lines,
// hashed) is computed once per manifest and must match a published x tag.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; the hex and
// address readers' own errors never surface. Pure functions; any thread may call
// them.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::nsite {

struct SiteFile {
  std::string path;    // an absolute file path
  std::string sha256;  // 64 lower-case hex characters, as written
  bool operator==(const SiteFile&) const = default;
};

struct SiteManifest {
  std::uint16_t kind = 0;                 // 5128, 15128 or 35128
  std::optional<std::string> identifier;  // named sites only
  std::vector<SiteFile> files;            // never empty, paths distinct
  std::string aggregate;                  // 64 lower-case hex characters
  std::optional<std::string> title, description, source;
  std::vector<std::string> servers;   // blob servers, distinct
  std::vector<std::string> apps;      // addresses of addressable events, distinct
  std::optional<std::string> parent;  // a snapshot's site, or a copied site's parent
  std::optional<std::string> origin;  // a copied site's origin
  bool operator==(const SiteManifest&) const = default;
};

// `snapshot` reads kind 5128; otherwise kinds 15128 and 35128.
std::expected<SiteManifest, error::DomainError> open(const event::Event& event, bool snapshot);

// 3 to 1,024 bytes from "/", non-empty segments other than "." and "..", no white
// space, control character, "#", "?" or "\", and a last segment "name.ext" with an
// alphanumeric extension.
bool absolute_file(std::string_view path);
// SHA-256 of the sorted lines "sha256 path\n", as 64 lower-case hex characters.
std::string site_aggregate(std::span<const SiteFile> files);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::nsite
