/*
 * Reads the four badge events into structs, using small helpers that each check one tag or field
 * and turn its failure into a fixed sentence. Definitions and awards look tags up by name, while
 * sets and profile lists share a walk by position, because there a definition and its award belong
 * together only as neighbours. The kind is tested before any tag is read, and the first failure
 * ends the call with no partial result.
 */
#include "nostr/domain/badge.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::badge {
namespace {

using Tags = tags::Tags;
template <class T>
using Result = std::expected<T, error::DomainError>;

Result<std::string_view> identifier(Tags tags) {
  const tags::Single d = tags::single(tags, "d");
  if (d.tag == nullptr || d.repeated || d.tag->size() < 2)
    return std::unexpected(invalid("a badge address has one d tag"));
  // The view points into the event's tag, so callers copy it before they return it.
  const std::string_view value = (*d.tag)[1];
  if (!rule::fits(value, rule::identifier)) {
    return std::unexpected(invalid("a badge identifier contains 1 to 256 characters and no whitespace"));
  }
  return value;
}

// Lets both badge sets (30008) and definitions (30009) through; the callers tell them apart by
// kind. An address with an empty identifier is refused, and a parse error is replaced by the
// sentence below.
Result<replacement::ReplacementAddress> badge_address(const event::Tag& tag) {
  if (tag.size() >= 2) {
    auto address = replacement::ReplacementAddress::from_str(tag[1]);
    if (address && (address->kind == 30008 || address->kind == 30009) && !address->d.empty())
      return std::move(*address);
  }
  return std::unexpected(invalid("a badge reference is a kind 30009 or 30008 address"));
}

// Two layers: the outer one tells whether the hint was acceptable, the inner one whether there was
// a hint. A tag of two entries succeeds with none.
Result<std::optional<std::string>> relay_at(const event::Tag& tag) {
  if (tag.size() < 3) return std::nullopt;
  if (!rule::matches(tag[2], rule::relay))
    return std::unexpected(invalid("a badge relay hint must be ws:// or wss://"));
  return tag[2];
}

struct AwardRef {
  std::string id;
  std::optional<std::string> relay;
};

Result<AwardRef> award_ref(const event::Tag& tag) {
  // Decoding serves only as a check; the id is kept as hex text.
  if (tag.size() < 2 || !hex::decode_lower_hex<32>(tag[1], "badge award id")) {
    return std::unexpected(invalid("a badge award id must be 32 lowercase hex bytes"));
  }
  auto relay = relay_at(tag);
  if (!relay) return std::unexpected(std::move(relay.error()));
  return AwardRef{tag[1], std::move(*relay)};
}

struct Accepted {
  std::vector<ProfileBadge> badges;
  std::vector<replacement::ReplacementAddress> sets;
};

// Walks the tags by position and pairs each definition (a, kind 30009) with the e
// tag right after it.
Result<Accepted> accepted(Tags tags, bool sets_allowed) {
  // For the tags a1, e1, a2, a3, e3, where each a names a definition, the result is the pairs a1
  // with e1 and a3 with e3; a2 is dropped without an error.
  Accepted out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const event::Tag& tag = tags[i];
    // An e tag met here did not follow a definition directly. It adds nothing to the result, but a
    // malformed one still refuses the event.
    if (tags::named(tag, "e")) {
      if (auto ref = award_ref(tag); !ref) return std::unexpected(std::move(ref.error()));
      continue;
    }
    if (!tags::named(tag, "a")) continue;
    auto address = badge_address(tag);
    if (!address) return std::unexpected(std::move(address.error()));
    if (address->kind == 30008) {
      // Profile lists may refer to sets, but a set may not contain another set.
      if (!sets_allowed) return std::unexpected(invalid("a badge set names definition and award pairs"));
      out.sets.push_back(std::move(*address));
      continue;
    }
    // Only the very next tag can complete the pair; any other tag in between leaves the definition
    // out.
    if (i + 1 < tags.size() && tags::named(tags[i + 1], "e")) {
      auto ref = award_ref(tags[i + 1]);
      if (!ref) return std::unexpected(std::move(ref.error()));
      out.badges.push_back(ProfileBadge{std::move(*address), std::move(ref->id), std::move(ref->relay)});
      // Steps over the e tag just used, so the loop does not read it again as a stray one.
      ++i;
    }
  }
  return out;
}

Result<BadgeImage> image_of(const event::Tag& tag) {
  if (tag.size() < 2 || !rule::matches(tag[1], rule::web_url)) {
    return std::unexpected(invalid("a badge image is an http:// or https:// URL"));
  }
  BadgeImage image{tag[1], std::nullopt};
  if (tag.size() >= 3) {
    const std::string_view text = tag[2];
    // Splits at the first x: "1024x768" gives width 1024 and height 768. Without an x both stay
    // empty and the tag is refused, so a third entry must hold valid dimensions once it is
    // present.
    const auto x = text.find('x');
    std::optional<std::uint64_t> width, height;
    if (x != std::string_view::npos) {
      width = rule::number(text.substr(0, x), rule::positive_u32);
      height = rule::number(text.substr(x + 1), rule::positive_u32);
    }
    if (!width || !height) return std::unexpected(invalid("badge image dimensions are widthxheight"));
    image.dimensions = std::pair{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
  }
  return image;
}

// A missing tag is a success with no value, and `message` covers the failures of the lookup. The
// text is copied because the found value only views the event.
Result<std::optional<std::string>> one_text(Tags tags, std::string_view name, std::string_view message) {
  auto value = tags::optional_value(tags, name, invalid(message));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  return std::string(**value);
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<BadgeDefinition, error::DomainError> open_badge_definition(const event::Event& event) {
  if (event.kind != 30009) return std::unexpected(invalid("a badge definition has kind 30009"));
  // Repetition is refused at once, but the image itself is parsed last.
  const tags::Single image_tag = tags::single(event.tags, "image");
  if (image_tag.repeated) return std::unexpected(invalid("a badge definition has one image"));
  BadgeDefinition definition;
  // The order of these steps decides which sentence a caller sees when several tags are bad:
  // thumbs, then d, name, description and image.
  auto thumbs = tags::read_each(event.tags, "thumb", image_of);
  if (!thumbs) return std::unexpected(std::move(thumbs.error()));
  definition.thumbs = std::move(*thumbs);
  auto id = identifier(event.tags);
  if (!id) return std::unexpected(std::move(id.error()));
  definition.identifier = *id;
  auto name = one_text(event.tags, "name", "a badge name is one non-empty value");
  if (!name) return std::unexpected(std::move(name.error()));
  definition.name = std::move(*name);
  auto description = one_text(event.tags, "description", "a badge description is one non-empty value");
  if (!description) return std::unexpected(std::move(description.error()));
  definition.description = std::move(*description);
  if (image_tag.tag != nullptr) {
    auto image = image_of(*image_tag.tag);
    if (!image) return std::unexpected(std::move(image.error()));
    definition.image = std::move(*image);
  }
  return definition;
}

std::expected<BadgeAward, error::DomainError> open_badge_award(const event::Event& event) {
  if (event.kind != 8) return std::unexpected(invalid("a badge award has kind 8"));
  const tags::Single a = tags::single(event.tags, "a");
  if (a.tag == nullptr || a.repeated) return std::unexpected(invalid("a badge award references one definition"));
  auto definition = badge_address(*a.tag);
  if (!definition) return std::unexpected(std::move(definition.error()));
  // Needed because badge_address also accepts kind 30008.
  if (definition->kind != 30009) return std::unexpected(invalid("a badge award references a kind 30009 definition"));
  // The hint on the definition is checked and then dropped, as BadgeAward has no field for it.
  if (auto relay = relay_at(*a.tag); !relay) return std::unexpected(std::move(relay.error()));
  auto recipients = tags::read_each(event.tags, "p", [](const event::Tag& p) -> Result<AwardRecipient> {
    if (p.size() < 2 || !hex::decode_lower_hex<32>(p[1], "awarded pubkey")) {
      return std::unexpected(invalid("an awarded pubkey must be 32 lowercase hex bytes"));
    }
    auto relay = relay_at(p);
    if (!relay) return std::unexpected(std::move(relay.error()));
    return AwardRecipient{p[1], std::move(*relay)};
  });
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  // An event without p tags reads as an empty list, not as an error, so this test is what keeps
  // `recipients` from being empty.
  if (recipients->empty()) return std::unexpected(invalid("a badge award names at least one pubkey"));
  return BadgeAward{std::move(*definition), std::move(*recipients)};
}

std::expected<BadgeSet, error::DomainError> open_badge_set(const event::Event& event) {
  if (event.kind != 30008) return std::unexpected(invalid("a badge set has kind 30008"));
  auto id = identifier(event.tags);
  if (!id) return std::unexpected(std::move(id.error()));
  // This identifier marks a profile list in kind 30008. open_profile_badges makes the opposite
  // test, so no event is accepted by both readers.
  if (*id == "profile_badges") {
    return std::unexpected(invalid("a kind 30008 event with d profile_badges is a profile badge list"));
  }
  auto pairs = accepted(event.tags, false);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  // No minimum applies: a set without a complete pair is returned with empty `badges`.
  return BadgeSet{std::string(*id), std::move(pairs->badges)};
}

std::expected<ProfileBadges, error::DomainError> open_profile_badges(const event::Event& event) {
  bool addressable = false;
  // The d tag matters only for kind 30008, where it separates profile lists from sets; for kind
  // 10008 it is not looked at.
  if (event.kind == 30008) {
    auto id = identifier(event.tags);
    if (!id) return std::unexpected(std::move(id.error()));
    if (*id != "profile_badges") return std::unexpected(invalid("a profile badge list has kind 10008"));
    addressable = true;
  } else if (event.kind != 10008) {
    return std::unexpected(invalid("a profile badge list has kind 10008"));
  }
  auto pairs = accepted(event.tags, true);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  return ProfileBadges{std::move(pairs->badges), std::move(pairs->sets), addressable};
}

}  // namespace nostr::domain::badge
