// Trainer profiles and links.
#include "nostr/xp/trainer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "nostr/xp.h"
#include "platform/json_text.h"

namespace nostr::xp::trainer {

using RC = contracts::error::RefusalCode;

// Used both when a link is built and when one is parsed, so the two sides hold to the same rule.
// `own` is only compared, not checked for its form.
Result<void> check_trainer(std::string_view own, std::string_view trainer_key) {
  if (!contracts::body::is_hex64(trainer_key)) return refuse(RC::Malformed, "trainer");
  if (trainer_key == own) return refuse(RC::Malformed, "trainer: a key doesn't link to itself");
  return {};
}

Result<void> check_keys(std::string_view own, std::span<const std::string> keys) {
  // Checked first, because it bounds the pairwise search for duplicates below.
  if (keys.size() > max_keys) return refuse(RC::Malformed, fmt::format("keys: at most {}", max_keys));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!contracts::body::is_hex64(keys[i])) return refuse(RC::Malformed, "keys");
    if (keys[i] == own) return refuse(RC::Malformed, "keys: a profile doesn't list its own key");
    // Searches only the entries before i, so an entry never matches itself. With keys A, B, A the
    // search at i = 2 finds A at index 0 and the list is refused.
    if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), keys[i]) !=
        keys.begin() + static_cast<std::ptrdiff_t>(i)) {
      return refuse(RC::Malformed, "keys: a key is listed twice");
    }
  }
  return {};
}

// An empty array gives an empty vector; a single element that isn't a string refuses the whole
// list under `name`.
Result<std::vector<std::string>> strings(const Value& value, std::string_view name) {
  if (!value.is_array()) return refuse(RC::Malformed, name);
  std::vector<std::string> out;
  for (const Value& element : value) {
    if (!element.is_string()) return refuse(RC::Malformed, name);
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Without a trainer key this still builds an event, one that names no trainer: `trainer` is null
// and there is no p tag, the form parse_link reads back as an empty optional.
Result<kb::Unsigned> link(std::string_view own, const std::optional<std::string>& trainer_key) {
  if (trainer_key) {
    if (auto r = check_trainer(own, *trainer_key); !r) return carry(std::move(r.error()));
  }
  Value content = Value::object();
  content["v"] = 1;
  content["requires"] = Value::array();
  content["type"] = "link";
  // A default Value is JSON null. The member has to stay present, since parse_link refuses content
  // that lacks it.
  content["trainer"] = trainer_key ? Value(*trainer_key) : Value();
  kb::Unsigned out;
  out.kind = link_kind;
  out.tags = {kb::tag({"t", "vq:xp:link:v1"})};
  if (trainer_key) out.tags.push_back(kb::tag({"p", *trainer_key}));
  out.content = platform::json::compact(content);
  return out;
}

// A successful result with an empty optional means the link names no trainer; a refusal means the
// event can't be read as a link.
Result<std::optional<std::string>> parse_link(const Event& event) {
  auto content = open(event, link_kind, "link");
  if (!content) return carry(std::move(content.error()));
  if (auto r = kb::reject(*content, {"v", "type", "trainer", "requires"}); !r) return carry(std::move(r.error()));
  const auto member = content->find("trainer");
  if (member == content->end() || !(member->is_null() || member->is_string())) return refuse(RC::Malformed, "trainer");
  std::optional<std::string> out;
  if (member->is_string()) {
    out = member->get<std::string>();
    if (auto r = check_trainer(event.pubkey, *out); !r) return carry(std::move(r.error()));
  }
  std::vector<std::string_view> p_values;
  for (const std::string_view value : event.tag_values("p")) p_values.push_back(value);
  // The tags must mirror the content exactly: one p tag equal to the trainer, or none when it is
  // null. Even the same key tagged twice is refused.
  const bool agrees = out ? (p_values.size() == 1 && p_values.front() == *out) : p_values.empty();
  if (!agrees) return refuse(RC::IdentityMismatch, "p tag");
  return out;
}

Result<Profile> parse_profile(const Event& event) {
  auto content = open(event, profile_kind, "profile");
  if (!content) return carry(std::move(content.error()));
  if (auto r = kb::reject(*content, {"v", "type", "keys", "shown", "requires"}); !r) return carry(std::move(r.error()));
  const auto shown = content->find("shown");
  if (shown == content->end() || !shown->is_boolean()) return refuse(RC::Malformed, "shown");
  const auto keys_member = content->find("keys");
  if (keys_member == content->end()) return refuse(RC::Malformed, "keys");
  auto keys = strings(*keys_member, "keys");
  if (!keys) return carry(std::move(keys.error()));
  if (auto r = check_keys(event.pubkey, *keys); !r) return carry(std::move(r.error()));
  std::vector<std::string_view> p_values;
  for (const std::string_view value : event.tag_values("p")) p_values.push_back(value);
  // The four-iterator form also compares lengths, and order counts. For keys A, B the p tags A, B
  // pass, while B, A or A alone are refused.
  if (!std::equal(p_values.begin(), p_values.end(), keys->begin(), keys->end())) {
    return refuse(RC::IdentityMismatch, "p tags");
  }
  return Profile{std::move(*keys), shown->get<bool>()};
}

// The result points into the caller's span, not into the local vector of pointers, so it lives as
// long as those events do. An empty span gives null.
const Event* newest(std::span<const Event> events) {
  std::vector<const Event*> held;
  held.reserve(events.size());
  for (const Event& event : events) held.push_back(&event);
  return newest_held(held);
}

const Event* newest_held(std::span<const Event* const> events) {
  const Event* best = nullptr;
  for (const Event* event : events) {
    // The latest created_at wins and a tie goes to the smaller id, so input order doesn't change
    // which id is chosen. For times 5, 7, 7 with ids c, b, a, the third event replaces the second.
    // Entries are dereferenced unchecked and must not be null.
    if (best == nullptr || event->created_at > best->created_at ||
        (event->created_at == best->created_at && event->id <= best->id)) {
      best = event;
    }
  }
  return best;
}

}  // namespace nostr::xp::trainer
