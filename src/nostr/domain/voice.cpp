/*
 * Builds a VoiceMessage from an event in two stages. The two openers check the kind, and the reply
 * opener also parses the comment scopes; both then hand over to message, which takes the URL from
 * the content. If an imeta tag is present, read_voice_imeta compares its url with that content and
 * fills in the waveform and duration.
 */
#include "nostr/domain/voice.h"

#include "nostr/domain/imeta.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::voice {
namespace {

// Splits on single spaces, so "0 7 12" yields pieces starting at 0, 2 and 4. Two spaces in a row
// produce an empty piece, which goes to the number rule like any other. One piece is read even
// from empty text, so a successful result holds at least one sample.
std::expected<std::vector<std::uint32_t>, error::DomainError> waveform_of(std::string_view text) {
  std::vector<std::uint32_t> samples;
  for (std::size_t start = 0;;) {
    const auto space = text.find(' ', start);
    // With no further space, npos as the length takes the rest of the text, and the loop ends
    // after this piece.
    const auto piece = text.substr(start, space == std::string_view::npos ? space : space - start);
    auto n = rule::number(piece, rule::canonical_u32);
    if (!n) return std::unexpected(invalid("a waveform value is a whole number"));
    samples.push_back(static_cast<std::uint32_t>(*n));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return samples;
}

// The fields of the one imeta tag, checked into `out`.
std::expected<void, error::DomainError> read_voice_imeta(const event::Tag& tag, std::string_view content,
                                                         VoiceMessage& out) {
  std::optional<std::string_view> url;
  // Records that some field besides url was seen. An unknown key counts too, although its value is
  // not kept, so a tag holding only a url is refused at the end.
  bool other = false;
  // Element 0 is the tag name, so the fields start at 1.
  for (std::size_t i = 1; i < tag.size(); ++i) {
    auto field = imeta::split_field(tag[i]);
    if (!field) return std::unexpected(invalid("an imeta field is a key and a value"));
    const auto [key, value] = *field;
    if (key == "url") {
      // Refusing a second url, waveform or duration keeps the result independent of field order.
      if (url) return std::unexpected(invalid("an imeta tag repeats url"));
      url = value;
    } else if (key == "waveform") {
      if (out.waveform) return std::unexpected(invalid("an imeta tag repeats waveform"));
      auto samples = waveform_of(value);
      if (!samples) return std::unexpected(std::move(samples.error()));
      out.waveform = std::move(*samples);
      other = true;
    } else if (key == "duration") {
      if (out.duration) return std::unexpected(invalid("an imeta tag repeats duration"));
      auto seconds = rule::number(value, rule::canonical_u32);
      if (!seconds) return std::unexpected(invalid("a duration is a whole number of seconds"));
      out.duration = static_cast<std::uint32_t>(*seconds);
      other = true;
    } else {
      other = true;
    }
  }
  if (!url) return std::unexpected(invalid("an imeta tag requires a url"));
  // The comparison is exact text, so even a difference in letter case is a refusal. It waits until
  // after the loop because url may stand anywhere in the tag.
  if (*url != content) return std::unexpected(invalid("an imeta url matches the voice message"));
  if (!other) return std::unexpected(invalid("an imeta tag requires another field"));
  return {};
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<VoiceMessage, error::DomainError> message(const event::Event& event,
                                                        std::optional<comment::Comment> comment) {
  if (!rule::matches(event.content, rule::web_url)) {
    return std::unexpected(invalid("voice message content is an http:// or https:// audio URL"));
  }
  VoiceMessage out{event.content, std::nullopt, std::nullopt, std::move(comment)};
  const tags::Single imeta_tag = tags::single(event.tags, "imeta");
  if (imeta_tag.repeated) return std::unexpected(invalid("a voice message has one imeta tag"));
  if (imeta_tag.tag != nullptr) {
    // A failure may leave out partly filled, which does no harm because out is dropped and only
    // the error is returned.
    if (auto ok = read_voice_imeta(*imeta_tag.tag, event.content, out); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  return out;
}

std::expected<VoiceMessage, error::DomainError> open_voice_message(const event::Event& event) {
  if (event.kind != 1222) return std::unexpected(invalid("a voice message has kind 1222"));
  return message(event, std::nullopt);
}

std::expected<VoiceMessage, error::DomainError> open_voice_reply(const event::Event& event) {
  if (event.kind != 1244) return std::unexpected(invalid("a voice reply has kind 1244"));
  // The scopes are read before the content, so a reply with faults in both reports the comment
  // reader's refusal.
  auto scopes = comment::comment_scopes(event);
  if (!scopes) return std::unexpected(std::move(scopes.error()));
  return message(event, std::move(*scopes));
}

}  // namespace nostr::domain::voice
