#pragma once
// Transfer evidence: another author's synced entry measured on this computer's own
// recorded runs. Only runs that showed that author's exact version (by digest)
// count as runs with the entry; runs that pinned the id to another digest, or
// showed it without saying which version, are left out and counted.
//
// `synced` reads the author's entries from the remote cache (knowledge/remote.h),
// `measure` selects the runs and screens the entry over them (knowledge/evidence.h),
// `report` builds the screening report under the author's namespace citing the
// author's signed event, and `report_path` names where the evidence store keeps it:
// "remote/{author}/{id}.v{version}.json" under the evidence directory.
//
// No state; any thread may call these.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "knowledge/error.h"
#include "knowledge/evidence.h"
#include "nostr/domain/event.h"
#include "xp_ledger/entry.h"

namespace knowledge::transfer {

using Json = nlohmann::ordered_json;
using evidence::Run;

// One synced entry of one author.
struct Synced {
  std::string author;  // 64 lower-case hex digits: the cache folder's name
  xp_ledger::entry::Entry entry;
  std::string document;  // the entry document the event carries
  nostr::domain::event::Event event;

  // {"id", "pubkey", "kind": 3190}.
  Json event_ref() const;
  // The entry's digest without its "sha256:" prefix.
  std::string hex_digest() const;
};

// The runs a transfer measurement may use.
struct Selection {
  std::vector<Run> runs;      // every intake record given, in order
  std::vector<Run> selected;  // those that may be measured, in order
  std::uint64_t other_version_runs = 0;
  std::uint64_t unpinned_runs = 0;
};

// The author's synced entries in `cache` (all, or those of `ids`), in the cache's
// order. Errors: the refusal of an entry event ("{code}: {message}", `Invalid`),
// "no entry {} by {} in {}; run pellumbrix kb sync --author {} first",
// "no entries by {} in {}; run pellumbrix kb sync --author {} first" (`Missing`).
std::expected<std::vector<Synced>, Error> synced(const std::filesystem::path& cache, const std::string& author,
                                                 const std::vector<std::string>& ids);

Selection select(const xp_ledger::entry::Entry& entry, const std::vector<Run>& runs);

// The screening over the selected runs, with the whole-intake counts of all of them.
std::pair<evidence::Measured, Selection> measure(const Synced& synced, const std::vector<Run>& runs);

// The transfer report: the screening report under the author's namespace with
// "author", "digest", "other_version_runs" and "unpinned_runs" added to meta.kb.
evidence::Report report(const Synced& synced, const std::pair<evidence::Measured, Selection>& measured,
                        const evidence::Evaluator& evaluator);

std::filesystem::path report_path(const std::filesystem::path& evidence_dir, const Synced& synced);

// "" or "; not counted: 2 runs showed another version, 1 run recorded no digest".
std::string left_out(const Selection& selection);

}  // namespace knowledge::transfer
