/*
 * Parses where work should run: a computer name, a place word, and a policy that maps classes of
 * work to places. `Policy::from_json` reads each class entry through `Place::parse`, which passes
 * the name after "remote:" to `computer_name`. Failures come back as a sentence quoting the text
 * that would not do.
 */
#include "quorb_lease/placement.h"

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/record.h"
#include "platform/text.h"

namespace quorb_lease::placement {

namespace {

// The order must match the numeric values of `Class`: `to_string` indexes this array with the
// enum, and `Policy::from_json` casts a position in it back to `Class`.
constexpr std::array<std::string_view, 4> placement_class_names = {"release-gate", "bench", "soak", "build"};

// Covers the ASCII control characters, DEL and the C1 controls up to 0x9F.
bool placement_forbidden_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string_view to_string(Class work) { return placement_class_names[static_cast<std::size_t>(work)]; }

std::expected<std::string, std::string> computer_name(std::string_view text) {
  const std::string_view name = platform::text::trim_white_space(text);
  // The limit of 255 counts bytes, not characters. A leading dash is refused because a command
  // such as `ssh` would read the name as an option.
  bool valid = !name.empty() && name.size() <= 255 && name.front() != '-';
  for (std::size_t at = 0; valid && at < name.size();) {
    // White space at the ends is already trimmed, so this catches it inside the name: " box "
    // becomes "box", but "my box" fails.
    if (platform::text::white_space_length(name.substr(at)) > 0) {
      valid = false;
      break;
    }
    const auto [c, length] = platform::text::decode(name.substr(at));
    if (placement_forbidden_character(c)) valid = false;
    at += length;
  }
  if (!valid) return std::unexpected(fmt::format("`{}` is not a computer name; use an SSH alias or user@host", text));
  return std::string(name);
}

std::expected<Place, std::string> Place::parse(std::string_view text) {
  const std::string_view word = platform::text::trim_white_space(text);
  if (word == "local") return Place{Kind::local, {}};
  if (word == "auto") return Place{Kind::automatic, {}};
  if (word == "remote") return Place{Kind::remote, {}};
  // The prefix is 7 bytes long, so "remote:box" leaves "box". A bare "remote:" leaves an empty
  // name, which `computer_name` refuses; the words themselves are case-sensitive.
  if (word.size() >= 7 && word.starts_with("remote:")) {
    auto name = computer_name(word.substr(7));
    if (!name) return std::unexpected(name.error());
    return Place{Kind::named, std::move(*name)};
  }
  return std::unexpected(fmt::format("`{}` is not a place; use local, auto, remote, or remote:COMPUTER", word));
}

std::expected<Policy, std::string> Policy::from_json(const nlohmann::ordered_json& value) {
  namespace record = platform::record;
  Policy out;
  // One unknown class name or unreadable place fails the whole policy, so no entry is dropped
  // unnoticed.
  auto read_classes = [](const record::Json& v) -> record::Result<std::map<Class, Place>> {
    auto object = record::map(v);
    if (!object) return std::unexpected(std::move(object.error()));
    std::map<Class, Place> classes;
    for (const auto& [key, place_value] : v.items()) {
      auto index = record::variant(record::Json(key), placement_class_names);
      if (!index) return std::unexpected(std::move(index.error()));
      auto text = record::string(place_value);
      if (!text) return std::unexpected(std::move(text.error()));
      auto place = Place::parse(*text);
      if (!place) return std::unexpected(std::move(place.error()));
      classes[static_cast<Class>(*index)] = std::move(*place);
    }
    return classes;
  };
  auto read = record::read(
      value, {.name = "Policy", .positional = false},
      {record::defaulted("classes", out.classes, read_classes), record::defaulted("computers", out.computers)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace quorb_lease::placement
