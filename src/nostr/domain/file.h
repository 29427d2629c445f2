#pragma once
// NIP-94 file metadata (kind 1063): one file published elsewhere, with its URL,
// MIME type and SHA-256 hash, and optional size, dimensions, torrent references,
// blurhash preview, thumbnail, preview image, summary, alternative text, fallback
// URLs and storage service. Tags of other names are ignored.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; hex errors never
// surface. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::file {

struct FileImage {
  std::string url;                    // an http(s) URL
  std::optional<std::string> sha256;  // 64 lower-case hex characters
  bool operator==(const FileImage&) const = default;
};

struct FileMetadata {
  std::string url;
  std::string mime_type;  // lower case
  std::string sha256;
  std::optional<std::string> source_sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> width, height;  // both or neither
  std::optional<std::string> magnet;
  std::optional<std::string> infohash;  // 40 or 64 lower-case hex characters
  std::optional<std::string> blurhash;
  std::vector<std::string> fallbacks;
  std::optional<std::string> service;
  std::optional<FileImage> thumb, image;
  std::optional<std::string> summary, alt;
  std::string content;
  bool operator==(const FileMetadata&) const = default;
};

std::expected<FileMetadata, error::DomainError> open_file_metadata(const event::Event& event);

// "https://" or "http://", a non-empty authority, at most 2,048 bytes, no white
// space; a fragment is allowed.
bool http_url(std::string_view text);
// 6 to 100 bytes of the 83-character blurhash alphabet.
bool blurhash_ok(std::string_view text);
// "<width>x<height>", each canonical decimal from 1 within 32 bits; else "a file
// dimension is <width>x<height>".
std::expected<std::pair<std::uint32_t, std::uint32_t>, error::DomainError> pixels(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::file
