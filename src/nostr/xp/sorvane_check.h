#pragma once
// Sorvane-check quests: they pay the provider that passes a check suite. This
// module reads their acceptance block and derives their award key,
// "sorvane-check:{season}:{suite}:provider:{provider key}". The ledger reads such
// awards; nothing here builds one.
//
// Pure functions; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "nostr/contracts/error.h"
#include "nostr/contracts/json.h"

namespace nostr::xp {
struct Quest;
}  // namespace nostr::xp

namespace nostr::xp::sorvane_check {

using contracts::error::ContractError;
using contracts::json::Value;
template <class T>
using Result = std::expected<T, ContractError>;

struct SorvaneAcceptance {
  std::string suite;             // 64 lower-case hex digits
  std::string checker;           // 64 lower-case hex digits
  std::uint64_t max_awards = 0;  // 1 to 10,000
  bool operator==(const SorvaneAcceptance&) const = default;
};

// The block {"rule", "suite", "checker", "max_awards"}.
Result<SorvaneAcceptance> acceptance(const Value& block);
// identity_mismatch "the quest's rule isn't sorvane-check", malformed "pubkey".
Result<std::string> key(const Quest& quest, std::string_view provider);

}  // namespace nostr::xp::sorvane_check
