/*
 * Opens the channel events of kinds 40 to 44, whose data lies partly in JSON content and partly in
 * tags. Creation and metadata updates share channel_metadata, updates and messages find their
 * channel through root_id, and hide and mute events read a target tag and a reason. Metadata
 * parsing is strict, while reason parsing lets most malformed content through as "no reason". An
 * opener checks the kind first and returns the first refusal it meets.
 */
#include "nostr/domain/channel.h"

#include <nlohmann/json.hpp>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "platform/json_reader.h"

namespace nostr::domain::channel {
namespace {

using Json = nlohmann::ordered_json;

// The first e tag of four or more elements whose marker is `marker`, or null.
const event::Tag* marked_e(tags::Tags tags, std::string_view marker) {
  for (const auto& tag : tags::with_name(tags, "e")) {
    // The marker is the fourth element, as in ["e", id, relay, "root"]. The size test also lets
    // callers read element 1 without a check of their own.
    if (tag.size() >= 4 && tag[3] == marker) return &tag;
  }
  return nullptr;
}

// The first tag named `name` with a value, when that value is an event id; else
// `message`.
std::expected<std::string, error::DomainError> first_hex_value(tags::Tags tags, std::string_view name,
                                                               std::string_view message) {
  // Only the first tag with a value counts: if it is not 64 lowercase hex digits, later tags are
  // not tried.
  const event::Tag* tag = tags::first_with_value(tags, name);
  if (tag == nullptr || !hex::is_lower_hex((*tag)[1], 32)) return std::unexpected(invalid(message));
  return (*tag)[1];
}

std::expected<std::vector<std::string>, error::DomainError> metadata_relays(const Json& object) {
  std::vector<std::string> relays;
  const auto it = object.find("relays");
  // A missing key gives an empty list, but a key with another type, null included, is refused.
  if (it == object.end()) return relays;
  if (!it->is_array()) return std::unexpected(invalid("channel relays are an array"));
  for (const Json& item : *it) {
    if (!item.is_string()) return std::unexpected(invalid("channel relays are URLs"));
    // Borrows the string without copying it; the type test above must come first, because get_ref
    // throws on a mismatch.
    const auto& text = item.get_ref<const std::string&>();
    if (!rule::matches(text, rule::websocket_prefix)) {
      return std::unexpected(invalid("channel relays are ws:// or wss:// URLs"));
    }
    relays.push_back(text);
  }
  return relays;
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<ChannelMetadata, error::DomainError> channel_metadata(std::string_view content) {
  auto value = platform::json::read_text(content, platform::json::general_options());
  if (!value || !value->is_object()) return std::unexpected(invalid("channel metadata is a JSON object"));
  ChannelMetadata metadata;
  auto relays = metadata_relays(*value);
  if (!relays) return std::unexpected(std::move(relays.error()));
  metadata.relays = std::move(*relays);
  // Pairs each key with the field it fills, so one loop body serves all three. A missing key
  // leaves its field untouched, while null or a number is refused.
  for (auto [name, field] : {std::pair{"name", &metadata.name}, std::pair{"about", &metadata.about},
                             std::pair{"picture", &metadata.picture}}) {
    const auto it = value->find(name);
    if (it == value->end()) continue;
    if (!it->is_string()) return std::unexpected(invalid("channel metadata fields are strings"));
    *field = it->get<std::string>();
  }
  return metadata;
}

// Plain text, broken JSON and JSON that is not an object all count as no reason, so an event with
// the content "spam" still opens. Only an object whose reason has another type, such as {"reason":
// 5}, is refused.
std::expected<std::optional<std::string>, error::DomainError> reason(std::string_view content) {
  if (content.empty()) return std::nullopt;
  auto value = platform::json::read_text(content, platform::json::general_options());
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("reason");
  if (it == value->end()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(invalid("a reason is a string"));
  return it->get<std::string>();
}

std::expected<std::string, error::DomainError> root_id(tags::Tags tags, std::string_view message) {
  const event::Tag* root = marked_e(tags, "root");
  // The first e tag marked "root" decides; a bad id there is refused without a look at later ones.
  if (root == nullptr || !hex::is_lower_hex((*root)[1], 32)) return std::unexpected(invalid(message));
  return (*root)[1];
}

std::expected<Channel, error::DomainError> open_channel(const event::Event& event) {
  if (event.kind != 40) return std::unexpected(invalid("a channel is created as kind 40"));
  auto metadata = channel_metadata(event.content);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  Channel out{std::move(*metadata), {}};
  for (std::string_view value : tags::values(event.tags, "t")) out.hashtags.emplace_back(value);
  return out;
}

std::expected<ChannelMetadataUpdate, error::DomainError> open_channel_metadata(const event::Event& event) {
  if (event.kind != 41) return std::unexpected(invalid("channel metadata is kind 41"));
  auto id = root_id(event.tags, "a metadata update names its channel in an e root tag");
  if (!id) return std::unexpected(std::move(id.error()));
  auto metadata = channel_metadata(event.content);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return ChannelMetadataUpdate{std::move(*id), std::move(*metadata)};
}

std::expected<ChannelMessage, error::DomainError> open_channel_message(const event::Event& event) {
  if (event.kind != 42) return std::unexpected(invalid("a channel message is kind 42"));
  auto id = root_id(event.tags, "a channel message names its channel in an e root tag");
  if (!id) return std::unexpected(std::move(id.error()));
  ChannelMessage out{std::move(*id), {}, event.content};
  // Without a tag marked "reply", the field keeps its empty initial value and the message still
  // opens.
  if (const event::Tag* reply = marked_e(event.tags, "reply")) out.reply = (*reply)[1];
  return out;
}

std::expected<HideMessage, error::DomainError> open_hide_message(const event::Event& event) {
  if (event.kind != 43) return std::unexpected(invalid("a hide-message is kind 43"));
  auto id = first_hex_value(event.tags, "e", "a hide-message names the hidden event in an e tag");
  if (!id) return std::unexpected(std::move(id.error()));
  auto why = reason(event.content);
  // This catches only a refusal. An absent reason is a success whose inner optional is empty, and
  // it is passed on as such.
  if (!why) return std::unexpected(std::move(why.error()));
  return HideMessage{std::move(*id), std::move(*why)};
}

std::expected<MuteUser, error::DomainError> open_mute_user(const event::Event& event) {
  if (event.kind != 44) return std::unexpected(invalid("a mute-user is kind 44"));
  // Public keys and event ids share the form of 32 lowercase hex bytes, so the same helper checks
  // both.
  auto key = first_hex_value(event.tags, "p", "a mute-user names the muted author in a p tag");
  if (!key) return std::unexpected(std::move(key.error()));
  auto why = reason(event.content);
  if (!why) return std::unexpected(std::move(why.error()));
  return MuteUser{std::move(*key), std::move(*why)};
}

}  // namespace nostr::domain::channel
