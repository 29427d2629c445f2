/*
 * Turns a kind 78 or 30078 event into a record by separating its d tag from the rest. The kind
 * decides whether that tag is required, the identifier rule then checks its value, and the
 * remaining tags and the content are copied unread.
 */
#include "nostr/domain/app_data.h"

#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::app_data {
namespace {

constexpr std::string_view kIdentifierSentence = "an application identifier is 1 to 1024 characters";

}  // namespace

std::expected<std::string, error::DomainError> identifier(std::string_view text) {
  if (!rule::fits(text, rule::printable_1024))
    return std::unexpected(error::InvalidEvent{std::string(kIdentifierSentence)});
  return std::string(text);
}

std::expected<AppData, error::DomainError> open_app_data(const event::Event& event) {
  if (event.kind != 78 && event.kind != 30078) {
    return std::unexpected(error::InvalidEvent{"application data has kind 30078 or 78"});
  }
  AppData out;
  const tags::Single d = tags::single(event.tags, "d");
  if (event.kind == 30078) {
    // An addressable record is found by its d value, so a missing, repeated or valueless tag is
    // refused. Kind 78 may omit the tag, but not repeat it or leave it without a value.
    if (d.tag == nullptr || d.repeated || d.tag->size() < 2) {
      return std::unexpected(error::InvalidEvent{"an application record has one d tag"});
    }
  } else if (d.repeated) {
    return std::unexpected(error::InvalidEvent{"an application event has one d tag"});
  } else if (d.tag != nullptr && d.tag->size() < 2) {
    return std::unexpected(error::InvalidEvent{std::string(kIdentifierSentence)});
  }
  if (d.tag != nullptr) {
    auto id = identifier((*d.tag)[1]);
    if (!id) return std::unexpected(std::move(id.error()));
    out.identifier = std::move(*id);
  }
  for (const auto& tag : event.tags) {
    // Repeats were refused above, so this skips only the tag already kept as the identifier.
    if (tags::named(tag, "d")) continue;
    AppTag copy;
    // An empty tag stays as an entry with no name or values, which preserves positions.
    if (!tag.empty()) {
      copy.name = tag[0];
      copy.values.assign(tag.begin() + 1, tag.end());
    }
    out.tags.push_back(std::move(copy));
  }
  out.content = event.content;
  out.kind = event.kind;
  return out;
}

}  // namespace nostr::domain::app_data
