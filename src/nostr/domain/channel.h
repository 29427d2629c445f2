#pragma once
// NIP-28 public chat channels: channel creation (kind 40), metadata updates (41),
// channel messages (42), and the two moderation events, hide message (43) and mute
// user (44). The metadata (kinds 40 and 41) and the moderation reason (43 and 44)
// are JSON contents read with the general JSON reader; malformed metadata is
// refused, a malformed reason silently gives none.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions; any
// thread may call them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::channel {

struct ChannelMetadata {
  std::optional<std::string> name;
  std::optional<std::string> about;
  std::optional<std::string> picture;
  std::vector<std::string> relays;  // each begins with "ws://" or "wss://"
  bool operator==(const ChannelMetadata&) const = default;
};

struct Channel {  // kind 40
  ChannelMetadata metadata;
  std::vector<std::string> hashtags;  // the t values as written
  bool operator==(const Channel&) const = default;
};

struct ChannelMetadataUpdate {  // kind 41
  std::string channel_id;
  ChannelMetadata metadata;
  bool operator==(const ChannelMetadataUpdate&) const = default;
};

struct ChannelMessage {  // kind 42
  std::string channel_id;
  std::optional<std::string> reply;  // the first reply-marked e tag's value, unchecked
  std::string content;
  bool operator==(const ChannelMessage&) const = default;
};

struct HideMessage {  // kind 43
  std::string event_id;
  std::optional<std::string> reason;
  bool operator==(const HideMessage&) const = default;
};

struct MuteUser {  // kind 44
  std::string pubkey;
  std::optional<std::string> reason;
  bool operator==(const MuteUser&) const = default;
};

std::expected<Channel, error::DomainError> open_channel(const event::Event& event);
std::expected<ChannelMetadataUpdate, error::DomainError> open_channel_metadata(const event::Event& event);
std::expected<ChannelMessage, error::DomainError> open_channel_message(const event::Event& event);
std::expected<HideMessage, error::DomainError> open_hide_message(const event::Event& event);
std::expected<MuteUser, error::DomainError> open_mute_user(const event::Event& event);

std::expected<ChannelMetadata, error::DomainError> channel_metadata(std::string_view content);
std::expected<std::optional<std::string>, error::DomainError> reason(std::string_view content);
// The value of the first e tag marked "root" as an event id, or `message`.
std::expected<std::string, error::DomainError> root_id(tags::Tags tags, std::string_view message);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::channel
