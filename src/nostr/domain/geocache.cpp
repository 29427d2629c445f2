/*
 * Reads four kinds of geocaching event into plain structs, each reader checking the kind first and
 * returning at the first rule that fails. Small helpers turn a tag lookup or a text test into a
 * value or a refusal, and the Verdict helpers fill parts of a Geocache that open_geocache owns. Of
 * those, first_to_find reads a flag that cache_types_and_modifiers sets, so it has to run after
 * it. open_found_log hands its embedded event to open_verification, then ties the result to its
 * own author and cache.
 */
#include "nostr/domain/geocache.h"

#include <algorithm>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "nostr/nip19.h"

namespace nostr::domain::geocache {
namespace {

using Tags = std::span<const event::Tag>;
using Verdict = std::expected<void, error::DomainError>;

// The trailing space is part of the prefix, so it is 26 bytes long and whatever follows it in the
// content must be the npub alone.
constexpr std::string_view verification_prefix = "Geocache verification for ";

// The value of the one tag named `name` (arity 2 or more, non-empty); else InvalidEvent(`message`).
std::expected<std::string_view, error::DomainError> one(Tags tags, std::string_view name, std::string_view message) {
  return tags::required_value(tags, name, invalid(message));
}

// The same, with none for no such tag.
std::expected<std::optional<std::string_view>, error::DomainError> optional(Tags tags, std::string_view name,
                                                                            std::string_view message) {
  return tags::optional_value(tags, name, invalid(message));
}

// One byte is the whole grammar: "3" gives '3' - '0' = 3, while "", "0", "6", "03" and "3.5" are
// refused. The size test comes first because text[0] must not be read from an empty view.
std::expected<std::uint8_t, error::DomainError> score(std::string_view text) {
  if (text.size() != 1 || text[0] < '1' || text[0] > '5') {
    return std::unexpected(invalid("a geocache score is an integer from 1 to 5"));
  }
  return static_cast<std::uint8_t>(text[0] - '0');
}

// Compares with to_string's own words, so the spelling lives in one place and case matters. A new
// enumerator has to be added to this list as well as to to_string, or its word will be refused
// here.
std::expected<CacheSize, error::DomainError> size_of(std::string_view text) {
  for (auto s : {CacheSize::Micro, CacheSize::Small, CacheSize::Regular, CacheSize::Large, CacheSize::Other}) {
    if (text == to_string(s)) return s;
  }
  return std::unexpected(invalid("a geocache size is micro, small, regular, large, or other"));
}

// Decodes only to test the text: the bytes are dropped and the same view comes back, so it lives
// no longer than the tag it points into. The caller's message replaces the hex reader's error.
std::expected<std::string_view, error::DomainError> pubkey(std::string_view text, std::string_view message) {
  if (!hex::decode_lower_hex<32>(text, "geocache pubkey")) return std::unexpected(invalid(message));
  return text;
}

// Bounds are inclusive and in bytes. The alphabet is the geohash base-32 set, which leaves out a,
// i, l and o and has no upper case, so "u4pru" passes with bounds 3 and 9 but "U4PRU" and "u4a" do
// not. The minimum is what refuses empty text, since all_of is true for an empty range.
bool geohash_of(std::string_view text, std::size_t min, std::size_t max) {
  constexpr std::string_view alphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

// Every tag named `name` with a value that `test` accepts, in order; else InvalidEvent(`message`).
template <class Test>
std::expected<std::vector<std::string>, error::DomainError> every_value(Tags tags, std::string_view name, Test test,
                                                                        std::string_view message) {
  // One bad tag refuses the whole event instead of being skipped. No matching tag gives an empty
  // vector, not an error, so a caller that needs at least one value must test for that itself.
  std::vector<std::string> out;
  for (const auto& tag : tags::with_name(tags, name)) {
    if (tag.size() < 2 || !test(tag[1])) return std::unexpected(invalid(message));
    out.push_back(tag[1]);
  }
  return out;
}

Verdict cache_scores(Tags tags, Geocache& cache) {
  constexpr std::string_view bad_score = "a geocache score is an integer from 1 to 5";
  // Each tag name is paired with a pointer to the field it fills, so D and T share one set of
  // checks. A missing D or T is refused, which means the default of 1 in the struct never stands
  // in for an absent score.
  for (auto [name, field] : {std::pair{"D", &cache.difficulty}, std::pair{"T", &cache.terrain}}) {
    auto value = one(tags, name, bad_score);
    if (!value) return std::unexpected(std::move(value.error()));
    auto n = score(*value);
    if (!n) return std::unexpected(std::move(n.error()));
    *field = *n;
  }
  auto size = one(tags, "S", "a geocache size is micro, small, regular, large, or other");
  if (!size) return std::unexpected(std::move(size.error()));
  auto word = size_of(*size);
  if (!word) return std::unexpected(std::move(word.error()));
  cache.size = *word;
  return {};
}

// Sorts t and n values into flags and text. For t values "archived", "multi", "night" it sets
// archived, keeps "multi" as the type and drops "night"; for n values "art", "x", "y" it sets art
// and keeps "x" and "y" as modifiers in tag order.
Verdict cache_types_and_modifiers(Tags tags, Geocache& cache) {
  for (const auto& tag : tags::with_name(tags, "t")) {
    if (!tags::has_value(tag)) return std::unexpected(invalid("a geocache type is non-empty"));
    if (tag[1] == "archived") {
      cache.archived = true;
    } else if (cache.cache_type.empty()) {
      cache.cache_type = tag[1];
    }
  }
  // An empty cache_type means that no type has been met yet, so the default can be filled in only
  // after the loop; set earlier, it would block the listing's own type.
  if (cache.cache_type.empty()) cache.cache_type = "traditional";
  for (const auto& tag : tags::with_name(tags, "n")) {
    if (!tags::has_value(tag)) return std::unexpected(invalid("a geocache modifier is non-empty"));
    if (tag[1] == "art") {
      cache.art = true;
    } else if (tag[1] == "first-to-find") {
      cache.first_to_find = true;
    } else {
      cache.modifiers.push_back(tag[1]);
    }
  }
  return {};
}

// Checks the key, the winner and the flag against each other. The flag needs a key and a winner
// needs the flag, so a listing with a winner also has a key. A key without the flag is accepted
// and kept.
Verdict first_to_find(Tags tags, Geocache& cache) {
  constexpr std::string_view bad_key = "a geocache verification key is 32 lowercase hex bytes";
  auto key = optional(tags, "verification", bad_key);
  if (!key) return std::unexpected(std::move(key.error()));
  if (*key) {
    if (auto ok = pubkey(**key, bad_key); !ok) return std::unexpected(std::move(ok.error()));
    cache.verification_key = std::string(**key);
  }
  if (cache.first_to_find && !cache.verification_key) {
    return std::unexpected(invalid("a first-to-find geocache has a verification key"));
  }
  // Only the first F tag is read and later ones are ignored. The size is tested before the value
  // is touched, because a tag may hold its name alone.
  if (const event::Tag* winner = tags::first(tags, "F")) {
    constexpr std::string_view bad_winner = "a first-to-find winner is 32 lowercase hex bytes";
    if (winner->size() < 2) return std::unexpected(invalid(bad_winner));
    if (auto ok = pubkey((*winner)[1], bad_winner); !ok) return std::unexpected(std::move(ok.error()));
    cache.winner = (*winner)[1];
  }
  if (cache.winner && !cache.first_to_find) {
    return std::unexpected(invalid("a first-to-find winner requires the first-to-find modifier"));
  }
  return {};
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// The switch has no default label, which lets a compiler warn when an enumerator is added without
// a word. The last return covers a value outside the enumerators.
std::string_view to_string(CacheSize size) {
  switch (size) {
    case CacheSize::Micro: return "micro";
    case CacheSize::Small: return "small";
    case CacheSize::Regular: return "regular";
    case CacheSize::Large: return "large";
    case CacheSize::Other: return "other";
  }
  return "other";
}

bool valid_http_url(std::string_view text) { return rule::matches(text, rule::web_url); }

bool relay_url(std::string_view text) { return rule::matches(text, rule::relay); }

// Fills a local Geocache and returns it only when every check has passed, so a caller never sees a
// half-read listing. When several tags are bad, the order of the steps decides which refusal is
// reported.
std::expected<Geocache, error::DomainError> open_geocache(const event::Event& event) {
  if (event.kind != 37516) return std::unexpected(invalid("a geocache listing has kind 37516"));
  const Tags tags = event.tags;
  Geocache cache;
  auto d = one(tags, "d", "a geocache has one d tag");
  if (!d) return std::unexpected(std::move(d.error()));
  if (!rule::fits(*d, rule::identifier)) return std::unexpected(invalid("a geocache has one d tag"));
  cache.identifier = std::string(*d);
  auto name = one(tags, "name", "a geocache has one name");
  if (!name) return std::unexpected(std::move(name.error()));
  cache.name = std::string(*name);
  constexpr std::string_view bad_geohash = "a geocache geohash is 3 to 9 characters";
  auto geohashes = every_value(
      tags, "g", [](std::string_view v) { return geohash_of(v, 3, 9); }, bad_geohash);
  if (!geohashes) return std::unexpected(std::move(geohashes.error()));
  // every_value accepts a listing without g tags, so the rule of at least one geohash is enforced
  // here, with the same message as a malformed one.
  if (geohashes->empty()) return std::unexpected(invalid(bad_geohash));
  cache.geohashes = std::move(*geohashes);
  if (auto ok = cache_scores(tags, cache); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = cache_types_and_modifiers(tags, cache); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = first_to_find(tags, cache); !ok) return std::unexpected(std::move(ok.error()));
  if (const event::Tag* mission = tags::first(tags, "mission")) {
    if (!tags::has_value(*mission)) return std::unexpected(invalid("a geocache mission is non-empty"));
    cache.mission = (*mission)[1];
  }
  auto images = every_value(tags, "image", valid_http_url, "a geocache image is an http:// or https:// URL");
  if (!images) return std::unexpected(std::move(images.error()));
  cache.images = std::move(*images);
  auto relays = every_value(tags, "r", relay_url, "a geocache relay is ws:// or wss://");
  if (!relays) return std::unexpected(std::move(relays.error()));
  cache.relays = std::move(*relays);
  auto hint = optional(tags, "hint", "a geocache hint is one non-empty value");
  if (!hint) return std::unexpected(std::move(hint.error()));
  if (*hint) cache.hint = std::string(**hint);
  cache.pubkey = event.pubkey;
  cache.description = event.content;
  return cache;
}

// Reads a curated list in the same way as a listing, but with geohashes of 3 to 6 characters that
// may be absent. Theme and map are closed sets of words: an absent tag leaves the field empty,
// while an unknown word refuses the list.
std::expected<CurationList, error::DomainError> open_curation(const event::Event& event) {
  if (event.kind != 37517) return std::unexpected(invalid("a geocache list has kind 37517"));
  const Tags tags = event.tags;
  CurationList list;
  auto d = one(tags, "d", "a geocache list has one d tag");
  if (!d) return std::unexpected(std::move(d.error()));
  list.identifier = std::string(*d);
  auto title = one(tags, "title", "a geocache list has one title");
  if (!title) return std::unexpected(std::move(title.error()));
  list.title = std::string(*title);
  constexpr std::string_view bad_theme = "a geocache list theme is adventure or mojave";
  auto theme = optional(tags, "theme", bad_theme);
  if (!theme) return std::unexpected(std::move(theme.error()));
  if (*theme) {
    if (**theme != "mojave" && **theme != "adventure") return std::unexpected(invalid(bad_theme));
    list.theme = std::string(**theme);
  }
  constexpr std::string_view bad_map = "a geocache list map is original, dark, satellite, or adventure";
  auto map = optional(tags, "map", bad_map);
  if (!map) return std::unexpected(std::move(map.error()));
  if (*map) {
    const std::string_view m = **map;
    if (m != "dark" && m != "original" && m != "satellite" && m != "adventure")
      return std::unexpected(invalid(bad_map));
    list.map = std::string(m);
  }
  auto geohashes = every_value(
      tags, "g", [](std::string_view v) { return geohash_of(v, 3, 6); },
      "a geocache list geohash is 3 to 6 characters");
  if (!geohashes) return std::unexpected(std::move(geohashes.error()));
  list.geohashes = std::move(*geohashes);
  auto images = every_value(tags, "image", valid_http_url, "a geocache image is an http:// or https:// URL");
  if (!images) return std::unexpected(std::move(images.error()));
  list.images = std::move(*images);
  constexpr std::string_view bad_cache = "a geocache list references a kind 37516 or 37515 cache";
  for (const auto& tag : tags::with_name(tags, "a")) {
    if (tag.size() < 2) return std::unexpected(invalid(bad_cache));
    auto address = replacement::ReplacementAddress::from_str(tag[1]);
    // The null test comes first because the other two dereference the address. A reference of
    // another kind, or one with an empty d part, refuses the whole list instead of being left out.
    if (!address || (address->kind != 37515 && address->kind != 37516) || address->d.empty()) {
      return std::unexpected(invalid(bad_cache));
    }
    list.caches.push_back(std::move(*address));
  }
  if (list.caches.empty()) return std::unexpected(invalid(bad_cache));
  auto description = optional(tags, "description", "a geocache list description is non-empty");
  if (!description) return std::unexpected(std::move(description.error()));
  if (*description) list.description = std::string(**description);
  list.content = event.content;
  return list;
}

// Needs exactly one a tag naming a kind 37516 cache; a kind 37515 address, which a curated list
// accepts, is refused here. The verification is optional, but once the tag is present it has to
// pass every check, or the log is refused with it.
std::expected<FoundLog, error::DomainError> open_found_log(const event::Event& event) {
  if (event.kind != 7516) return std::unexpected(invalid("a found log has kind 7516"));
  const tags::Single a = tags::single(event.tags, "a");
  std::optional<replacement::ReplacementAddress> cache;
  // A missing, repeated or valueless a tag and an unreadable address all leave cache empty, so
  // they share the one refusal below. Past that refusal a.tag is known to be non-null with a
  // value, which the later comparison with the verification relies on.
  if (a.tag != nullptr && !a.repeated && a.tag->size() >= 2) {
    auto address = replacement::ReplacementAddress::from_str((*a.tag)[1]);
    if (address && address->kind == 37516 && !address->d.empty()) cache = std::move(*address);
  }
  if (!cache) return std::unexpected(invalid("a found log references a kind 37516 geocache"));
  FoundLog log;
  log.geocache = std::move(*cache);
  const tags::Single verification = tags::single(event.tags, "verification");
  if (verification.tag != nullptr) {
    if (verification.repeated || verification.tag->size() < 2) {
      return std::unexpected(invalid("a found log has one verification event"));
    }
    auto embedded = event::Event::from_text((*verification.tag)[1]);
    if (!embedded) return std::unexpected(invalid("a found log verification is a kind 7517 event"));
    auto verified = open_verification(*embedded);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // The verification stands for the owner's word only when its id and signature hold, as an
    // embedded repost, zap request, approval or job request must.
    if (!embedded->validate_crypto()) return std::unexpected(invalid("a found log verification is a signed event"));
    // And only for this log: a verification of another finder or another cache, however
    // well signed, is not the owner's word about this one.
    if (verified->finder != event.pubkey || verified->cache != (*a.tag)[1]) {
      return std::unexpected(invalid("a found log verification is for the log's finder and cache"));
    }
    // Moved only after the last check that reads the embedded event; the log keeps the whole
    // event, not the parsed Verification.
    log.verification = std::move(*embedded);
  }
  log.id = event.id;
  log.pubkey = event.pubkey;
  log.created_at = event.created_at;
  return log;
}

// Takes the finder from the content and requires the a tag to repeat it, so the two places cannot
// name different people. It checks form only and leaves the signature to the caller, as
// open_found_log does with validate_crypto.
std::expected<Verification, error::DomainError> open_verification(const event::Event& event) {
  if (event.kind != 7517) return std::unexpected(invalid("a geocache verification has kind 7517"));
  constexpr std::string_view bad_npub = "a geocache verification names the finder npub";
  const std::string_view content = event.content;
  if (!content.starts_with(verification_prefix) || content.size() == verification_prefix.size()) {
    return std::unexpected(invalid(bad_npub));
  }
  const std::string_view npub = content.substr(verification_prefix.size());
  auto key = nip19::decode_npub(npub);
  if (!key) return std::unexpected(invalid(bad_npub));
  // Encoding the key again and comparing refuses any spelling that decodes but is not the one the
  // encoder writes, such as an all upper-case form, so one key has one accepted text.
  auto again = nip19::encode_within("npub", *key, nip19::length_limit);
  if (!again || *again != npub) return std::unexpected(invalid(bad_npub));
  Verification verification{hex::encode_lower_hex(*key), {}};
  constexpr std::string_view bad_a = "a geocache verification names the finder and the cache";
  auto a = one(event.tags, "a", bad_a);
  if (!a) return std::unexpected(invalid(bad_a));
  // Splits at the first colon only, because the cache address has colons of its own:
  // "<finder>:37516:<owner>:id" gives the finder's 64 hex characters and the cache
  // "37516:<owner>:id", the form open_found_log compares with its own a tag.
  const std::size_t colon = a->find(':');
  if (colon == std::string_view::npos || a->substr(0, colon) != verification.finder)
    return std::unexpected(invalid(bad_a));
  const std::string_view cache = a->substr(colon + 1);
  if (cache.empty() || rule::has_white_space(cache)) return std::unexpected(invalid(bad_a));
  verification.cache = std::string(cache);
  return verification;
}

}  // namespace nostr::domain::geocache
