#pragma once
// The XP ledger: XP per public key derived from signed events, and the checks that
// re-verify an award against the evidence it cites.
//
// `derive_with` takes every event the caller fetched (any kinds, any order, repeats
// allowed), the adoption documents it holds and the trust, and re-checks each award
// of a trusted referee from scratch against its quest version and evidence. XP is
// never spent: a total is the sum of the credits, and a revoked, refused or disputed
// award adds nothing. Every list of the result has a fixed order whatever the order
// of the input, and every problem becomes a sentence of `refused` or `conflicts`.
//
// `verify`, `verify_reproduction` and `verify_playtest` re-read an award, bind it to
// its quest version and to the rule's evidence, and give the pair or the sentence
// that says why the award does not hold (xp_ledger/eval.h names the kinds of its
// error). `excluded_tasks` lists the tasks a
// knowledge entry was written from, whose evidence therefore does not count.
//
// Everything is pure: no files, connections, clock or state between calls. Any
// thread may call anything.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "nostr/domain/event.h"
#include "nostr/ext.h"
#include "xp_ledger/eval.h"
#include "xp_ledger/xp_ledger.h"

namespace xp_ledger {

using nostr::domain::event::Event;
using Documents = nostr::ext::Documents;
using VerifiedAward = eval::VerifiedAward;

// One awardee's share of one counted award.
struct Credit {
  std::string award;    // the award's event id
  std::string referee;  // its signer
  std::string quest;    // the quest version's address, "{id}@{version}"
  std::string title;
  std::string season;  // the id of the quest version's season
  std::string rule;
  std::string role;
  std::string pubkey;                 // the awardee
  std::uint64_t xp = 0;               // never 0
  std::vector<std::string> evidence;  // the award's evidence ids, in its order
  bool operator==(const Credit&) const = default;
};

struct Ledger {
  std::map<std::string, std::uint64_t, std::less<>> totals;  // key to XP; only credited keys
  std::vector<Credit> credits;                             // by referee, uniqueness key, then the award's awardee order
  std::map<std::string, std::string, std::less<>> quests;  // quest address to title
  std::vector<std::string> revoked;                        // award ids their referee revoked, in id order
  std::vector<std::string> refused;                        // "award {short id}: {reason}", in id order
  std::vector<std::string> conflicts;                      // rewritten versions, quests over their limit, disputed keys
  std::uint64_t untrusted = 0;                             // award events (distinct ids) of untrusted signers
  bool operator==(const Ledger&) const = default;
};

// The ledger of `events`; never fails.
Ledger derive_with(std::span<const Event> events, const Documents& documents, const XpTrust& trust);

// The JSON form: members in field order, nothing omitted.
nlohmann::ordered_json to_json(const Credit& credit);
nlohmann::ordered_json to_json(const Ledger& ledger);
// The same written pretty with two-space indentation.
std::string ledger_text(const Ledger& ledger);

// A kb-transfer award against its quest version, knowledge entry (kind 3190) and
// evidence report (kind 3189).
Result<VerifiedAward> verify(const Event& award, const Event& quest, const Event& entry, const Event& evidence);
// A reproduce award against its quest version, claim and reproduction (both kind 3189).
Result<VerifiedAward> verify_reproduction(const Event& award, const Event& quest, const Event& claim,
                                          const Event& reproduction);
// A playtest award against its quest version, report (kind 3197) and, when it
// cites one, session record (kind 3196).
Result<VerifiedAward> verify_playtest(const Event& award, const Event& quest, const Event& report,
                                      const Event* session);
// The tasks the entry was written from ("reference" left out, run suffixes
// dropped), in byte order, each once; an entry that does not read is `Malformed`.
Result<std::vector<std::string>> excluded_tasks(const Event& entry);

}  // namespace xp_ledger
