#pragma once
// Which documents a published release of the defaults package pins, so that the
// referee can fetch them: the manifest, and the admissions its provenance cites
// once the manifest is held. Pure; any thread may call it.
#include <string>
#include <vector>

#include "nostr/domain/event.h"
#include "nostr/ext.h"

namespace xp_ledger::defaults {

// The digest of the release's manifest, then those of the receipts of the manifest
// when `store` holds it; empty when the release does not read. It may name
// documents the store already holds.
std::vector<std::string> wanted_digests(const nostr::domain::event::Event& release, const nostr::ext::Documents& store);

}  // namespace xp_ledger::defaults
