/*
 * Reads a NIP-51 list or set into a List. open_list accepts the kind through is_set_kind or
 * is_list_kind, applies the stricter d tag rules to sets, takes the metadata and then turns the
 * remaining tags into items with ListItem::from_fields. Items are sorted by tag name alone and
 * their values are not checked. The content is only classified by its form; nothing is decrypted.
 */
#include "nostr/domain/lists.h"

#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::lists {
namespace {

// Tags with these names do not become items, even when they are repeated.
bool is_list_metadata(std::string_view name) {
  return name == "d" || name == "title" || name == "image" || name == "description";
}

// Tells a missing field from an empty one: past the end gives none, while a field written as "" is
// kept.
std::optional<std::string> list_field(std::span<const std::string> fields, std::size_t n) {
  if (n < fields.size()) return fields[n];
  return std::nullopt;
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// A kind listed here needs a non-empty d tag in open_list; a kind in is_list_kind does not.
bool is_set_kind(std::uint16_t kind) {
  switch (kind) {
    case 30000:
    case 30002:
    case 30003:
    case 30004:
    case 30005:
    case 30006:
    case 30007:
    case 30008:
    case 30015:
    case 30030:
    case 30063:
    case 30267:
    case 39089:
    case 39092: return true;
    default: return false;
  }
}

bool is_list_kind(std::uint16_t kind) {
  if (kind >= 10000 && kind <= 10020) return true;
  switch (kind) {
    case 3:
    case 10030:
    case 10050:
    case 10054:
    case 10063:
    case 10064:
    case 10101:
    case 10102: return true;
    default: return false;
  }
}

std::optional<ListItem> ListItem::from_fields(std::span<const std::string> fields) {
  if (fields.empty()) return std::nullopt;
  const std::string_view name = fields[0];
  // A known name without a value gets an empty string, so ["t"] becomes a Hashtag of "". An
  // unknown name keeps the difference: ["x"] becomes Other with no value.
  const std::string value = fields.size() > 1 ? fields[1] : std::string();
  if (name == "p") return ListItem{Pubkey{value, list_field(fields, 2), list_field(fields, 3)}};
  if (name == "e") return ListItem{EventId{value}};
  if (name == "a") return ListItem{Address{value}};
  if (name == "t") return ListItem{Hashtag{value}};
  if (name == "word") return ListItem{Word{value}};
  if (name == "relay") return ListItem{Relay{value}};
  if (name == "emoji") return ListItem{Emoji{value, list_field(fields, 2)}};
  if (name == "group") return ListItem{Group{value, list_field(fields, 2), list_field(fields, 3)}};
  if (name == "server") return ListItem{Server{value}};
  if (name == "url") return ListItem{Url{value}};
  if (name == "r") return ListItem{Reference{value}};
  return ListItem{Other{std::string(name), list_field(fields, 1)}};
}

std::expected<List, error::DomainError> open_list(const event::Event& event) {
  const bool set = is_set_kind(event.kind);
  if (!set && !is_list_kind(event.kind)) return std::unexpected(invalid("the kind is not a NIP-51 list or set"));
  List list;
  if (const auto* d = tags::first_with_value(event.tags, "d")) list.identifier = (*d)[1];
  if (set && (!list.identifier || list.identifier->empty())) {
    return std::unexpected(invalid("a set names itself in a d tag"));
  }
  // Kind 30007 is a set kind, so the check above has already ensured the identifier that is
  // dereferenced here.
  if (event.kind == 30007 && !rule::number(*list.identifier, rule::lenient_u16)) {
    return std::unexpected(invalid("a kind-mute set's d tag is the muted kind number"));
  }
  // Each pair holds a pointer to a member of `list`, so the loop writes straight into it.
  for (auto [name, field] : {std::pair{"title", &list.title}, std::pair{"image", &list.image},
                             std::pair{"description", &list.description}}) {
    if (const auto* tag = tags::first_with_value(event.tags, name)) *field = (*tag)[1];
  }
  for (const auto& tag : event.tags) {
    // An empty tag has no tag[0] to compare; it goes on to from_fields, which gives none.
    if (!tag.empty() && is_list_metadata(tag[0])) continue;
    if (auto item = ListItem::from_fields(tag.items)) list.items.push_back(std::move(*item));
  }
  if (event.content.empty()) {
    list.private_content = PrivateContent::Absent;
  } else if (event.content.find("?iv=") != std::string::npos) {
    list.private_content = PrivateContent::Nip04;
  } else {
    list.private_content = PrivateContent::Nip44;
  }
  return list;
}

}  // namespace nostr::domain::lists
