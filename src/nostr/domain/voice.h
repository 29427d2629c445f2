#pragma once
// Short voice messages: a root voice message (kind 1222) and a voice reply (kind
// 1244, placed in a thread by NIP-22 comment scopes). The content is the audio
// file's URL; one imeta tag may add the waveform and the duration. Refusals are
// DomainError::InvalidEvent with a fixed sentence, and the comment reader's
// refusals pass through. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/comment.h"
#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::voice {

struct VoiceMessage {
  std::string url;  // the content
  std::optional<std::vector<std::uint32_t>> waveform;
  std::optional<std::uint32_t> duration;    // whole seconds
  std::optional<comment::Comment> comment;  // a reply's scopes
  bool operator==(const VoiceMessage&) const = default;
};

std::expected<VoiceMessage, error::DomainError> open_voice_message(const event::Event& event);
std::expected<VoiceMessage, error::DomainError> open_voice_reply(const event::Event& event);
// The audio URL and the imeta tag of either kind, with the reply's comment.
std::expected<VoiceMessage, error::DomainError> message(const event::Event& event,
                                                        std::optional<comment::Comment> comment);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::voice
