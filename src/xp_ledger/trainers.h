#pragma once
// The trainer map: which keys belong to which trainer, where both sides agree.
//
// A trainer's profile (kind 13193) lists the keys it runs; each key's link (kind
// 13195) names its trainer or withdraws its link. A key is bound to a trainer only
// when the key's newest valid link names the trainer and the trainer's newest valid
// profile lists the key; either side alone binds nothing, and bindings never chain
// (a trainer that is itself bound to another trainer has no keys bound to it).
// Events that do not read are left out before the newest is chosen, so an invalid
// newer event never hides a valid older one.
//
// `Trainers::read` builds the map from events of any kinds in any order and never
// fails; `trainer_of` answers the trainer of a key. Pure; a built map is immutable
// and any thread may query it.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/event.h"

namespace xp_ledger::trainers {

using nostr::domain::event::Event;

// What the map keeps of a trainer's newest valid profile.
struct Profile {
  std::string event;              // the profile event's id
  std::vector<std::string> keys;  // as the profile lists them
  std::uint64_t created_at = 0;
  bool shown = false;  // kept, not used by the map
  bool operator==(const Profile&) const = default;
};

struct Trainers {
  // A trainer's key to its profile.
  std::map<std::string, Profile, std::less<>> profiles;
  // A key to the trainer its newest valid link names; none for a withdrawal.
  std::map<std::string, std::optional<std::string>, std::less<>> links;
  // A key to its trainer, where both sides agree.
  std::map<std::string, std::string, std::less<>> bindings;

  static Trainers read(std::span<const Event> events);
  // The key's trainer; the key itself when it is an unbound trainer with a
  // profile; none otherwise (callers then take the key as its own person).
  std::optional<std::string> trainer_of(std::string_view key) const;
  bool operator==(const Trainers&) const = default;
};

}  // namespace xp_ledger::trainers
