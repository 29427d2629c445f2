/*
 * Builds a Listing from a kind 30402 or 30403 event, one tag name after another. Tags that may
 * appear once with a single value go through read_one, which pairs the lookup with a converter and
 * one message for every failure; d, price, topics and images have their own handling because they
 * are required, repeatable or hold several values. The first refusal ends the reading, so the
 * order of the steps decides which message a listing with several faults gets. Text is copied out
 * of the event, and no partly filled Listing is returned.
 */
#include "nostr/domain/listing.h"

#include <algorithm>

#include "nostr/domain/hex.h"
#include "nostr/domain/replacement.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::listing {
namespace {

using Tags = std::span<const event::Tag>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// True for an empty text, as is lower_letters, so callers test for emptiness themselves.
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }
// Unlike std::isalpha, this does not depend on the locale and accepts a negative char.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool lower_letters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The value of the one tag named `name`; none without one; InvalidEvent(`message`)
// for two or more, or one without a non-empty value.
std::expected<std::optional<std::string_view>, error::DomainError> one(Tags tags, std::string_view name,
                                                                       std::string_view message) {
  return tags::optional_value(tags, name, invalid(message));
}

// Splits at the first "x": "800x600" gives 800 and 600, while "800x600x2" is refused because
// "600x2" is not a number.
std::expected<std::pair<std::uint32_t, std::uint32_t>, error::DomainError> dimensions(std::string_view text) {
  const auto bad = [] { return std::unexpected(invalid("listing image dimensions are widthxheight")); };
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return bad();
  const auto width = rule::number(text.substr(0, x), rule::positive_u32);
  const auto height = rule::number(text.substr(x + 1), rule::positive_u32);
  if (!width || !height) return bad();
  // The casts lose nothing only as long as the positive_u32 rule keeps both numbers within 32
  // bits.
  return std::pair{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

bool price_amount(std::string_view text) {
  const std::size_t point = text.find('.');
  // Without a point, `point` is npos and substr takes the whole text. "0.50" and "12" pass; "007"
  // fails on its leading zero, ".5" on its empty whole part.
  const std::string_view whole = text.substr(0, point);
  if (whole.empty() || whole.size() > 24 || !all_digits(whole) || (whole.size() > 1 && whole.front() == '0')) {
    return false;
  }
  if (point == std::string_view::npos) return true;
  const std::string_view fraction = text.substr(point + 1);
  // A second point fails here: "1.2.3" leaves "2.3", which is not all digits. "5." fails because a
  // point must be followed by a digit.
  return !fraction.empty() && all_digits(fraction);
}

std::expected<Price, error::DomainError> price_of(const event::Tag& tag) {
  // The size tests come first, so that tag[1] and tag[2] are read only when they exist.
  if (tag.size() < 3 || tag.size() > 4 || !price_amount(tag[1]) || tag[2].size() != 3 ||
      !std::all_of(tag[2].begin(), tag[2].end(), ascii_letter)) {
    return std::unexpected(invalid("a listing price is an amount, a three-letter currency, and an optional frequency"));
  }
  // The amount stays text, so no digit is lost to rounding.
  Price price{tag[1], tag[2], std::nullopt};
  if (tag.size() == 4) {
    // A fourth element must hold a frequency: an empty one is refused, not read as none.
    if (tag[3].empty() || tag[3].size() > 16 || !lower_letters(tag[3])) {
      return std::unexpected(invalid("a listing price frequency is a lowercase word such as month or year"));
    }
    price.frequency = tag[3];
  }
  return price;
}

bool geohash_text(std::string_view text) {
  // The geohash digits, which leave out a, i, l and o. Upper-case letters are refused too: "ezs42"
  // passes, "EZS42" does not.
  constexpr std::string_view alphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
  return !text.empty() && text.size() <= 12 &&
         std::all_of(text.begin(), text.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

// Reads `tag`'s value into `field` when present.
template <class Field, class Convert>
std::expected<void, error::DomainError> read_one(Tags tags, std::string_view name, std::string_view message,
                                                 Field& field, Convert convert) {
  // The outer layer of `value` is the error for a repeated or empty tag, the inner one tells
  // whether the tag is there. An absent tag is a success that leaves `field` as it was.
  auto value = one(tags, name, message);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return {};
  // `convert` returns an optional-like result whose empty state means a bad value; that gets the
  // same message as a repeated tag.
  auto converted = convert(**value);
  if (!converted) return std::unexpected(invalid(message));
  field = std::move(*converted);
  return {};
}

// Never empty; it returns an optional only to fit what read_one expects of a converter.
std::optional<std::string> as_text(std::string_view value) { return std::string(value); }

// The e tags, then the a tags: checked, not kept.
std::expected<void, error::DomainError> references(Tags tags) {
  for (const auto& tag : tags::with_name(tags, "e")) {
    if (tag.size() < 2 || !hex::decode_lower_hex<32>(tag[1], "listing event id")) {
      return std::unexpected(invalid("a listing event id must be 32 lowercase hex bytes"));
    }
    // The hint may be missing or empty, since optional_relay takes an empty text as none. Later
    // elements are not looked at.
    if (tag.size() >= 3) {
      if (auto hint = optional_relay(tag[2]); !hint) return std::unexpected(std::move(hint.error()));
    }
  }
  for (const auto& tag : tags::with_name(tags, "a")) {
    if (tag.size() < 2 || !replacement::ReplacementAddress::from_str(tag[1])) {
      return std::unexpected(invalid("a listing address is kind:pubkey:identifier"));
    }
    if (tag.size() >= 3) {
      if (auto hint = optional_relay(tag[2]); !hint) return std::unexpected(std::move(hint.error()));
    }
  }
  return {};
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::string_view to_string(ListingStatus status) { return status == ListingStatus::Active ? "active" : "sold"; }

bool valid_http_url(std::string_view text) { return text.size() > 6 && rule::matches(text, rule::web_url); }

// The view returned is `text` itself, so it lasts only as long as the caller's string.
std::expected<std::optional<std::string_view>, error::DomainError> optional_relay(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!rule::matches(text, rule::relay))
    return std::unexpected(invalid("a listing relay hint must be ws:// or wss://"));
  return text;
}

std::expected<Listing, error::DomainError> open_listing(const event::Event& event) {
  if (event.kind != 30402 && event.kind != 30403) {
    return std::unexpected(invalid("a classified listing has kind 30402 or 30403"));
  }
  Listing listing;
  listing.draft = event.kind == 30403;
  const tags::Single d = tags::single(event.tags, "d");
  // The null test must come before the size test, which follows the pointer. The size test in turn
  // makes reading element 1 below valid.
  if (d.tag == nullptr || d.repeated || d.tag->size() < 2) {
    return std::unexpected(invalid("a classified listing has one d tag"));
  }
  if (!rule::fits((*d.tag)[1], rule::identifier)) {
    return std::unexpected(invalid("a listing identifier contains 1 to 256 characters and no whitespace"));
  }
  listing.identifier = (*d.tag)[1];

  const Tags tags = event.tags;
  using Outcome = std::expected<void, error::DomainError>;
  if (Outcome ok = read_one(tags, "title", "a listing title is one non-empty value", listing.title, as_text); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (Outcome ok = read_one(tags, "summary", "a listing summary is one non-empty value", listing.summary, as_text);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The timestamp is only parsed, not compared with the event's own time.
  if (Outcome ok = read_one(tags, "published_at", "a listing published_at is one unix timestamp", listing.published_at,
                            [](std::string_view v) { return rule::number(v, rule::canonical_u64); });
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (Outcome ok = read_one(tags, "location", "a listing location is one non-empty value", listing.location, as_text);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Price does not use read_one, which hands over a single value, because price_of needs the whole
  // tag: ["price", "10", "USD", "month"].
  if (const tags::Single price = tags::single(tags, "price"); price.tag != nullptr) {
    if (price.repeated) return std::unexpected(invalid("a listing has one price"));
    auto read = price_of(*price.tag);
    if (!read) return std::unexpected(std::move(read.error()));
    listing.price = std::move(*read);
  }
  // The match is exact, so "Active" is refused. Without the tag the status stays empty and does
  // not default to active.
  if (Outcome ok = read_one(tags, "status", "a listing status is active or sold", listing.status,
                            [](std::string_view v) -> std::optional<ListingStatus> {
                              if (v == "active") return ListingStatus::Active;
                              if (v == "sold") return ListingStatus::Sold;
                              return std::nullopt;
                            });
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Topics keep their tag order and their repeats.
  for (const auto& tag : tags::with_name(tags, "t")) {
    if (!tags::has_value(tag)) return std::unexpected(invalid("a listing topic is non-empty"));
    listing.topics.push_back(tag[1]);
  }
  for (const auto& tag : tags::with_name(tags, "image")) {
    if (tag.size() < 2 || tag.size() > 3 || !valid_http_url(tag[1])) {
      return std::unexpected(invalid("a listing image is an http:// or https:// URL"));
    }
    ListingImage image{tag[1], std::nullopt};
    // A third element must hold dimensions: an empty one has no "x" and refuses the listing.
    if (tag.size() == 3) {
      auto size = dimensions(tag[2]);
      if (!size) return std::unexpected(std::move(size.error()));
      image.dimensions = *size;
    }
    listing.images.push_back(std::move(image));
  }
  // Only one g tag is accepted, so an event giving the same place at several precisions in
  // separate g tags is refused.
  if (Outcome ok = read_one(tags, "g", "a listing geohash is one base32 value", listing.geohash,
                            [](std::string_view v) -> std::optional<std::string> {
                              if (!geohash_text(v)) return std::nullopt;
                              return std::string(v);
                            });
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Nothing is stored from these tags, yet one malformed reference refuses the whole listing.
  if (auto ok = references(tags); !ok) return std::unexpected(std::move(ok.error()));
  listing.content = event.content;
  return listing;
}

}  // namespace nostr::domain::listing
