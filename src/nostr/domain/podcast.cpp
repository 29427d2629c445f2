/*
 * Reads podcast shows, episodes and authored lists out of events, each opener checking kind and
 * content before it looks at tags. The show and episode openers walk the tags once and hand each
 * known name to a read_ helper or check it in place; single-valued fields gather in a Common,
 * which also reveals a repeat, while hash sets reveal repeated keys and URLs. What must be present
 * is tested only after the walk, because tags may come in any order. The first refusal ends the
 * call, and no partial result is returned.
 */
#include "nostr/domain/podcast.h"

#include <unordered_set>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::podcast {
namespace {

constexpr std::string_view kImageSentence = "a podcast image is an http URL";
constexpr std::string_view kTitleSentence = "a podcast title is 1 to 256 characters";
constexpr std::string_view kDescriptionSentence = "a podcast description is 1 to 4096 characters";

template <class T>
using Read = std::expected<T, error::DomainError>;

// Text without control characters, except tab and line feed.
bool text_with_line_breaks(std::string_view text) {
  // Carriage return is below 0x20 and not excepted, so text with CR LF line ends is refused.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n') continue;
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

bool media_type(std::string_view text) {
  if (text.size() > 64) return false;
  // Some "/" that is neither the first nor the last character.
  const auto slash = text.find('/', 1);
  // Searching from index 1 skips a leading slash, so "/mpeg" finds none; in "audio/" the slash is
  // at 5 and 5 + 1 equals the size, so it is refused too. Empty text also finds none.
  if (slash == std::string_view::npos || slash + 1 == text.size()) return false;
  for (char c : text) {
    // Upper case, spaces and semicolons are outside this set, so a type with parameters such as
    // "audio/ogg; codecs=opus" is refused.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '+')) {
      return false;
    }
  }
  return true;
}

// The common tags of a show and an episode: the one image, title and description.
struct Common {
  std::optional<std::string> image, title, description;
};

Read<void> read_image(const event::Tag& tag, Common& common) {
  // A second image tag is refused even when it repeats the same URL, with the same sentence as a
  // bad URL.
  if (common.image || tag.size() != 2 || !http_url(tag[1])) return std::unexpected(invalid(kImageSentence));
  common.image = tag[1];
  return {};
}

// The caller's one_sentence covers a repeated tag and a wrong element count; a bad value gets the
// shared title sentence, so shows and episodes differ only in the first.
Read<void> read_title(const event::Tag& tag, Common& common, std::string_view one_sentence) {
  if (common.title || tag.size() != 2) return std::unexpected(invalid(one_sentence));
  if (!rule::fits(tag[1], {.min_bytes = 1, .max_bytes = 256, .controls = false})) {
    return std::unexpected(invalid(kTitleSentence));
  }
  common.title = tag[1];
  return {};
}

Read<void> read_description(const event::Tag& tag, Common& common, std::string_view one_sentence) {
  if (common.description || tag.size() != 2) return std::unexpected(invalid(one_sentence));
  if (tag[1].empty() || tag[1].size() > 4096 || !text_with_line_breaks(tag[1])) {
    return std::unexpected(invalid(kDescriptionSentence));
  }
  common.description = tag[1];
  return {};
}

// Only looks in `seen`; the caller adds the key once the credit is accepted. A two-element tag
// leaves the role unset, but a third element that is present and empty is refused as an unknown
// role.
Read<PodcastCredit> read_credit(const event::Tag& tag, const std::unordered_set<std::string_view>& seen) {
  if (tag.size() < 2 || tag.size() > 3) return std::unexpected(invalid("a podcast credit names a pubkey"));
  auto key = pubkey(tag[1]);
  if (!key) return std::unexpected(std::move(key.error()));
  if (seen.contains(tag[1])) return std::unexpected(invalid("a podcast credit is listed once"));
  PodcastCredit credit{std::move(*key), {}};
  if (tag.size() == 3) {
    if (tag[2] == "host") {
      credit.role = PodcastRole::Host;
    } else if (tag[2] == "cohost") {
      credit.role = PodcastRole::Cohost;
    } else if (tag[2] == "editor") {
      credit.role = PodcastRole::Editor;
    } else {
      return std::unexpected(invalid("a podcast role is host, cohost, or editor"));
    }
  }
  return credit;
}

Read<PodcastAudio> read_audio(const event::Tag& tag, const std::unordered_set<std::string_view>& seen) {
  if (tag.size() < 2 || tag.size() > 3 || !http_url(tag[1])) {
    return std::unexpected(invalid("episode audio is an http URL"));
  }
  PodcastAudio audio{tag[1], {}};
  if (tag.size() == 3) {
    if (!media_type(tag[2])) return std::unexpected(invalid("episode audio names a media type"));
    audio.media_type = tag[2];
  }
  // Repeats are judged by URL alone, so the same URL under two media types is still refused. As
  // the type is checked first, a repeat with a bad type is reported for its type.
  if (seen.contains(tag[1])) return std::unexpected(invalid("episode audio is listed once"));
  return audio;
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<std::string, error::DomainError> pubkey(std::string_view text) {
  if (!hex::is_lower_hex(text, 32)) return std::unexpected(invalid("a podcast pubkey is 32 lowercase hex bytes"));
  return std::string(text);
}

bool http_url(std::string_view text) { return rule::matches(text, rule::web_url); }

std::expected<PodcastShow, error::DomainError> open_podcast_show(const event::Event& event) {
  if (event.kind != 10154) return std::unexpected(invalid("a podcast show has kind 10154"));
  if (event.content.size() > 2048 || rule::has_control(event.content)) {
    return std::unexpected(invalid("a podcast show comment is plain text"));
  }
  constexpr std::string_view one_title = "a podcast show has one title";
  PodcastShow out;
  Common common;
  // These sets hold views into the event's own tags, not into `out`, so moving a credit or growing
  // a vector leaves them valid.
  std::unordered_set<std::string_view> credited, websites;
  for (const auto& tag : event.tags) {
    // Starts as success, so tags with unknown names, and branches that report their own refusals,
    // pass the check at the end of the loop.
    Read<void> read;
    if (tags::named(tag, "p")) {
      auto credit = read_credit(tag, credited);
      if (!credit) return std::unexpected(std::move(credit.error()));
      credited.insert(tag[1]);
      out.credits.push_back(std::move(*credit));
    } else if (tags::named(tag, "image")) {
      read = read_image(tag, common);
    } else if (tags::named(tag, "title")) {
      read = read_title(tag, common, one_title);
    } else if (tags::named(tag, "website")) {
      // The insert comes last so that only a well-formed URL enters the set; a repeat makes it
      // return false and gets the same sentence.
      if (tag.size() != 2 || !http_url(tag[1]) || !websites.insert(tag[1]).second) {
        return std::unexpected(invalid("a podcast website is an http URL"));
      }
      out.websites.push_back(tag[1]);
    } else if (tags::named(tag, "description")) {
      read = read_description(tag, common, "a podcast show has one description");
    }
    if (!read) return std::unexpected(std::move(read.error()));
  }
  // A missing title and a repeated one share this sentence. `common` is moved from only below this
  // point, when nothing can be refused any more.
  if (!common.title) return std::unexpected(invalid(one_title));
  out.pubkey = event.pubkey;
  out.title = std::move(*common.title);
  out.image = std::move(common.image);
  out.description = std::move(common.description);
  return out;
}

std::expected<PodcastEpisode, error::DomainError> open_podcast_episode(const event::Event& event) {
  if (event.kind != 54) return std::unexpected(invalid("a podcast episode has kind 54"));
  // Unlike a show's comment, which goes through rule::has_control, episode content may hold tabs
  // and line feeds, up to 65536 bytes.
  if (event.content.size() > 65536 || !text_with_line_breaks(event.content)) {
    return std::unexpected(invalid("episode content is markdown"));
  }
  constexpr std::string_view one_title = "a podcast episode has one title";
  PodcastEpisode out;
  Common common;
  std::unordered_set<std::string_view> urls;
  for (const auto& tag : event.tags) {
    Read<void> read;
    if (tags::named(tag, "audio")) {
      auto audio = read_audio(tag, urls);
      if (!audio) return std::unexpected(std::move(audio.error()));
      // Added only after read_audio has accepted the tag; adding it earlier would make every URL
      // look like a repeat of itself.
      urls.insert(tag[1]);
      out.audio.push_back(std::move(*audio));
    } else if (tags::named(tag, "image")) {
      read = read_image(tag, common);
    } else if (tags::named(tag, "title")) {
      read = read_title(tag, common, one_title);
    } else if (tags::named(tag, "description")) {
      read = read_description(tag, common, "a podcast episode has one description");
    }
    if (!read) return std::unexpected(std::move(read.error()));
  }
  if (!common.title) return std::unexpected(invalid(one_title));
  // Audio tags may repeat with different URLs; only having none is refused here.
  if (out.audio.empty()) return std::unexpected(invalid("a podcast episode has one audio URL"));
  out.title = std::move(*common.title);
  out.image = std::move(common.image);
  out.description = std::move(common.description);
  out.content = event.content;
  return out;
}

std::expected<AuthoredPodcasts, error::DomainError> open_authored_podcasts(const event::Event& event) {
  if (event.kind != 10064) return std::unexpected(invalid("an authored podcast list has kind 10064"));
  if (!event.content.empty()) return std::unexpected(invalid("an authored podcast list has empty content"));
  AuthoredPodcasts out;
  std::unordered_set<std::string_view> seen;
  // Tags with other names are ignored, but one bad p tag refuses the whole list instead of being
  // skipped. Accepted keys keep their tag order.
  for (const auto& tag : tags::with_name(event.tags, "p")) {
    // The count is exact: a third element, which a show's credit may use for a role, is refused
    // here.
    if (tag.size() != 2) return std::unexpected(invalid("an authored podcast is a pubkey"));
    auto key = pubkey(tag[1]);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!seen.insert(tag[1]).second) return std::unexpected(invalid("an authored podcast is listed once"));
    out.shows.push_back(std::move(*key));
  }
  if (out.shows.empty()) return std::unexpected(invalid("an authored podcast list names a show"));
  out.pubkey = event.pubkey;
  return out;
}

}  // namespace nostr::domain::podcast
