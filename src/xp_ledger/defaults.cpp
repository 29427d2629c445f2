// The documents a defaults release pins.
#include "xp_ledger/defaults.h"

#include <nlohmann/json.hpp>

#include "nostr/contracts/body.h"
#include "xp_ledger/adopt.h"

namespace xp_ledger::defaults {

// Meant to be called again as the store fills: the first call yields just the manifest's digest,
// and once that document is held a later call adds its receipts.
std::vector<std::string> wanted_digests(const nostr::domain::event::Event& release,
                                        const nostr::ext::Documents& store) {
  auto record = nostr::ext::parse_record(release);
  if (!record) return {};
  const auto member = record->find("manifest");
  // A missing member is passed on as null, so parse_artifact judges it too.
  auto ref = nostr::contracts::body::parse_artifact(member == record->end() ? adopt::Json() : *member);
  if (!ref) return {};
  std::vector<std::string> out{ref->digest};
  const auto held = store.find(ref->digest);
  if (held == store.end()) return out;
  auto receipts = adopt::receipts_of(held->second);
  if (!receipts) return out;
  for (const adopt::Json& receipt : *receipts) {
    // An unreadable receipt is skipped without losing the others; repeated digests are kept.
    if (auto read = nostr::contracts::body::parse_artifact(receipt)) out.push_back(std::move(read->digest));
  }
  return out;
}

}  // namespace xp_ledger::defaults
