/*
 * Reads optional profile fields out of kind 0 JSON and checks the case of hashtags. For the
 * profile, an absent key leaves its field unset, while a key with the wrong type refuses the whole
 * profile. The fields are checked in a fixed order and the first bad one decides the sentence
 * returned.
 */
#include "nostr/domain/extras.h"

#include <nlohmann/json.hpp>

#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "platform/json_reader.h"

namespace nostr::domain::extras {
namespace {

using Json = nlohmann::ordered_json;

// The web address members: a string that begins with an http(s) scheme.
std::expected<std::optional<std::string>, error::DomainError> web_member(const Json& object, const char* key) {
  // There are three outcomes: an absent key gives an empty optional, a good address gives its
  // text, and anything else is an error. A JSON null counts as present and is refused because it
  // is not a string.
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(invalid("a URL field is a string"));
  const auto& text = it->get_ref<const std::string&>();
  if (!rule::matches(text, rule::web_scheme)) {
    return std::unexpected(invalid("website and banner are http:// or https:// URLs"));
  }
  return text;
}

std::expected<ProfileBirthday, error::DomainError> birthday_of(const Json& object) {
  ProfileBirthday birthday;
  // The pairs are copies, but each holds a pointer into birthday, so writing through field fills
  // the real member. A further part needs just another pair here.
  for (auto [key, field] :
       {std::pair{"year", &birthday.year}, std::pair{"month", &birthday.month}, std::pair{"day", &birthday.day}}) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    // A negative number, a fraction or a number written as a string is refused: -5, 1990.5 and
    // "1990" all fail.
    if (!it->is_number_unsigned()) return std::unexpected(invalid("a birthday field is a number"));
    *field = it->get<std::uint64_t>();
  }
  return birthday;
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<void, error::DomainError> lowercase_hashtags(const event::Event& event) {
  for (const auto& tag : tags::with_name(event.tags, "t")) {
    // The value test must come first, since tag[1] exists only if the tag has a second element. An
    // event without t tags passes.
    if (!tags::has_value(tag) || rule::has_upper_case(tag[1])) {
      return std::unexpected(invalid("a t tag value is a lowercase hashtag"));
    }
  }
  return {};
}

std::expected<ProfileExtras, error::DomainError> open_profile_extras(const event::Event& event) {
  if (event.kind != 0) return std::unexpected(invalid("profile extras belong to kind 0"));
  auto content = platform::json::read_text(event.content, platform::json::general_options());
  // The reader's error is dropped in favour of the fixed sentence. An array or a bare string is
  // valid JSON but is refused here too.
  if (!content || !content->is_object()) return std::unexpected(invalid("kind 0 content is a JSON object"));
  const Json& object = *content;
  ProfileExtras extras;
  if (const auto it = object.find("display_name"); it != object.end()) {
    if (!it->is_string()) return std::unexpected(invalid("display_name is a string"));
    extras.display_name = it->get<std::string>();
  }
  auto website = web_member(object, "website");
  if (!website) return std::unexpected(std::move(website.error()));
  // The outer layer, which tells success from refusal, has been tested above. What moves across is
  // the inner optional, which may be empty.
  extras.website = std::move(*website);
  auto banner = web_member(object, "banner");
  if (!banner) return std::unexpected(std::move(banner.error()));
  extras.banner = std::move(*banner);
  if (const auto it = object.find("bot"); it != object.end()) {
    if (!it->is_boolean()) return std::unexpected(invalid("bot is a boolean"));
    extras.bot = it->get<bool>();
  }
  if (const auto it = object.find("birthday"); it != object.end()) {
    if (!it->is_object()) return std::unexpected(invalid("birthday is an object"));
    auto birthday = birthday_of(*it);
    if (!birthday) return std::unexpected(std::move(birthday.error()));
    extras.birthday = *birthday;
  }
  return extras;
}

}  // namespace nostr::domain::extras
