/*
 * Turns a kind 20 event into a Picture, stopping at the first failed check. open_picture takes the
 * title through media_title, gathers the imetas that image_type accepts through media_imetas, then
 * runs annotated_user over the annotate-user values of those kept. The helpers share no state and
 * their refusals are handed back unchanged, so the order of the checks decides which one a caller
 * sees.
 */
#include "nostr/domain/picture.h"

#include <algorithm>

#include "nostr/domain/hex.h"
#include "nostr/domain/tags.h"
#include "platform/text.h"

namespace nostr::domain::picture {
namespace {

error::DomainError picture_refusal(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool image_type(std::string_view type) {
  constexpr std::string_view types[] = {"image/apng", "image/avif", "image/gif",
                                        "image/jpeg", "image/png",  "image/webp"};
  return std::ranges::find(types, type) != std::end(types);
}

}  // namespace

std::expected<std::string, error::DomainError> media_title(const event::Event& event, std::string_view sentence) {
  const event::Tag* title = tags::first_with_value(event.tags, "title");
  // An empty value in the tag found is refused at once; a later title tag with text is not tried.
  if (title == nullptr || (*title)[1].empty()) return std::unexpected(picture_refusal(sentence));
  return (*title)[1];
}

std::expected<std::vector<imeta::Imeta>, error::DomainError> media_imetas(const event::Event& event,
                                                                          bool (*accepted)(std::string_view)) {
  std::vector<imeta::Imeta> kept;
  for (const auto& tag : tags::with_name(event.tags, "imeta")) {
    auto media = imeta::parse_imeta(tag);
    // Parsing comes before the type test, so one malformed imeta refuses the whole event even if
    // its type would have been dropped.
    if (!media) return std::unexpected(std::move(media.error()));
    const auto type = media->get("m");
    if (type && accepted(*type)) kept.push_back(std::move(*media));
  }
  return kept;
}

std::expected<void, error::DomainError> annotated_user(std::string_view text) {
  const auto first = text.find(':');
  // With no first colon the search is skipped, since npos + 1 would wrap to 0. For a 64-digit key
  // followed by ":10:20", first is 64 and second is 67, so posX has 67 - 64 - 1 = 2 characters.
  const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos) {
    return std::unexpected(picture_refusal("annotate-user is pubkey:posX:posY"));
  }
  if (!hex::is_lower_hex(text.substr(0, first), 32))
    return std::unexpected(picture_refusal("annotate-user names a pubkey"));
  if (!platform::text::parse_float_strict(text.substr(first + 1, second - first - 1))) {
    return std::unexpected(picture_refusal("annotate-user posX is a number"));
  }
  if (!platform::text::parse_float_strict(text.substr(second + 1))) {
    return std::unexpected(picture_refusal("annotate-user posY is a number"));
  }
  return {};
}

std::expected<Picture, error::DomainError> open_picture(const event::Event& event) {
  if (event.kind != 20) return std::unexpected(picture_refusal("a picture post is kind 20"));
  auto title = media_title(event, "a picture post requires a title tag");
  if (!title) return std::unexpected(std::move(title.error()));
  auto imetas = media_imetas(event, image_type);
  if (!imetas) return std::unexpected(std::move(imetas.error()));
  if (imetas->empty())
    return std::unexpected(picture_refusal("a picture post needs an imeta image of an accepted type"));
  // Annotations in dropped imetas are not checked.
  for (const auto& media : *imetas) {
    for (std::string_view value : media.all("annotate-user")) {
      if (auto ok = annotated_user(value); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  return Picture{std::move(*title), event.content, std::move(*imetas)};
}

}  // namespace nostr::domain::picture
