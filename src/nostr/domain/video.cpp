/*
 * Turns an event into a Video by a chain of checks in which the first failure returns its refusal.
 * The kind gate comes first, then the title from the picture reader, then the d tag for the two
 * addressable kinds. The picture reader also collects the imetas, with stream_type as its filter,
 * and check_stream tests the number fields of those it returns.
 */
#include "nostr/domain/video.h"

#include "nostr/domain/picture.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "platform/text.h"

namespace nostr::domain::video {
namespace {

error::DomainError video_refusal(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool stream_type(std::string_view type) {
  return type.starts_with("video/") || type.starts_with("audio/") || type == "application/x-mpegURL" ||
         type == "application/vnd.apple.mpegurl";
}

// Walks the text byte by byte, skipping white space and passing each run between blanks to the
// number rule. Runs of blanks are harmless: "0 7  12" gives 0, 7 and 12. Empty or blank text holds
// no run and passes.
bool waveform(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (const auto blank = platform::text::white_space_length(text.substr(at)); blank > 0) {
      at += blank;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && platform::text::white_space_length(text.substr(end)) == 0) ++end;
    if (!rule::number(text.substr(at, end - at), rule::lenient_u64)) return false;
    at = end;
  }
  return true;
}

// A missing duration, bitrate or waveform passes; only a value that is present is tested.
std::expected<void, error::DomainError> check_stream(const imeta::Imeta& media) {
  constexpr std::string_view numbers = "imeta duration and bitrate are numbers";
  for (std::string_view key : {"duration", "bitrate"}) {
    if (auto value = media.get(key); value && !platform::text::parse_float_strict(*value)) {
      return std::unexpected(video_refusal(numbers));
    }
  }
  if (auto value = media.get("waveform"); value && !waveform(*value)) return std::unexpected(invalid());
  return {};
}

}  // namespace

error::DomainError invalid() { return video_refusal("an imeta waveform is space-separated integers"); }

std::expected<Video, error::DomainError> open_video(const event::Event& event) {
  const std::uint16_t kind = event.kind;
  if (kind != 21 && kind != 22 && kind != 34235 && kind != 34236) {
    return std::unexpected(video_refusal("a video event is kind 21, 22, 34235, or 34236"));
  }
  auto title = picture::media_title(event, "a video event requires a title tag");
  if (!title) return std::unexpected(std::move(title.error()));
  Video out{std::move(*title), event.content, {}, {}};
  if (kind == 34235 || kind == 34236) {
    // The first d tag decides, and has_value must hold before element 1 is read.
    const event::Tag* d = tags::first(event.tags, "d");
    if (d == nullptr || !tags::has_value(*d))
      return std::unexpected(video_refusal("an addressable video requires a d tag"));
    out.identifier = (*d)[1];
  }
  auto imetas = picture::media_imetas(event, stream_type);
  if (!imetas) return std::unexpected(std::move(imetas.error()));
  if (imetas->empty()) return std::unexpected(video_refusal("a video event needs an imeta stream"));
  for (const auto& media : *imetas) {
    if (auto ok = check_stream(media); !ok) return std::unexpected(std::move(ok.error()));
  }
  out.imetas = std::move(*imetas);
  return out;
}

}  // namespace nostr::domain::video
