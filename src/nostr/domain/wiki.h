#pragma once
// NIP-54 wikis: articles (kind 30818) under a normalized identifier, with the
// versions they fork or defer to and the links of their content; redirects (kind
// 30819) from one identifier to another article; and merge requests (kind 818)
// that ask an article's author to take in another version.
//
// An identifier is normalized by lower-casing its letters (full Unicode mapping),
// keeping digits, turning white space and "-" into single dashes and dropping the
// rest; the readers accept only identifiers already in that form. Links are found
// line by line in one pass, so a hostile content costs time in proportion to its
// size.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; hex and address
// errors never surface. Pure functions; any thread may call them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::wiki {

struct WikiVersion {
  replacement::ReplacementAddress address;  // kind 30818, normalized d
  std::string event_id;
  std::optional<std::string> relay;  // the a reference's hint, else the e reference's
  bool operator==(const WikiVersion&) const = default;
};

struct WikiLink {
  struct Internal {
    std::string text;
    std::string identifier;  // normalized
    bool operator==(const Internal&) const = default;
  };
  struct External {
    std::string text;
    std::string target;
    bool operator==(const External&) const = default;
  };
  std::variant<Internal, External> value;
  bool operator==(const WikiLink&) const = default;
};

struct WikiArticle {
  std::string identifier;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<WikiVersion> fork;
  std::optional<WikiVersion> defer;
  std::vector<WikiLink> links;
  std::string content;
  bool operator==(const WikiArticle&) const = default;
};

struct WikiRedirect {
  std::string identifier;
  replacement::ReplacementAddress target;
  std::optional<std::string> relay;
  bool operator==(const WikiRedirect&) const = default;
};

struct WikiMerge {
  replacement::ReplacementAddress target;
  std::optional<std::string> target_relay;
  std::string source;
  std::optional<std::string> source_relay;
  std::optional<std::string> base;
  std::string author;
  std::string content;
  bool operator==(const WikiMerge&) const = default;
};

std::expected<WikiArticle, error::DomainError> open_wiki_article(const event::Event& event);
std::expected<WikiRedirect, error::DomainError> open_wiki_redirect(const event::Event& event);
std::expected<WikiMerge, error::DomainError> open_wiki_merge(const event::Event& event);

// The normalized form, possibly empty.
std::string normalize_wiki_identifier(std::string_view text);
// The text when it is not empty and already normalized.
std::expected<std::string, error::DomainError> normalized_identifier(std::string_view text);
std::expected<std::vector<WikiLink>, error::DomainError> wiki_links(std::string_view content);
// "[label]: target" (the label not empty, the target without white space).
std::optional<std::pair<std::string_view, std::string_view>> reference_definition(std::string_view line);
std::expected<std::optional<WikiVersion>, error::DomainError> marked_version(tags::Tags tags, std::string_view marker);
std::expected<replacement::ReplacementAddress, error::DomainError> article_address(std::string_view text);

std::expected<std::optional<std::string_view>, error::DomainError> one(tags::Tags tags, std::string_view name,
                                                                       std::string_view message);
std::expected<std::string, error::DomainError> text(std::string_view value, std::string_view message);
// Empty: none; else "ws://" or "wss://", 7 to 2,048 bytes, no white space.
std::expected<std::optional<std::string>, error::DomainError> relay(std::string_view value);
std::expected<std::string, error::DomainError> event_id(std::string_view value);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::wiki
