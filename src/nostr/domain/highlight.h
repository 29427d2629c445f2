#pragma once
// NIP-84 highlights (kind 9802): a passage (the content) taken from sources named
// by a, e, r and i tags, the people credited for it, and, for a quote highlight
// (any tag named "comment"), the comment on it.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence, except those of the
// NIP-73 identifier check, which pass through. Pure functions; any thread may call
// them.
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

namespace nostr::domain::highlight {

struct HighlightSource {
  struct Address {
    replacement::ReplacementAddress address;
    std::optional<std::string> relay;
    bool operator==(const Address&) const = default;
  };
  struct EventId {
    std::string id;
    std::optional<std::string> relay;
    bool operator==(const EventId&) const = default;
  };
  struct Url {
    std::string url;
    bool operator==(const Url&) const = default;
  };
  struct Reference {
    std::string text;
    bool operator==(const Reference&) const = default;
  };
  struct External {
    std::string value;  // as written
    std::string kind;   // its NIP-73 kind
    std::optional<std::string> url_hint;
    bool operator==(const External&) const = default;
  };
  std::variant<Address, EventId, Url, Reference, External> value;
  bool operator==(const HighlightSource&) const = default;
};

enum class AttributionRole : std::uint8_t { Author, Editor };

struct Attribution {
  std::string pubkey;
  std::optional<std::string> relay;
  std::optional<AttributionRole> role;
  bool operator==(const Attribution&) const = default;
};

struct Highlight {
  std::string content;
  std::vector<HighlightSource> sources;
  std::vector<Attribution> attributions;
  std::vector<std::string> mentioned_pubkeys;
  std::vector<std::string> mentioned_urls;
  std::optional<std::string> context;
  std::optional<std::string> comment;
  bool operator==(const Highlight&) const = default;
};

std::expected<Highlight, error::DomainError> open_highlight(const event::Event& event);

// Empty: none; a relay URL ("ws://" or "wss://", 5 to 2,048 bytes, no white
// space): a copy; else "a highlight relay hint must be ws:// or wss://".
std::expected<std::optional<std::string>, error::DomainError> optional_relay(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::highlight
