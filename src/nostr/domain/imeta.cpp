/*
 * Turns imeta tags into ordered key and value strings. open_imetas passes each tag to parse_imeta,
 * which cuts every element with split_field and looks for the url only once all fields are stored.
 * The views that get and all return point into the Imeta they were called on, so they must not
 * outlive it or a change to its fields.
 */
#include "nostr/domain/imeta.h"

#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::imeta {

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::optional<std::string_view> Imeta::get(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string_view> Imeta::all(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> split_field(std::string_view element) {
  const auto space = element.find(' ');
  // The value keeps any later spaces: "alt a red fox" gives "alt" and "a red fox", while "alt" and
  // "alt " both give none.
  if (space == std::string_view::npos || space == 0 || space + 1 == element.size()) return std::nullopt;
  return std::pair{element.substr(0, space), element.substr(space + 1)};
}

std::expected<Imeta, error::DomainError> parse_imeta(const event::Tag& tag) {
  if (!tags::named(tag, "imeta")) return std::unexpected(invalid("not an imeta tag"));
  Imeta imeta;
  imeta.fields.reserve(tag.size() - 1);
  for (std::size_t i = 1; i < tag.size(); ++i) {
    auto field = split_field(tag[i]);
    if (!field) return std::unexpected(invalid("an imeta field is a key and a value"));
    imeta.fields.emplace_back(field->first, field->second);
  }
  const auto url = imeta.get("url");
  if (!url) return std::unexpected(invalid("an imeta tag requires a url"));
  if (!rule::matches(*url, rule::media_url)) return std::unexpected(invalid("an imeta url is an http URL"));
  // Fields are counted, not distinct keys, so a repeated url counts too.
  if (imeta.fields.size() == 1) return std::unexpected(invalid("an imeta tag requires a field beside url"));
  return imeta;
}

std::expected<std::vector<Imeta>, error::DomainError> open_imetas(const event::Event& event) {
  return tags::read_each(event.tags, "imeta", parse_imeta);
}

}  // namespace nostr::domain::imeta
