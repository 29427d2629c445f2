#pragma once
// Evaluation-family quests (eval-check, eval-adopt and, for keys, sorvane-check):
// their acceptance record, their award keys and the binding of an award's key to
// its quest; and the eval-check rule itself, which pays for checking a published
// extension evaluation.
//
// An eval-check key pays one key once per season, suite and role:
// "eval-check:{season}:{suite release id}:{role}:{key}"; an eval-adopt key once per
// adopted release and role: "eval-adopt:{subject release id}:{role}:{key}". Neither
// names the quest. `check_key_shape` reads the role and key that a key credits
// (sorvane-check keys included); `rule_of_key` looks at the prefix only.
//
// A checker re-runs a published result and publishes the re-run citing it with the
// check marker. `credited_check` accepts a sound check whatever its verdict (a
// disputing check earns credit too); `confirmed_check` also wants the verdicts to
// agree, and only confirmed results count toward adoption. `check_eval_check` tests
// one completion against its quest and names the payees (the checker, the result's
// evaluator and the suite's author, one award per key after `collapse`);
// `eval_check_awards` builds their unsigned awards and `bind_eval_check`
// re-derives a signed award from the same events. `award_parts` and `paid` serve
// the eval-adopt rule as well.
//
// Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/contracts/error.h"
#include "nostr/domain/event.h"
#include "nostr/eval_ext.h"
#include "nostr/kb.h"

namespace nostr::xp {
struct Quest;
struct Award;
struct Awardee;
}  // namespace nostr::xp

namespace nostr::xp::eval_check {

using contracts::error::ContractError;
template <class T>
using Result = std::expected<T, ContractError>;

// The acceptance of an eval-check or eval-adopt quest.
struct EvalAcceptance {
  eval_ext::EventPointer subject;               // kind 3184: the release evaluated
  std::optional<eval_ext::EventPointer> suite;  // eval-check: the suite's release
  std::optional<std::string> defaults;          // eval-adopt: "{64 hex}:{slug}"
  std::optional<std::uint64_t> max_awards;      // eval-check: 1 to 10,000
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

// ---- checks of published results ----

using domain::event::Event;
using eval_ext::Publication;

// One key an award will pay, and the role it is paid for.
struct Payee {
  std::string pubkey;
  std::string role;
  bool operator==(const Payee&) const = default;
};

// What a sound check establishes; keys are trainers (a hosted run's requester).
struct Credited {
  std::string checker;
  std::string evaluator;
  eval_ext::Linkage linkage = eval_ext::Linkage::VerdictsEqual;  // equal or differ
  bool operator==(const Credited&) const = default;
};

struct Confirmation {
  std::string checker;
  std::string evaluator;
  bool operator==(const Confirmation&) const = default;
};

struct CheckCompletion {
  Publication result;
  Publication check;
  std::vector<Payee> payees;  // after `collapse`
  bool operator==(const CheckCompletion&) const = default;
};

// One event an award cites, with the kind to record for it.
struct EvidenceEntry {
  const Event& event;
  std::uint16_t kind = 0;
};

// `requests` are the signed kind 25920 requests the caller fetched.
Result<Credited> credited_check(const Publication& result, const Publication& check, std::span<const Event> requests);
// `credited_check`, refusing a check that disputes the result.
Result<Confirmation> confirmed_check(const Publication& result, const Publication& check,
                                     std::span<const Event> requests);
// `parsed`: the caller's publication index; a publication it holds is not read again.
Result<CheckCompletion> check_eval_check(const Quest& quest, const Event& result, const Event& check,
                                         std::span<const Event> requests,
                                         const eval_ext::PublicationIndex* parsed = nullptr);
// One payee per key, each paid for its best role (ties to the earlier role of the
// rule), roles that pay nothing dropped; in role order, then key order.
std::vector<Payee> collapse(const Quest& quest, std::span<const Payee> payees);
// The error with "{label}: " before its message; the code stays.
ContractError context(std::string_view label, ContractError error);
// The unsigned award (kind 3193) of one payee citing `evidence` in order.
Result<kb::Unsigned> award_parts(const Event& quest_event, const Quest& quest, const Payee& payee,
                                 std::span<const EvidenceEntry> evidence, std::uint64_t accepted_at);
// One unsigned award per payee, in pay order.
Result<std::vector<kb::Unsigned>> eval_check_awards(const Event& quest_event, const Event& result, const Event& check,
                                                    std::span<const Event> requests, std::uint64_t accepted_at);
// The award's one awardee is among `payees` with that role.
Result<void> paid(std::span<const Awardee> awardees, std::span<const Payee> payees);
// A signed eval-check award (already read and bound to `quest`) against the two
// events it names.
Result<void> bind_eval_check(const Award& award, const Quest& quest, const Event& result, const Event& check,
                             std::span<const Event> requests, const eval_ext::PublicationIndex* parsed = nullptr);

}  // namespace nostr::xp::eval_check
