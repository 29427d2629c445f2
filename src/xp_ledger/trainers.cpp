// The trainer map from trainer profiles and key links.
#include "xp_ledger/trainers.h"

#include <algorithm>
#include <set>

#include "nostr/xp/trainer.h"

namespace xp_ledger::trainers {
namespace {

namespace trainer = nostr::xp::trainer;

// The signers of `kind` that have an event `readable` accepts, with those events.
template <class Readable>
std::map<std::string_view, std::vector<const Event*>> trainers_by_signer(std::span<const Event> events,
                                                                         std::uint16_t kind, Readable readable) {
  // The map keys are views into the events' own pubkey strings and the lists hold pointers into
  // the span, so the result is usable only while the caller's events stay alive and unmoved.
  std::map<std::string_view, std::vector<const Event*>> out;
  for (const Event& event : events) {
    if (event.kind == kind && readable(event)) out[event.pubkey].push_back(&event);
  }
  return out;
}

}  // namespace

Trainers Trainers::read(std::span<const Event> events) {
  Trainers out;
  const auto profile_events = trainers_by_signer(events, trainer::profile_kind,
                                                 [](const Event& e) { return trainer::parse_profile(e).has_value(); });
  // A signer enters the map only with an accepted event, so no list is empty, and the parse below
  // repeats one that already succeeded.
  for (const auto& [signer, list] : profile_events) {
    const Event* newest = trainer::newest_held(list);
    auto profile = trainer::parse_profile(*newest);
    out.profiles.emplace(std::string(signer),
                         Profile{newest->id, std::move(profile->keys), newest->created_at, profile->shown});
  }
  const auto link_events = trainers_by_signer(events, trainer::link_kind,
                                              [](const Event& e) { return trainer::parse_link(e).has_value(); });
  for (const auto& [signer, list] : link_events) {
    out.links.emplace(std::string(signer), *trainer::parse_link(*trainer::newest_held(list)));
  }

  // Bindings need a second pass, because whether a trainer is itself bound is known only after all
  // profiles are seen. If A lists B and B lists C, with matching links, the candidates are (B, A)
  // and (C, B); B is a bound key, so only B to A remains. Two trainers that bind each other both
  // drop out.
  std::vector<std::pair<std::string_view, std::string_view>> candidates;  // (key, trainer)
  std::set<std::string_view> bound_keys;
  for (const auto& [name, profile] : out.profiles) {
    for (const std::string& key : profile.keys) {
      const auto link = out.links.find(key);
      // A withdrawn link holds no value and so never equals a name.
      if (link != out.links.end() && link->second == name) {
        candidates.emplace_back(key, name);
        bound_keys.insert(key);
      }
    }
  }
  for (const auto& [key, name] : candidates) {
    if (!bound_keys.contains(name)) out.bindings.emplace(std::string(key), std::string(name));
  }
  return out;
}

std::optional<std::string> Trainers::trainer_of(std::string_view key) const {
  if (const auto bound = bindings.find(key); bound != bindings.end()) return bound->second;
  // Reached when the key has no binding. If its link and the named profile still agree, the
  // binding was dropped because that trainer is bound itself; the answer is then none, even when
  // the key has a profile of its own.
  if (const auto link = links.find(key); link != links.end() && link->second) {
    const auto profile = profiles.find(*link->second);
    if (profile != profiles.end() &&
        std::find(profile->second.keys.begin(), profile->second.keys.end(), key) != profile->second.keys.end()) {
      return std::nullopt;
    }
  }
  if (profiles.contains(key)) return std::string(key);
  return std::nullopt;
}

}  // namespace xp_ledger::trainers
