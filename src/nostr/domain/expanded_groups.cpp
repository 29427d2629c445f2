// NIP-29 group actions and metadata, and NIP-98 HTTP authorization events.
#include <unordered_set>

#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "platform/variant_members.h"

namespace nostr::domain::expanded {
namespace {

// Refusals worded here all become InvalidEvent. Hex refusals do not pass through it: they keep the
// error that the hex decoder made, so a malformed key stays distinct from a missing tag.
error::DomainError group_invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// The kinds between 9000 and 9022 that the moderation table leaves out.
bool undefined_group_kind(std::uint16_t kind) {
  // With the ten kinds that GroupAction::from_event handles, these thirteen fill 9000 to 9022
  // without a gap. The switch there tests its own cases first, so a kind moved into it should also
  // leave this list.
  return kind == 9003 || kind == 9004 || kind == 9006 || (kind >= 9011 && kind <= 9020);
}

// Reads the single tag `name` as 32 bytes of lower-case hex. The decoded bytes serve only as the
// check; the caller gets the text itself. `field` is the name the hex error carries.
std::expected<std::string, error::DomainError> group_hex(std::span<const event::Tag> tags, std::string_view name,
                                                         std::string_view field) {
  auto tag = exactly_one(tags, name);
  if (!tag) return std::unexpected(std::move(tag.error()));
  // Index 1 exists here because exactly_one has refused a tag without a value.
  auto bytes = hex::decode_lower_hex<32>((**tag)[1], field);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return (**tag)[1];
}

// Tells an absent tag from an empty one: no tag gives no list, ["supported_kinds"] gives an empty
// list, and ["supported_kinds", "1", "9"] gives {1, 9}. Order and repeats are kept, and one
// unreadable number refuses the whole list.
std::expected<std::optional<std::vector<std::uint16_t>>, error::DomainError> supported_kinds_of(
    std::span<const event::Tag> tags) {
  const event::Tag* tag = tags::first(tags, "supported_kinds");
  if (tag == nullptr) return std::nullopt;
  std::vector<std::uint16_t> kinds;
  for (std::size_t i = 1; i < tag->size(); ++i) {
    auto kind = rule::number((*tag)[i], rule::lenient_u16);
    if (!kind) return std::unexpected(group_invalid("invalid supported group kind"));
    // The narrowing relies on the number rule above to keep the value within 16 bits.
    kinds.push_back(static_cast<std::uint16_t>(*kind));
  }
  return kinds;
}

// The size test makes extra items matter: ["closed"] is a flag, ["closed", "true"] is not.
bool is_flag(const event::Tag& tag, std::string_view name) { return tag.size() == 1 && tag[0] == name; }

// An absolute http(s) URL with a host, at most 2,048 bytes, no white space.
bool http_auth_url(std::string_view text) { return rule::matches(text, rule::web_url); }

bool http_method(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace

// Absent, repeated and empty tags share one message. The returned pointer leads into the caller's
// tags, so it must not outlive them.
std::expected<const event::Tag*, error::DomainError> exactly_one(std::span<const event::Tag> tags,
                                                                 std::string_view name) {
  const tags::Single one = tags::single(tags, name);
  if (one.tag == nullptr || one.repeated || !tags::has_value(*one.tag)) {
    return std::unexpected(group_invalid("event requires exactly one " + std::string(name) + " tag"));
  }
  return one.tag;
}

// Supported kinds are judged first, then the parent, then the children, which fixes the refusal
// shown when several are wrong. The text fields and flags after them cannot refuse.
std::expected<GroupMetadata, error::DomainError> GroupMetadata::from_tags(std::span<const event::Tag> tags) {
  GroupMetadata metadata;
  auto kinds = supported_kinds_of(tags);
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  metadata.supported_kinds = std::move(*kinds);
  const tags::Single parent = tags::single(tags, "parent");
  if (parent.repeated) return std::unexpected(group_invalid("NIP-29 metadata has at most one parent tag"));
  if (parent.tag != nullptr) {
    // A bare ["parent"] is refused rather than read as no parent. The size test must come before
    // the index.
    if (parent.tag->size() < 2 || !rule::fits((*parent.tag)[1], rule::group_id)) {
      return std::unexpected(group_invalid("NIP-29 parent must contain 1 to 128 bytes"));
    }
    metadata.parent = (*parent.tag)[1];
  }
  // The set views the tag text and not the copies in `children`, whose strings may move when that
  // vector grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& child : tags::with_name(tags, "child")) {
    // The insert comes last, so only identifiers of valid length enter the set. For children a, b,
    // a the third insert finds a present and the metadata is refused.
    if (child.size() < 2 || !rule::fits(child[1], rule::group_id) || !seen.insert(child[1]).second) {
      return std::unexpected(group_invalid("NIP-29 child identifiers must be unique and 1 to 128 bytes"));
    }
    metadata.children.push_back(child[1]);
  }
  for (auto [name, field] :
       {std::pair{"name", &metadata.name}, std::pair{"about", &metadata.about}, std::pair{"picture", &metadata.picture},
        std::pair{"banner", &metadata.banner}, std::pair{"livekit", &metadata.livekit}}) {
    // Only the first tag of each name counts, and repeats are not refused. If that first tag has
    // no value, the field stays empty even when a later one has text.
    if (const auto* tag = tags::first(tags, name); tag != nullptr && tag->size() >= 2) *field = (*tag)[1];
  }
  // Each flag is or-ed in, so a later tag cannot clear one that is already set.
  for (const auto& tag : tags) {
    metadata.closed |= is_flag(tag, "closed");
    metadata.is_private |= is_flag(tag, "private");
    metadata.hidden |= is_flag(tag, "hidden");
    metadata.restricted |= is_flag(tag, "restricted");
  }
  return metadata;
}

std::expected<std::optional<GroupAction>, error::DomainError> GroupAction::from_event(const event::Event& event) {
  const std::span<const event::Tag> tags = event.tags;
  switch (event.kind) {
    case 9000:
    case 9001: {
      auto key = group_hex(tags, "p", "group member pubkey");
      if (!key) return std::unexpected(std::move(key.error()));
      if (event.kind == 9001) return GroupAction{RemoveUser{std::move(*key)}};
      // This second lookup is dereferenced unchecked because group_hex has just succeeded on the
      // same tags. The tag holds at least a name and a key, so begin() + 2 is at most the end:
      // ["p", key, "admin"] gives one role, ["p", key] none.
      const event::Tag& p = **exactly_one(tags, "p");
      return GroupAction{PutUser{std::move(*key), std::vector<std::string>(p.items.begin() + 2, p.items.end())}};
    }
    case 9002: {
      auto metadata = GroupMetadata::from_tags(tags);
      if (!metadata) return std::unexpected(std::move(metadata.error()));
      return GroupAction{EditMetadata{std::move(*metadata)}};
    }
    case 9005: {
      auto id = group_hex(tags, "e", "group event id");
      if (!id) return std::unexpected(std::move(id.error()));
      return GroupAction{DeleteEvent{std::move(*id)}};
    }
    case 9007: return GroupAction{CreateGroup{}};
    case 9008: return GroupAction{DeleteGroup{}};
    case 9009: {
      auto code = exactly_one(tags, "code");
      if (!code) return std::unexpected(std::move(code.error()));
      // No length limit applies here; the dispatcher's group_rules adds the 256-byte one.
      return GroupAction{CreateInvite{(**code)[1]}};
    }
    case 9010: {
      ReferenceTags references;
      for (const auto& tag : tags) {
        // Tags are copied whole, in event order and unchecked; an event with neither name gives an
        // empty list.
        if (tags::named(tag, "a") || tags::named(tag, "e")) references.tags.push_back(tag);
      }
      return GroupAction{std::move(references)};
    }
    case 9021: {
      JoinRequest join;
      // Unlike an invite, a join request may lack a code, and a repeated code tag is no refusal:
      // the first with a value is taken.
      if (const auto* code = tags::first_with_value(tags, "code")) join.code = (*code)[1];
      return GroupAction{std::move(join)};
    }
    case 9022: return GroupAction{LeaveRequest{}};
    default:
      if (undefined_group_kind(event.kind)) {
        return std::unexpected(group_invalid("the pinned NIP-29 moderation table does not define this kind"));
      }
      // No action is still a success, which lets group_rules call this for events of every kind.
      return std::nullopt;
  }
}

std::expected<void, error::DomainError> validate_http_auth_event(const event::Event& event) {
  // The kind table sends only this kind here, but the function is public and so tests it again.
  if (event.kind != 27235) return std::unexpected(group_invalid("HTTP authorization event must have kind 27235"));
  auto urls = tags::values(event.tags, "u");
  auto url = urls.begin();
  // The end test must stay first: both std::next and the dereference need an element to stand on.
  if (url == urls.end() || std::next(url) != urls.end() || !http_auth_url(*url)) {
    return std::unexpected(group_invalid("HTTP authorization requires one absolute http:// or https:// URL"));
  }
  auto methods = tags::values(event.tags, "method");
  auto method = methods.begin();
  if (method == methods.end() || std::next(method) != methods.end() || !http_method(*method)) {
    return std::unexpected(group_invalid("HTTP authorization requires one HTTP method"));
  }
  auto payloads = tags::values(event.tags, "payload");
  auto payload = payloads.begin();
  // A missing payload passes; a second one does not. The 32 counts bytes, so the text has 64
  // characters.
  if (payload != payloads.end() && (std::next(payload) != payloads.end() || !hex::is_lower_hex(*payload, 32))) {
    return std::unexpected(group_invalid("HTTP authorization payload tag must be one lowercase SHA-256"));
  }
  return {};
}

}  // namespace nostr::domain::expanded

// The action union's copies, moves, destruction and comparison, compiled here once.
template class platform::Variant<
    nostr::domain::expanded::GroupAction::PutUser, nostr::domain::expanded::GroupAction::RemoveUser,
    nostr::domain::expanded::GroupAction::EditMetadata, nostr::domain::expanded::GroupAction::DeleteEvent,
    nostr::domain::expanded::GroupAction::CreateGroup, nostr::domain::expanded::GroupAction::DeleteGroup,
    nostr::domain::expanded::GroupAction::CreateInvite, nostr::domain::expanded::GroupAction::ReferenceTags,
    nostr::domain::expanded::GroupAction::JoinRequest, nostr::domain::expanded::GroupAction::LeaveRequest>;
