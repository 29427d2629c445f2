#pragma once
// NIP-B0 web bookmarks (kind 39701): the d tag names the bookmarked page, written
// without its "https://" scheme and user info (other schemes stay), with an
// optional publication time, topics and title. Refusals are
// DomainError::InvalidEvent with a fixed sentence. Pure functions; any thread may
// call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::bookmark {

struct Bookmark {
  std::string identifier;  // the d value
  std::optional<std::uint64_t> published_at;
  std::vector<std::string> topics;
  std::optional<std::string> title;
  std::string content;
  bool operator==(const Bookmark&) const = default;
};

std::expected<Bookmark, error::DomainError> open_bookmark(const event::Event& event);

// The canonical identifier of a d value: an https URL loses its scheme and user
// info; an http URL and a scheme-less text stay as they are.
std::expected<std::string, error::DomainError> bookmark_identifier(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::bookmark
