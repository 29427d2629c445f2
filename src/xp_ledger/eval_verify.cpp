// The defaults package's published releases, and the re-verification of
// evaluation-check and evaluation-adoption awards.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fmt/format.h>

#include "nostr/xp/eval_adopt.h"
#include "nostr/xp/eval_check.h"
#include "platform/digest.h"
#include "xp_ledger/eval.h"
#include "xp_ledger/xp_ledger.h"

namespace xp_ledger::eval {

namespace eval_ext = nostr::eval_ext;

// Shared first step of the award verifiers. An award that can't be read is malformed, while one
// that reads but doesn't bind to the quest event is refused, so callers can tell bad input from a
// failed rule. The result owns both readings, moved out of the locals.
Result<VerifiedAward> verify_award_and_quest(const Event& award, const Event& quest_event) {
  auto read = nostr::xp::parse_award(award);
  if (!read) return std::unexpected(Error::malformed(read.error().display()));
  auto quest = nostr::xp::bind_quest(*read, quest_event);
  if (!quest) return std::unexpected(Error::refused(quest.error().display()));
  return VerifiedAward{std::move(*read), std::move(*quest)};
}

// The kind is tested before the record is parsed, so another kind of event gets a message with its
// short id rather than a parse error.
Result<nostr::contracts::body::ArtifactRef> manifest_ref(const Event& event) {
  if (event.kind != eval_ext::release_kind) {
    return std::unexpected(Error::malformed(fmt::format("{} isn't a release", short_form(event.id))));
  }
  auto record = nostr::ext::parse_record(event);
  if (!record) return std::unexpected(Error::malformed(record.error().display()));
  const auto member = record->find("manifest");
  // An absent member goes in as a default-constructed Json, so a missing manifest and an unusable
  // one are both left to parse_artifact to judge.
  auto ref = nostr::contracts::body::parse_artifact(member == record->end() ? Json() : *member);
  if (!ref) return std::unexpected(Error::malformed(ref.error().display()));
  return std::move(*ref);
}

// Best effort: a release whose manifest reference, bytes or parse fails is left out without an
// error. The result is ordered oldest first.
std::vector<ReleasePair> defaults_releases(std::span<const Event> events, std::string_view package,
                                           const Documents& store) {
  std::vector<ReleasePair> out;
  // Holds views into the ids of `events`, which outlive this call, so no id is copied.
  std::set<std::string_view> seen;
  for (const Event& event : events) {
    // The kind test comes first, so ids of other events don't enter `seen`. A second copy of a
    // release is dropped even if the first one fails a later step.
    if (event.kind != eval_ext::release_kind || !seen.insert(event.id).second) continue;
    const auto ref = manifest_ref(event);
    if (!ref) continue;
    const auto bytes = store.find(ref->digest);
    if (bytes == store.end()) continue;
    auto release = eval_ext::parse_release(event, bytes->second);
    if (release && release->package == package) out.push_back(ReleasePair{event, std::move(*release)});
  }
  // Equal times are settled by id: releases (5, "b") and (5, "a") come out as "a", "b". The order
  // therefore doesn't depend on how the events arrived.
  std::stable_sort(out.begin(), out.end(), [](const ReleasePair& a, const ReleasePair& b) {
    return a.event.created_at != b.event.created_at ? a.event.created_at < b.event.created_at : a.event.id < b.event.id;
  });
  return out;
}

// The union over all the package's readable releases, not just the newest: a dependency that a
// later release drops stays in the set.
IdSet adopted(std::span<const Event> events, std::string_view package, const Documents& store) {
  IdSet out;
  for (const ReleasePair& pair : defaults_releases(events, package, store)) {
    out.insert(pair.release.manifest.dependencies.begin(), pair.release.manifest.dependencies.end());
  }
  return out;
}

// Here, unlike in `defaults_releases`, a missing manifest is an error, because the caller asks
// about one given release.
Result<AdoptionDocuments> adoption_documents(const Event& release, const Documents& store) {
  auto ref = manifest_ref(release);
  if (!ref) return std::unexpected(std::move(ref.error()));
  const auto manifest = store.find(ref->digest);
  if (manifest == store.end()) {
    return std::unexpected(
        Error::unavailable(fmt::format("the release {}'s manifest isn't available", short_form(release.id))));
  }
  auto read = eval_ext::parse_release(release, manifest->second);
  if (!read) return std::unexpected(Error::malformed(read.error().display()));
  AdoptionDocuments out{manifest->second, {}};
  for (const auto& receipt : read->receipts) {
    // A receipt whose bytes aren't in the store is passed over, so `admissions` may be shorter
    // than the receipts, or empty. The caller has to handle the empty case.
    if (const auto held = store.find(receipt.digest); held != store.end()) out.admissions.push_back(held->second);
  }
  return out;
}

Result<VerifiedAward> verify_eval_check(const Event& award, const Event& quest_event, const Event& result,
                                        const Event& check, std::span<const Event> requests,
                                        const PublicationIndex* parsed) {
  auto verified = verify_award_and_quest(award, quest_event);
  if (!verified) return verified;
  // The rule check reads the parsed award and quest; on success those same readings are returned.
  if (auto r = nostr::xp::eval_check::bind_eval_check(verified->award, verified->quest, result, check, requests,
                                                      parsed);
      !r) {
    return std::unexpected(Error::refused(r.error().display()));
  }
  return verified;
}

// One admission that binds is enough. They are tried in receipt order and the loop stops at the
// first success.
Result<VerifiedAward> verify_eval_adopt(const Event& award, const Event& quest_event, const Event& release,
                                        std::span<const Event> publications, std::span<const Event> requests,
                                        const Documents& store, const PublicationIndex* parsed) {
  auto verified = verify_award_and_quest(award, quest_event);
  if (!verified) return verified;
  auto documents = adoption_documents(release, store);
  if (!documents) return std::unexpected(std::move(documents.error()));
  // The answer when the loop below has nothing to try: no admission held means unavailable, not
  // refused.
  Error refusal =
      Error::unavailable(fmt::format("the release {} cites no admission this reader holds", short_form(release.id)));
  for (const std::string& admission : documents->admissions) {
    const nostr::xp::eval_adopt::Adoption adoption{
        release, documents->manifest, admission, publications, publications, requests, parsed};
    auto bound = nostr::xp::eval_adopt::bind_eval_adopt(verified->award, verified->quest, adoption);
    if (bound) return verified;
    // Overwritten on each failure, so with three admissions that all fail, the third one's reason
    // is returned.
    refusal = Error::refused(bound.error().display());
  }
  return std::unexpected(std::move(refusal));
}

// The store doesn't say which documents are admissions, so each is tried as one and those that
// don't parse are skipped. The set makes the result sorted and free of duplicates.
std::vector<std::string> cited_report_hexes(const Documents& store) {
  std::set<std::string> hexes;
  const auto bare = [](const std::string& digest) {
    return std::string(platform::digest::strip(digest, platform::digest::Prefix::optional));
  };
  for (const auto& [digest, bytes] : store) {
    const auto admission = eval_ext::parse_admission(bytes);
    if (!admission) continue;
    // Both lists go through the same stripping, so a digest named in both is returned once.
    for (const std::string& d : admission->reports) hexes.insert(bare(d));
    for (const std::string& d : admission->validation) hexes.insert(bare(d));
  }
  return {hexes.begin(), hexes.end()};
}

}  // namespace xp_ledger::eval
