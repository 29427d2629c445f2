#pragma once
// Evaluation-family quests (eval-check, eval-adopt and, for keys, sorvane-check):
// their acceptance record, their award keys and the binding of an award's key to
// its quest.
//
// An eval-check key pays one key once per season, suite and role:
// "eval-check:{season}:{suite release id}:{role}:{key}"; an eval-adopt key once per
// adopted release and role: "eval-adopt:{subject release id}:{role}:{key}". Neither
// names the quest. `check_key_shape` reads the role and key that a key credits
// (sorvane-check keys included); `rule_of_key` looks at the prefix only.
//
// Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/contracts/error.h"
#include "nostr/eval_ext.h"

namespace nostr::xp {
struct Quest;
struct Award;
}  // namespace nostr::xp

namespace nostr::xp::eval_check {

using contracts::error::ContractError;
template <class T>
using Result = std::expected<T, ContractError>;

// The acceptance of an eval-check or eval-adopt quest.
struct EvalAcceptance {
  eval_ext::EventPointer subject;                // kind 3184: the release evaluated
  std::optional<eval_ext::EventPointer> suite;   // eval-check: the suite's release
  std::optional<std::string> defaults;           // eval-adopt: "{64 hex}:{slug}"
  std::optional<std::uint64_t> max_awards;       // eval-check: 1 to 10,000
  bool operator==(const EvalAcceptance&) const = default;
};

// The role and public key that a key credits, borrowed from the key.
struct KeyParts {
  std::string_view role;
  std::string_view pubkey;
  bool operator==(const KeyParts&) const = default;
};

Result<std::string> key(const Quest& quest, std::string_view role, std::string_view pubkey);
Result<KeyParts> check_key_shape(std::string_view key);
// "eval-check", "eval-adopt" or "sorvane-check" by the key's prefix; none else.
std::optional<std::string_view> rule_of_key(std::string_view key);
// The award's one awardee and its key against the key the quest derives.
Result<void> bind_fields(const Award& award, const Quest& quest);

}  // namespace nostr::xp::eval_check
