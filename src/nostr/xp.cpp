// The XP envelope and the fields every XP event shares.
#include "nostr/xp.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "nostr/xp/detail.h"
#include "platform/text.h"

namespace nostr::xp {
namespace {

namespace body = contracts::body;
using RC = RefusalCode;

constexpr std::string_view xp_area = "vq:xp:";
constexpr std::array<std::string_view, 2> xp_qualifiers{detail::rule_prefix, detail::season_prefix};

}  // namespace

// ---- envelope and shared fields ----

Result<Value> open(const Event& event, std::uint16_t kind, std::string_view type) {
  // The area and qualifier prefixes tell the shared envelope check which t tags belong to XP.
  return kb::open_family(event, kind, type, xp_area, xp_qualifiers, "xp tag");
}

// The set owns copies, so it may outlive the event. Its transparent comparator allows lookups by
// string_view without building a string.
std::set<std::string, std::less<>> tag_set(const Event& event, std::string_view name) {
  std::set<std::string, std::less<>> out;
  for (const std::string_view value : event.tag_values(name)) out.emplace(value);
  return out;
}

bool valid_slug(std::string_view text) { return body::is_slug(text); }

// The blank test looks at the trimmed text, but the limit counts the text as written. With a limit
// of 3, " abc" has four characters and is refused.
Result<std::string> bounded(const Value& object, std::string_view member, std::size_t limit) {
  auto text = kb::text(object, member);
  if (!text) return carry(std::move(text.error()));
  if (platform::text::trim_white_space(*text).empty()) return refuse(RC::Malformed, member);
  if (platform::text::char_count(*text) > limit) return refuse(RC::LimitExceeded, member);
  return text;
}

std::string address(std::string_view id, std::uint64_t version) { return fmt::format("{}@{}", id, version); }

// Splits at the last "@", so "a@b@3" is tested as id "a@b" with version "3".
Result<void> valid_address(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return refuse(RC::Malformed, "quest address");
  const std::string_view id = text.substr(0, at);
  const std::string_view version = text.substr(at + 1);
  const auto number = platform::text::ascii_digits(version);
  // `number` is tested before it is dereferenced. The leading-zero test keeps one spelling per
  // version: "q@01" is refused although its digits read as 1.
  if (!kb::valid_entry_id(id) || !number || *number == 0 || version.front() == '0') {
    return refuse(RC::Malformed, "quest address");
  }
  return {};
}

std::string coordinate(std::string_view pubkey, std::string_view d) {
  return fmt::format("{}:{}:{}", quest_kind, pubkey, d);
}

// Unknown members are refused first, then id, opens_at and closes_at are read in that order, so a
// season with several faults always reports the same one.
Result<Season> season(const Value& value) {
  if (!value.is_object()) return refuse(RC::Malformed, "season");
  if (auto r = kb::reject(value, {"id", "opens_at", "closes_at"}); !r) return carry(std::move(r.error()));
  auto id = kb::text(value, "id");
  if (!id) return carry(std::move(id.error()));
  if (!valid_slug(*id)) return refuse(RC::Malformed, "season.id");
  auto opens = kb::number(value, "opens_at");
  if (!opens) return carry(std::move(opens.error()));
  auto closes = kb::number(value, "closes_at");
  if (!closes) return carry(std::move(closes.error()));
  // Equal times are refused too, so a window of a single instant cannot be written.
  if (*opens >= *closes) return refuse(RC::Malformed, "season window");
  return Season{std::move(*id), *opens, *closes};
}

// Id and pubkey are judged before the kind, so a pointer wrong in both ways is reported as
// malformed under `label` alone.
Result<Pointer> pointer(const Value& value, std::uint16_t kind, std::string_view label) {
  auto id = kb::text(value, "id");
  if (!id) return carry(std::move(id.error()));
  auto pubkey = kb::text(value, "pubkey");
  if (!pubkey) return carry(std::move(pubkey.error()));
  if (!body::is_hex64(*id) || !body::is_hex64(*pubkey)) return refuse(RC::Malformed, label);
  const auto found = value.find("kind");
  // A missing kind and a different one get the same refusal; with the label "quest" it names
  // "quest.kind".
  if (found == value.end() || body::unsigned_integer(*found) != std::optional<std::uint64_t>(kind)) {
    return refuse(RC::IdentityMismatch, std::string(label) + ".kind");
  }
  return Pointer{std::move(*id), std::move(*pubkey)};
}

}  // namespace nostr::xp
