#pragma once
// NIP-22 comments (kind 1111). A comment names two scopes: the root, the thing the
// whole discussion hangs under, in upper-case tags (K, then one of A, E or I, and
// P), and the parent, the item it answers directly, in lower-case tags (k, then a,
// e or i, and p). A scope is a Nostr event, an addressable or replaceable event
// named by its address, or a NIP-73 external id. `comment_scopes` reads both from
// any event (community posts and voice replies use it on their own kinds).
//
// Refusals are DomainError::InvalidEvent with a fixed sentence, except the refusals
// of the replacement-address parser and of `external_id::external_id_kind`, which
// pass through. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::comment {

struct CommentScope {
  // An addressable or replaceable event; `author` equals the address's pubkey.
  struct Address {
    replacement::ReplacementAddress address;
    std::string author;
    std::optional<std::string> relay_hint;
    bool operator==(const Address&) const = default;
  };
  // An event by id.
  struct Event {
    std::string id;
    std::string author;
    std::optional<std::string> relay_hint;
    bool operator==(const Event&) const = default;
  };
  // A NIP-73 external id; `kind` is computed from the value and equals the
  // declared K or k value.
  struct External {
    std::string value;
    std::string kind;
    std::optional<std::string> url_hint;
    bool operator==(const External&) const = default;
  };
  using Case = std::variant<Address, Event, External>;

  Case value;
  bool operator==(const CommentScope&) const = default;
};

struct Comment {
  CommentScope root;    // from the upper-case tags
  CommentScope parent;  // from the lower-case tags
  // The id of the e tag beside the a tag, for an addressable parent only.
  std::optional<std::string> parent_event_id;
  // The p keys in tag order, less the parent's author (repeats kept).
  std::vector<std::string> mentions;
  // The q values: event ids or address texts.
  std::vector<std::string> quotes;
  std::string content;
  bool operator==(const Comment&) const = default;
};

// Kind 1111, then `comment_scopes`.
std::expected<Comment, error::DomainError> open_comment(const event::Event& event);
// Both scopes, the mentions, the quotes and the content, whatever the kind.
std::expected<Comment, error::DomainError> comment_scopes(const event::Event& event);
// The parent is the root itself: the same case and the same address (kind, pubkey,
// identifier), id or external value; hints and authors are not compared.
bool is_top_level(const Comment& comment);

// ---- the field checks and scans the reading is made of ----
// The first tag named `name`, or none; "a comment repeats a scope tag" when a
// later tag has the name too.
std::expected<const event::Tag*, error::DomainError> one(tags::Tags tags, std::string_view name);
// Element `index` of `tag` as a relay hint, or none when the tag is shorter: not
// empty, and a relay URL ("ws://" alone passes) or, with `allow_http`, an http(s)
// URL without "#" and white space.
std::expected<std::optional<std::string_view>, error::DomainError> hint(const event::Tag& tag, std::size_t index,
                                                                        bool allow_http);
// 64 lower-case hex characters; else "a comment author must be a pubkey".
std::expected<std::string_view, error::DomainError> pubkey(std::string_view text);
// 64 lower-case hex characters; else "a comment event id must be 32 lowercase hex bytes".
std::expected<std::string_view, error::DomainError> event_id(std::string_view text);
// An unsigned 16-bit decimal ("+" and leading zeros allowed); else "a comment kind
// must be a number or an external type".
std::expected<std::uint16_t, error::DomainError> nostr_kind(std::string_view text);
// The P tag's key, or none without a P tag.
std::expected<std::optional<std::string_view>, error::DomainError> author_tag(tags::Tags tags);
std::expected<CommentScope, error::DomainError> parse_event(const event::Tag& tag, std::string_view author);
std::expected<CommentScope, error::DomainError> parse_address(const event::Tag& tag, std::string_view author);
std::expected<CommentScope, error::DomainError> parse_external(const event::Tag& tag, std::string_view declared_kind);

// The A, E and I tags that `one` finds, in that order (absent names left out).
std::expected<std::vector<const event::Tag*>, error::DomainError> root_scope_tags(tags::Tags tags);
// The keys of the p tags in order: the relay hint (no http) of each, then its
// value as a pubkey.
std::expected<std::vector<std::string>, error::DomainError> parent_author_keys(tags::Tags tags);
// The q values in order, each an event id or a replacement address; else "a quote
// must be an event id or address".
std::expected<std::vector<std::string>, error::DomainError> quoted_references(tags::Tags tags);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::comment
