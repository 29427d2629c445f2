#pragma once
// Trainer events: a trainer's profile (kind 13193, signed by the trainer) lists the
// keys it runs; each key's link (kind 13195, signed by the key) names its trainer,
// or withdraws its link with a null trainer. Both are replaceable: of several
// events of one signer `newest` picks the one that counts. The trainer map that
// joins both sides belongs to the ledger.
//
// Pure functions; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/contracts/error.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"
#include "nostr/kb.h"

namespace nostr::xp::trainer {

using contracts::error::ContractError;
using contracts::json::Value;
using domain::event::Event;
template <class T>
using Result = std::expected<T, ContractError>;

inline constexpr std::uint16_t profile_kind = 13193;
inline constexpr std::uint16_t link_kind = 13195;
inline constexpr std::size_t max_keys = 16;

struct Profile {
  std::vector<std::string> keys;  // in listed order
  bool shown = false;
  bool operator==(const Profile&) const = default;
};

// The link of `own` to `trainer`, or its withdrawal without one.
Result<kb::Unsigned> link(std::string_view own, const std::optional<std::string>& trainer);
// The trainer a link names; none for a withdrawal.
Result<std::optional<std::string>> parse_link(const Event& event);
Result<Profile> parse_profile(const Event& event);
// 64 lower-case hex digits (malformed "trainer"), not `own` (malformed "trainer: a
// key doesn't link to itself").
Result<void> check_trainer(std::string_view own, std::string_view trainer);
// At most 16 keys, each 64 lower-case hex digits, not `own`, none twice.
Result<void> check_keys(std::string_view own, std::span<const std::string> keys);
// The member `name` as an array of strings (malformed `name` otherwise).
Result<std::vector<std::string>> strings(const Value& value, std::string_view name);
// The greatest created_at and, among those, the smallest id; none when empty.
const Event* newest(std::span<const Event> events);
// The same over events held elsewhere (null entries are not allowed).
const Event* newest_held(std::span<const Event* const> events);

}  // namespace nostr::xp::trainer
