#pragma once
// NIP-71 videos: normal (kind 21) and short vertical (22) videos and their
// addressable forms (34235, 34236): a title, a description in the content, and the
// streams in imeta tags; imetas of other media types are dropped. Refusals are
// DomainError::InvalidEvent with a fixed sentence; the imeta reader's pass
// through. Pure functions; any thread may call them.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/imeta.h"

namespace nostr::domain::video {

struct Video {
  std::string title;
  std::string content;
  std::vector<imeta::Imeta> imetas;       // of an accepted video or audio type, never empty
  std::optional<std::string> identifier;  // kinds 34235 and 34236
  bool operator==(const Video&) const = default;
};

std::expected<Video, error::DomainError> open_video(const event::Event& event);

// "an imeta waveform is space-separated integers"
error::DomainError invalid();

}  // namespace nostr::domain::video
