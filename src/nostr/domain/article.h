#pragma once
// NIP-23 long-form articles (kind 30023): the metadata tags, the event and address
// references of the tags, the rules the Markdown content keeps (no hard line break
// inside a paragraph, no HTML in paragraph text, closed code fences), and the
// "nostr:" references inside the content. Kind 30024 drafts are refused.
//
// The relay test `is_relay` is also the comment reader's. Refusals are
// DomainError::InvalidEvent with a fixed sentence, except a bad a tag address,
// whose InvalidReplacementAddress passes through. Pure functions, linear in the
// size of the event; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::article {

struct Article {
  std::string identifier;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> image;
  std::optional<std::uint64_t> published_at;
  std::vector<std::string> topics;
  std::vector<std::string> references;  // the identifiers after "nostr:", in order
  std::string content;
  bool operator==(const Article&) const = default;
};

std::expected<Article, error::DomainError> open_article(const event::Event& event);

// The value of the one tag named `name`, or none.
std::expected<std::optional<std::string_view>, error::DomainError> one(tags::Tags tags, std::string_view name);
std::expected<std::optional<std::string>, error::DomainError> optional_text(tags::Tags tags, std::string_view name);
std::expected<void, error::DomainError> check_markdown(std::string_view content);
std::expected<void, error::DomainError> check_pointers(tags::Tags tags);
std::expected<std::vector<std::string>, error::DomainError> nostr_references(std::string_view content);

// "http://" or "https://" and no white space; any length, the scheme alone passes.
bool is_http(std::string_view text);
// "ws://" or "wss://", 5 to 2,048 bytes, no white space ("ws://" alone passes).
bool is_relay(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::article
