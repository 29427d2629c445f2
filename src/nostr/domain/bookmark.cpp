/*
 * Opens a kind 39701 event by checking its d tag first and its optional tags afterwards. The d
 * value goes through bookmark_identifier, and the event passes only when that function hands the
 * value back unchanged, so a stored identifier is already in canonical form. The first check that
 * fails ends the call with its refusal, so a partly filled Bookmark is not returned.
 */
#include "nostr/domain/bookmark.h"

#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::bookmark {
namespace {

// The text after a scheme without its user info, or the refusal when no host follows.
std::expected<std::string_view, error::DomainError> after_user_info(std::string_view rest) {
  // An '@' ends user info only when no slash stands before it: "user@host/x" becomes "host/x",
  // while "host/@name" stays whole because its '@' belongs to the path.
  const auto at = rest.find('@');
  if (at != std::string_view::npos && rest.substr(0, at).find('/') == std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  if (rest.empty() || rest.front() == '/') return std::unexpected(invalid("a bookmark URI names a host"));
  return rest;
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<std::string, error::DomainError> bookmark_identifier(std::string_view text) {
  if (!rule::fits(text, {.min_bytes = 1, .max_bytes = 2048, .white_space = false})) {
    return std::unexpected(invalid("a bookmark URI contains 1 to 2048 characters and no whitespace"));
  }
  if (text.starts_with("https://")) {
    auto rest = after_user_info(text.substr(8));
    if (!rest) return std::unexpected(std::move(rest.error()));
    return std::string(*rest);
  }
  if (text.starts_with("http://")) {
    auto rest = after_user_info(text.substr(7));
    if (!rest) return std::unexpected(std::move(rest.error()));
    // The http text comes back whole, user info included; the call above only serves to refuse a
    // missing host.
    return std::string(text);
  }
  if (text.find("://") != std::string_view::npos || text.starts_with('/')) {
    return std::unexpected(invalid("a bookmark d tag omits the https scheme and keeps other schemes intact"));
  }
  return std::string(text);
}

std::expected<Bookmark, error::DomainError> open_bookmark(const event::Event& event) {
  if (event.kind != 39701) return std::unexpected(invalid("a web bookmark has kind 39701"));
  const tags::Single d = tags::single(event.tags, "d");
  if (d.tag == nullptr || d.repeated || d.tag->size() < 2)
    return std::unexpected(invalid("a web bookmark has one d tag"));
  const std::string& value = (*d.tag)[1];
  auto identifier = bookmark_identifier(value);
  if (!identifier) return std::unexpected(std::move(identifier.error()));
  if (*identifier != value) {
    return std::unexpected(
        invalid("a bookmark d tag omits the characters before the hostname when the scheme is https"));
  }
  Bookmark bookmark{value, std::nullopt, {}, std::nullopt, event.content};
  constexpr std::string_view bad_time = "a bookmark published_at is one unix timestamp";
  auto published = tags::optional_value(event.tags, "published_at", invalid(bad_time));
  if (!published) return std::unexpected(std::move(published.error()));
  // The outer result was the refusal; this inner optional is empty when the tag is absent.
  if (*published) {
    auto seconds = rule::number(**published, rule::canonical_u64);
    if (!seconds) return std::unexpected(invalid(bad_time));
    bookmark.published_at = *seconds;
  }
  // Topics keep tag order and repeats, and one bad t tag refuses the whole bookmark.
  for (const auto& tag : tags::with_name(event.tags, "t")) {
    if (!tags::has_value(tag)) return std::unexpected(invalid("a bookmark topic is non-empty"));
    bookmark.topics.push_back(tag[1]);
  }
  auto title = tags::optional_value(event.tags, "title", invalid("a bookmark title is one non-empty value"));
  if (!title) return std::unexpected(std::move(title.error()));
  if (*title) bookmark.title = std::string(**title);
  return bookmark;
}

}  // namespace nostr::domain::bookmark
