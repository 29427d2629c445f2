#pragma once
// Event is the one record of a Nostr event (NIP-01): events received from relays,
// built and signed here, stored in files or carried inside other records. It owns
// all its texts and tags and keeps `id`, `pubkey` and `sig` exactly as received.
//
// Reading (`from_text`, `from_json`) checks only the JSON shape and member types:
// an object whose seven members come in any order (other members are skipped, a
// repeated one is refused) or an array of the seven values in declaration order.
// The refusal is the record reader's message ("missing field `sig`").
//
// The checks (`validate_*`) decide whether the event is well formed, whether its id
// is the SHA-256 of its NIP-01 canonical array and whether its signature verifies;
// each returns its first failure as a DomainError. The tag questions answer NIP-40
// expiration, NIP-70 protection and the d identifier of addressable events.
//
// Writing never fails. Every operation is const and pure: any thread may call it,
// also on one event shared between threads.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"

namespace nostr::domain::event {

using error::DomainError;
using IdBytes = std::array<std::uint8_t, 32>;

// A tag: a list of texts. The first, when present, is its name ("e", "p", "d"),
// the second its value, any further ones extra parameters. An empty tag is a
// valid record but fails the structure check.
struct Tag {
  std::vector<std::string> items;

  Tag() = default;
  Tag(std::initializer_list<std::string> texts) : items(texts) {}
  explicit Tag(std::vector<std::string> texts) : items(std::move(texts)) {}

  std::size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  const std::string& operator[](std::size_t i) const { return items[i]; }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }

  std::optional<std::string_view> name() const {
    if (items.empty()) return std::nullopt;
    return items[0];
  }
  // The second text, when the tag has one.
  std::optional<std::string_view> value() const {
    if (items.size() < 2) return std::nullopt;
    return items[1];
  }

  bool operator==(const Tag&) const = default;
};

struct Event {
  std::string id;
  std::string pubkey;
  std::uint64_t created_at = 0;
  std::uint16_t kind = 0;
  std::vector<Tag> tags;
  std::string content;
  std::string sig;

  bool operator==(const Event&) const = default;

  // ---- JSON form ----
  // From JSON text; a syntax error names its line and column. A leading byte-order
  // mark and anything but white space after the value (a NUL byte included) are
  // syntax errors.
  static std::expected<Event, std::string> from_text(std::string_view text);
  static std::expected<Event, std::string> from_json(const nlohmann::ordered_json& value);
  // {"id":..,"pubkey":..,"created_at":..,"kind":..,"tags":..,"content":..,"sig":..}
  std::string to_compact() const;
  // Two-space pretty text of `to_json()`.
  std::string to_pretty() const;
  nlohmann::ordered_json to_json() const;

  // ---- identity, signature and structure ----
  // [0,pubkey,created_at,kind,tags,content] with no blanks. A text that is not
  // valid UTF-8 cannot be written faithfully and gives a Serialization error.
  std::expected<std::string, DomainError> canonical_bytes() const;
  // SHA-256 of `canonical_bytes`.
  std::expected<IdBytes, DomainError> computed_id_bytes() const;
  // `id` equals the computed id in lower-case hex, byte for byte.
  std::expected<void, DomainError> validate_id() const;
  // validate_id, then the key, then the BIP-340 signature over the id.
  std::expected<void, DomainError> validate_crypto() const;
  // id, pubkey and sig are lower-case hex of 32, 32 and 64 bytes; no tag is empty.
  std::expected<void, DomainError> validate_nip01_structure() const;

  // ---- tags ----
  // NIP-40: the value of the first "expiration" tag as an unsigned decimal.
  std::optional<std::uint64_t> expiration() const;
  // NIP-70: some tag is exactly ["-"].
  bool is_protected() const;
  // For kinds 30000-39999 the value of the first "d" tag ("" when absent);
  // nothing for every other kind.
  std::optional<std::string_view> distinct_parameter() const;
  // The values of the tags named `name`, in tag order; tags with the name but no
  // value are skipped. A lazy view borrowing from this event and from `name`.
  auto tag_values(std::string_view name) const {
    return tags | std::views::filter([name](const Tag& t) { return t.size() >= 2 && t[0] == name; }) |
           std::views::transform([](const Tag& t) -> std::string_view { return t[1]; });
  }
};

// Steps 2 to 6 of `validate_crypto` on their own: `pubkey` and `id` as 32 and `sig`
// as 64 bytes of lower-case hex, the key a valid x-only key, and the BIP-340
// signature over the 32 id bytes verifying under it. Does not compute any id.
std::expected<void, DomainError> verify_signature(std::string_view pubkey, std::string_view id, std::string_view sig);

}  // namespace nostr::domain::event
