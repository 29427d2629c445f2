// The paired screening: the runs grouped by task, model and comparison digest, the
// groups kept that have runs on both sides, the side each points to, and the
// Wilson interval of a pass fraction.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "knowledge/evidence.h"
#include "knowledge/evidence/detail.h"
#include "xp_ledger/entry.h"

namespace knowledge::evidence {

namespace detail {

// Runs without a comparison digest share an empty third part, so they group together by task and
// model. evidence_paired builds its keys from the same three parts in the same order; the two must
// stay alike or paired runs lose their label.
EvidenceKey evidence_key_of(const Run& run) { return {run.task, run.model, run.identity.comparison_digest}; }

// A pin that lacks a digest or version can't contradict the entry on that point, so an unpinned
// run counts as unchanged. One differing digest or version is enough to return true.
bool evidence_changed_pin(const Run& run, const Measured& measured) {
  for (const auto& pin : run.knowledge) {
    if (pin.id != measured.entry) continue;
    if ((pin.digest && *pin.digest != measured.entry_digest) || (pin.version && *pin.version != measured.version)) {
      return true;
    }
  }
  return false;
}

bool evidence_shows(const Run& run, std::string_view id) {
  return std::find(run.used.begin(), run.used.end(), id) != run.used.end();
}

}  // namespace detail

namespace {

// The pass rate decides first and cost only breaks a tie: 3 of 4 against 2 of 4 favors the entry
// however much it costs. An unknown outcome on either side rules out a direction.
Side evidence_side(const Arm& with, const Arm& without) {
  if (with.runs == 0 || without.runs == 0 || with.unknown > 0 || without.unknown > 0) return Side::Inconclusive;
  const double rate_with = static_cast<double>(with.passes) / static_cast<double>(with.runs);
  const double rate_without = static_cast<double>(without.passes) / static_cast<double>(without.runs);
  if (rate_with > rate_without) return Side::Favors;
  if (rate_with < rate_without) return Side::Opposes;
  // The rates are equal here, so zero passes on this side means zero on the other, and cost is not
  // compared between two failing arms.
  if (with.passes == 0) return Side::Even;
  if (with.cost_unknown_runs > 0 || without.cost_unknown_runs > 0 || with.cost_overflow || without.cost_overflow) {
    return Side::Inconclusive;
  }
  const double mean_with = with.complete_cost_usd / static_cast<double>(with.runs);
  const double mean_without = without.complete_cost_usd / static_cast<double>(without.runs);
  // Costs within about ten percent count as equal. With a mean of 1.00 without the entry, 0.85
  // favors, 1.05 is even and 1.20 opposes.
  if (0.9 * mean_without > mean_with) return Side::Favors;
  if (mean_with > 1.1 * mean_without) return Side::Opposes;
  return Side::Even;
}

}  // namespace

Measured measure(const xp_ledger::entry::Entry& entry, const std::vector<Run>& runs) {
  Measured m;
  m.entry = entry.id;
  m.entry_digest = entry.digest;
  m.version = entry.version;
  std::set<std::string> excluded;
  for (const auto& source : entry.provenance.written_from) {
    if (source == "reference") continue;
    excluded.insert(source);
    excluded.insert(xp_ledger::entry::task_of(source));
  }
  // The set yields sorted, unique names, and evidence_labels depends on that order for its binary
  // search.
  m.excluded.assign(excluded.begin(), excluded.end());

  std::map<detail::EvidenceKey, std::pair<Arm, Arm>> groups;
  for (const Run& run : runs) {
    // These counters run before any skip, so one run can raise several of them.
    m.intake_records += 1;
    if (run.intake != intake::IntakeStatus::Complete) m.intake_faults += 1;
    if (!run.identity.comparison_digest) m.noncomparable_runs += 1;
    if (run.identity.study_kind == intake::StudyKind::ProspectiveUnverified) m.prospective_unverified_runs += 1;
    if (!run.knowledge_complete) {
      m.unknown_membership += 1;
      continue;
    }
    const bool shows = detail::evidence_shows(run, m.entry);
    if (excluded.contains(run.task)) {
      (shows ? m.excluded_with : m.excluded_without) += 1;
      continue;
    }
    if (shows) {
      if (detail::evidence_changed_pin(run, m)) {
        m.changed_entry_runs += 1;
        continue;
      }
      const bool unpinned = std::any_of(run.knowledge.begin(), run.knowledge.end(),
                                        [&](const auto& pin) { return pin.id == m.entry && !pin.digest; });
      if (unpinned) m.unpinned_entry_runs += 1;
      m.runs_with += 1;
    }
    auto& group = groups[detail::evidence_key_of(run)];
    (shows ? group.first : group.second).add(run);
  }
  for (auto& [key, arms] : groups) {
    const auto& [with, without] = arms;
    // Unknown outcomes count as presence, so a group with only unknown runs on one side is kept,
    // and evidence_side then calls it inconclusive.
    if (with.runs + with.unknown == 0 || without.runs + without.unknown == 0) continue;
    Pair pair{std::get<0>(key), std::get<1>(key), std::get<2>(key), with, without, evidence_side(with, without)};
    if (pair.side == Side::Favors) m.favoring_tasks += 1;
    if (pair.side == Side::Opposes) m.opposing_tasks += 1;
    m.pairs.push_back(std::move(pair));
  }
  m.verdict = Verdict::Inconclusive;
  return m;
}

// Requires n above zero, since it divides by n; evidence_interval checks this first. For 8 passes
// in 10 the centre is about 0.717 and the half width 0.227, giving roughly 0.490 to 0.943.
std::pair<double, double> wilson(std::uint64_t passes, std::uint64_t n) {
  const double z = 1.96;
  const double z2 = z * z;
  const double nd = static_cast<double>(n);
  const double p = static_cast<double>(passes) / nd;
  const double d = 1.0 + z2 / nd;
  const double centre = (p + z2 / (2.0 * nd)) / d;
  const double half = z * std::sqrt(p * (1.0 - p) / nd + z2 / (4.0 * nd * nd)) / d;
  return {std::max(centre - half, 0.0), std::min(centre + half, 1.0)};
}

}  // namespace knowledge::evidence
