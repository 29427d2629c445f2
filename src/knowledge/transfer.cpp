/*
 * Picks one author's entries out of the local cache and measures local runs against them. The path
 * goes from synced, which loads the entries, through select, which keeps the runs that fit an
 * entry's exact digest, to measure and report, which turn them into a document. The runs set aside
 * are counted in the Selection, and those counts reach both the report's metadata and the text
 * from left_out.
 */
#include "knowledge/transfer.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "knowledge/remote.h"
#include "nostr/kb.h"
#include "platform/digest.h"
#include "platform/text.h"
#include "xp_ledger/xp_ledger.h"

namespace knowledge::transfer {

namespace {

std::string transfer_runs(std::uint64_t number) { return platform::text::counted(number, "run"); }

}  // namespace

Json Synced::event_ref() const {
  Json out = Json::object();
  out["id"] = event.id;
  out["pubkey"] = event.pubkey;
  out["kind"] = nostr::kb::entry_kind;
  return out;
}

std::string Synced::hex_digest() const {
  return std::string(platform::digest::strip(entry.digest, platform::digest::Prefix::repeated));
}

// Results follow the cache's order, not that of `ids`; an empty `ids` asks for all of the author's
// entries. Each requested id must be found, otherwise the first missing one is named in the error.
std::expected<std::vector<Synced>, Error> synced(const std::filesystem::path& cache, const std::string& author,
                                                 const std::vector<std::string>& ids) {
  auto read = remote::read_cache(cache);
  std::vector<Synced> kept;
  for (auto& cached : read.entries) {
    if (cached.author != author) continue;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), cached.entry.id) == ids.end()) continue;
    // Runs after both filters, so an unparsable event fails the call only if its entry was asked
    // for. It must also precede the move of `cached.event` below.
    auto parsed = nostr::kb::parse_entry(cached.event);
    if (!parsed) return std::unexpected(Error::invalid(parsed.error().display()));
    kept.push_back(
        Synced{cached.author, std::move(cached.entry), std::move(parsed->document), std::move(cached.event)});
  }
  const std::string npub = xp_ledger::npub(author);
  for (const auto& id : ids) {
    const bool found = std::any_of(kept.begin(), kept.end(), [&](const Synced& s) { return s.entry.id == id; });
    if (!found) {
      return std::unexpected(Error::missing(fmt::format(
          "no entry {} by {} in {}; run pellumbrix kb sync --author {} first", id, npub, cache.string(), npub)));
    }
  }
  if (ids.empty() && kept.empty()) {
    return std::unexpected(Error::missing(
        fmt::format("no entries by {} in {}; run pellumbrix kb sync --author {} first", npub, cache.string(), npub)));
  }
  return kept;
}

// Sorts each run into one of three groups, so selected, unpinned and other-version runs add up to
// `runs`. Of five runs, two without the entry, one with its digest, one with another digest and
// one with none give 3 selected, 1 other version and 1 unpinned.
Selection select(const xp_ledger::entry::Entry& entry, const std::vector<Run>& runs) {
  Selection selection;
  selection.runs = runs;
  for (const Run& run : runs) {
    // A run that did not use the entry has no version to check, so it stays in for comparison.
    if (std::find(run.used.begin(), run.used.end(), entry.id) == run.used.end()) {
      selection.selected.push_back(run);
      continue;
    }
    if (!run.knowledge_complete) {
      selection.unpinned_runs += 1;
      continue;
    }
    // Keys and pointers borrow from `run`, and the map lasts for this one pass. If an id is pinned
    // twice, the later pin counts.
    std::map<std::string_view, const std::optional<std::string>*> pinned;
    for (const auto& pin : run.knowledge) pinned[pin.id] = &pin.digest;
    const auto it = pinned.find(entry.id);
    if (it == pinned.end() || !*it->second) {
      selection.unpinned_runs += 1;
    } else if (**it->second == entry.digest) {
      selection.selected.push_back(run);
    } else {
      selection.other_version_runs += 1;
    }
  }
  return selection;
}

// The measurement rests on the selected runs alone, but the seven intake and exclusion counts are
// taken from all runs; otherwise the runs that select dropped would vanish from them.
std::pair<evidence::Measured, Selection> measure(const Synced& synced, const std::vector<Run>& runs) {
  Selection selection = select(synced.entry, runs);
  evidence::Measured measured = evidence::measure(synced.entry, selection.selected);
  const evidence::Measured whole = evidence::measure(synced.entry, runs);
  measured.intake_records = whole.intake_records;
  measured.intake_faults = whole.intake_faults;
  measured.unknown_membership = whole.unknown_membership;
  measured.changed_entry_runs = whole.changed_entry_runs;
  measured.unpinned_entry_runs = whole.unpinned_entry_runs;
  measured.noncomparable_runs = whole.noncomparable_runs;
  measured.prospective_unverified_runs = whole.prospective_unverified_runs;
  return {std::move(measured), std::move(selection)};
}

evidence::Report report(const Synced& synced, const std::pair<evidence::Measured, Selection>& measured,
                        const evidence::Evaluator& evaluator) {
  const Json event = synced.event_ref();
  evidence::Report out = evidence::report_about(measured.first, synced.document, synced.author, measured.second.runs,
                                                evaluator, &event);
  Json& document = *out.document;
  // Objects already present are kept and extended; a missing or non-object value is replaced
  // first, because the string-key writes below need an object.
  if (!document.contains("meta") || !document["meta"].is_object()) document["meta"] = Json::object();
  Json& meta = document["meta"];
  if (!meta.contains("kb") || !meta["kb"].is_object()) meta["kb"] = Json::object();
  Json& kb = meta["kb"];
  kb["author"] = synced.author;
  kb["digest"] = synced.entry.digest;
  kb["other_version_runs"] = measured.second.other_version_runs;
  kb["unpinned_runs"] = measured.second.unpinned_runs;
  return out;
}

// The author's folder keeps equal ids from different authors apart, and the version in the name
// gives each version its own file, as in "e1.v3.json".
std::filesystem::path report_path(const std::filesystem::path& evidence_dir, const Synced& synced) {
  return evidence_dir / "remote" / synced.author / fmt::format("{}.v{}.json", synced.entry.id, synced.entry.version);
}

// The text starts with "; " so that it can be appended to a sentence, and is empty when both
// counts are zero.
std::string left_out(const Selection& selection) {
  std::vector<std::string> parts;
  if (selection.other_version_runs != 0) {
    parts.push_back(transfer_runs(selection.other_version_runs) + " showed another version");
  }
  if (selection.unpinned_runs != 0) parts.push_back(transfer_runs(selection.unpinned_runs) + " recorded no digest");
  if (parts.empty()) return {};
  return fmt::format("; not counted: {}", fmt::join(parts, ", "));
}

}  // namespace knowledge::transfer
