#pragma once
// NIP-92 media tags: an "imeta" tag describes one media file that an event refers
// to, as "key value" elements (split at the first space), one of which is the
// file's http(s) url. The kind dispatcher reads every imeta tag of every event.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions;
// any thread may call them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::imeta {

struct Imeta {
  // In tag order; keys may repeat. Always holds a "url" field and another one.
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field keyed exactly `key`, or none.
  std::optional<std::string_view> get(std::string_view key) const;
  // The values of every field keyed exactly `key`, in order.
  std::vector<std::string_view> all(std::string_view key) const;

  bool operator==(const Imeta&) const = default;
};

// One tag named "imeta": every element a key and a value, the first url field an
// http(s) URL without white space, and one field beside it.
std::expected<Imeta, error::DomainError> parse_imeta(const event::Tag& tag);
// Every imeta tag of `event`, in order; the first refusal ends the reading.
std::expected<std::vector<Imeta>, error::DomainError> open_imetas(const event::Event& event);

// The key and value of one "key value" element (split at the first space), or
// none when it has no space, an empty key or an empty value.
std::optional<std::pair<std::string_view, std::string_view>> split_field(std::string_view element);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::imeta
