#pragma once
// The eval-adopt rule: XP for adopting an extension into a package of defaults.
//
// An adoption is a release of the defaults package (kind 3184) that depends on the
// adopted extension's release and whose provenance cites an admission document. It
// pays the extension's author, the authors of the suites behind the confirmed
// results and those results' evaluators. `check_eval_adopt` tests an adoption
// against an eval-adopt quest: the release, its manifest and the admission, at
// least one cited result that a check confirmed, and at least one externally
// validating result (a passing result on a suite by another author than the
// extension's, cited under validation, naming a confirmed result with the validates
// marker). `eval_adopt_awards` builds the unsigned awards, one per payee, and
// `bind_eval_adopt` re-derives a signed award from the same inputs.
//
// The events among which results and checks are sought may be one list; each
// publication is read at most once per call, and not at all when the caller hands
// over a publication index holding it (same verdicts either way).
//
// Pure functions over borrowed input; any thread may call them.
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
#include "nostr/xp/eval_check.h"

namespace nostr::xp {
struct Quest;
struct Award;
}  // namespace nostr::xp

namespace nostr::xp::eval_adopt {

using contracts::error::ContractError;
using domain::event::Event;
using eval_check::Payee;
using eval_ext::Publication;
template <class T>
using Result = std::expected<T, ContractError>;

// One adoption to check; everything is borrowed from the caller.
struct Adoption {
  const Event& release;             // the defaults package's release, kind 3184
  std::string_view manifest;        // the manifest document the release names
  std::string_view admission;       // the admission document its provenance cites
  std::span<const Event> results;   // where the cited results are sought
  std::span<const Event> checks;    // where their checks are sought (may be `results`)
  std::span<const Event> requests;  // signed requests of hosted runs (kind 25920)
  // Publications already read, by event id: an event found here (the same event)
  // is not read again.
  const eval_ext::PublicationIndex* parsed = nullptr;
};

// A cited result and the first check, in id order, that confirmed it.
struct Confirmed {
  Publication result;
  Publication check;
  std::string evaluator;  // the result's trainer
  bool operator==(const Confirmed&) const = default;
};

struct AdoptCompletion {
  std::vector<Confirmed> confirmed;  // by the result's id; never empty
  std::vector<Payee> payees;         // after `collapse`

  // The pair whose events the payee's award cites: a suite author's first result
  // on its suite, an evaluator's first result, else the first pair; none without.
  const Confirmed* evidence_for(const Payee& payee) const;
  bool operator==(const AdoptCompletion&) const = default;
};

Result<AdoptCompletion> check_eval_adopt(const Quest& quest, const Adoption& adoption);
// One unsigned award per payee, in pay order, each citing the release, the result
// and the check of its pair.
Result<std::vector<kb::Unsigned>> eval_adopt_awards(const Event& quest_event, const Adoption& adoption,
                                                    std::uint64_t accepted_at);
// A signed eval-adopt award (already read and bound to `quest`) against an adoption.
Result<void> bind_eval_adopt(const Award& award, const Quest& quest, const Adoption& adoption);

}  // namespace nostr::xp::eval_adopt
