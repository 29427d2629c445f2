// The screening report document: the entry's definition and lock, both arms, the
// intake and partition records, the suite, the eight measurements and the "kb"
// meta, each cited record pinned by digest among the report's artifacts.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "knowledge/evidence.h"
#include "knowledge/evidence/detail.h"
#include "nostr/kb.h"
#include "platform/json_text.h"
#include "xp_ledger/entry.h"

namespace knowledge::evidence {

namespace {

// The text goes into both the pinned rule artifact and the "kb" meta. Editing it changes the
// rule's digest, and with it the digest of the suite that refers to the rule.
constexpr std::string_view evidence_rule_text =
    "Historical screening never authorizes admission or automatic demotion. A prospective comparison requires "
    "independently verified pre-run protocol and assignments, complete intake, exact entry and configuration "
    "identities, and uncertainty supporting its declared acceptance rule. The historical reader does not verify "
    "prospective studies.";

// The order is kept when these become a JSON array, so reordering them changes the artifact's
// digest just as rewording does.
constexpr std::string_view evidence_limitations[] = {
    "Runs are observed, not assigned: a run is with the entry when retrieval kept it, so the two arms can differ "
    "in more than the entry.",
    "Entries shown in the same runs share the credit; this doesn't isolate one entry's effect.",
    "Wilson intervals describe recorded pass fractions, not a causal entry effect or correction for selection "
    "bias.",
    "No historical cohort or self-declared prospective metadata authorizes admission or automatic demotion.",
    "Missing entry or configuration pins do not establish equivalence; changed entry versions are excluded from "
    "this version's groups.",
    "The intake artifact retains every attempted read, including unassigned and corrupt records; grouped metrics "
    "do not erase that denominator.",
};

// The views point at string literals in the table below, so they need no owner. A view of a
// temporary string would dangle.
struct EvidenceMetric {
  std::string_view id;
  std::string_view unit;
  std::string_view direction;
  std::string_view operation;
};

// The ids must match the metric names that evidence_measurements and evidence_arm_measurements
// write, because nothing checks one against the other. A new metric needs an entry here and a
// measurement there.
constexpr EvidenceMetric evidence_metrics[] = {
    {"pass_rate", "fraction", "higher", "passes divided by runs"},
    {"usd_per_run", "usd", "lower", "complete component costs divided by runs; null if any outcome or cost is unknown"},
    {"known_lower_bound_usd", "usd", "lower",
     "sum of known components including attempts with unknown outcomes; not comparable total cost"},
    {"favoring_tasks", "tasks", "higher", "paired tasks that favor the entry"},
    {"opposing_tasks", "tasks", "lower", "paired tasks that oppose the entry"},
};

// JSON has no spelling for infinity or NaN, so such a value is recorded as null instead of as a
// number.
Json evidence_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json evidence_strings(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// The raw counters and partial sums are written even when the cost is incomplete, so a reader can
// see why "usd" is null.
Json evidence_arm_json(const Arm& arm) {
  Json out = Json::object();
  out["runs"] = arm.runs;
  out["passes"] = arm.passes;
  out["known_lower_bound_usd"] = evidence_number(arm.known_lower_bound_usd);
  out["complete_cost_usd"] = evidence_number(arm.complete_cost_usd);
  out["cost_known_runs"] = arm.cost_known_runs;
  out["cost_unknown_runs"] = arm.cost_unknown_runs;
  out["cost_overflow"] = arm.cost_overflow;
  out["unknown"] = arm.unknown;
  // One gap is enough to withhold the total: with 3 runs and 1 of unknown cost, "usd" is null
  // while the known lower bound still shows what was recorded.
  const bool complete = arm.runs > 0 && arm.unknown == 0 && arm.cost_unknown_runs == 0 && !arm.cost_overflow;
  out["usd"] = complete ? evidence_number(arm.complete_cost_usd) : Json(nullptr);
  return out;
}

// The totals of one side over the kept pairs.
struct EvidenceTotals {
  std::uint64_t runs = 0;
  std::uint64_t passes = 0;
  std::uint64_t unknown = 0;
  std::uint64_t cost_unknown_runs = 0;
  double known_lower_bound_usd = 0.0;
  double complete_cost_usd = 0.0;

  // Summing counts pools the runs instead of averaging the pairs. Pairs with 1 pass in 1 run and 0
  // in 3 give 1 of 4, or 0.25, not the 0.5 that a mean of the two rates would give.
  void add(const Arm& arm) {
    runs += arm.runs;
    passes += arm.passes;
    unknown += arm.unknown;
    cost_unknown_runs += arm.cost_unknown_runs;
    known_lower_bound_usd += arm.known_lower_bound_usd;
    complete_cost_usd += arm.complete_cost_usd;
  }
};

// An empty value becomes null, which keeps "not measurable" apart from a measured zero. The
// uncertainty stays null here because the pass rate intervals are written in the "kb" meta.
Json evidence_measurement(std::string_view arm, std::string_view metric, std::optional<double> value,
                          std::uint64_t denominator, std::uint64_t unknown_count) {
  Json out = Json::object();
  out["arm"] = arm;
  out["metric"] = metric;
  out["value"] = value ? evidence_number(*value) : Json(nullptr);
  out["denominator"] = denominator;
  out["unknown_count"] = unknown_count;
  out["uncertainty"] = nullptr;
  out["evidence"] = Json::array();
  return out;
}

// Appends two measurements in a fixed order, so the calls for the two arms decide where each lands
// in the report.
void evidence_arm_measurements(Json& out, std::string_view arm, const EvidenceTotals& t) {
  const double n = static_cast<double>(t.runs);
  std::optional<double> per_run;
  // The mean exists only when every outcome and cost is known. Four runs costing 2.00 in all give
  // 0.50; if one of those costs is unknown, the value is null and the unknown count is 1.
  if (t.runs > 0 && t.unknown == 0 && t.cost_unknown_runs == 0) per_run = t.complete_cost_usd / n;
  out.push_back(evidence_measurement(arm, "usd_per_run", per_run, t.runs, t.cost_unknown_runs + t.unknown));
  // The denominator adds the unknown outcomes because the lower bound also covers attempts whose
  // outcome is unknown.
  out.push_back(evidence_measurement(arm, "known_lower_bound_usd", t.known_lower_bound_usd, t.runs + t.unknown,
                                     t.cost_unknown_runs + t.unknown));
}

// Planned and attempted are both derived from the recorded runs: 7 known outcomes and 1 unknown
// give 8 for each and 7 completed. Excluded runs come in separately and are not part of the 8.
Json evidence_counts(const EvidenceTotals& t, std::uint64_t excluded) {
  Json out = Json::object();
  out["planned"] = t.runs + t.unknown;
  out["attempted"] = t.runs + t.unknown;
  out["completed"] = t.runs;
  out["refused"] = 0;
  out["failed"] = 0;
  out["cancelled"] = 0;
  out["unknown"] = t.unknown;
  out["excluded"] = excluded;
  return out;
}

// Gives null for an arm without known outcomes, which also keeps wilson from dividing by zero.
Json evidence_interval(const EvidenceTotals& t) {
  if (t.runs == 0) return nullptr;
  const auto [low, high] = wilson(t.passes, t.runs);
  return Json::array({evidence_number(low), evidence_number(high)});
}

// Starts a versioned document with its schema name and an empty list of requirements; callers then
// add their own fields to the same object.
Json evidence_versioned(std::string_view schema) {
  Json out = Json::object();
  out["v"] = schema;
  out["requires"] = Json::array();
  return out;
}

// Labels one run: its partition and its arm.
std::pair<std::string_view, Json> evidence_labels(const Run& run, const Measured& measured,
                                                  const std::set<detail::EvidenceKey>& paired) {
  // The first matching test decides, and a run that matches none stays "unpaired". A run of an
  // excluded task is therefore "source_excluded" even when its knowledge is incomplete.
  std::string_view partition = "unpaired";
  // The binary search needs the excluded list sorted, as measure leaves it. An unsorted list could
  // miss a name and give the run another label.
  if (!measured.excluded.empty() && std::binary_search(measured.excluded.begin(), measured.excluded.end(), run.task)) {
    partition = "source_excluded";
  } else if (!run.knowledge_complete) {
    partition = "unassigned";
  } else if (detail::evidence_changed_pin(run, measured)) {
    partition = "different_entry_version";
  } else if (paired.contains(detail::evidence_key_of(run))) {
    partition = "paired_screening";
  }
  // The arm is worked out apart from the partition, so a source-excluded run can still be marked
  // subject or baseline. It stays null when the run's knowledge is incomplete, since absence of
  // the entry then proves nothing.
  Json arm = nullptr;
  if (run.knowledge_complete) arm = detail::evidence_shows(run, measured.entry) ? "subject" : "baseline";
  return {partition, std::move(arm)};
}

// The entry's definition, as the lock and both arms name it.
Json evidence_definition(const Measured& measured, std::string_view entry_text, std::string_view space,
                         const Json* event) {
  Json definition = Json::object();
  definition["id"] = nostr::kb::qualified_id(space, measured.entry);
  definition["artifact"] = nostr::kb::document_artifact(entry_text);
  // The key is left out entirely when there is no event, so a definition without one has different
  // bytes, and a different lock digest, from one that has it.
  if (event != nullptr) definition["event"] = *event;
  return definition;
}

// The lock of the entry's definition, pinned.
Json evidence_lock(Artifacts& artifacts, const Json& definition) {
  // The lock holds a single entry, which is also its root, and lists no dependencies. The
  // definition is copied into both places, so both must come from the same object.
  Json lock = evidence_versioned("velquarine.lock.v1");
  lock["root"] = definition;
  Json locked = Json::object();
  locked["id"] = definition["id"];
  locked["definition"] = definition;
  locked["dependencies"] = Json::array();
  lock["entries"] = Json::array({std::move(locked)});
  return put(artifacts, "velquarine.lock.v1", lock);
}

// One arm of the comparison: the definition, its lock and the arm's pinned configuration.
Json evidence_arm_object(Artifacts& artifacts, const Json& definition, const Json& lock_ref, std::string_view arm) {
  // Both arms get the same definition and lock; the configuration alone tells them apart. Since
  // its text names the arm, each arm gets its own artifact and digest.
  Json configuration = evidence_versioned("velquarine.kb-arm.v1");
  configuration["arm"] = arm;
  Json object = Json::object();
  object["definition"] = definition;
  object["lock"] = lock_ref;
  object["configuration"] = put(artifacts, "velquarine.kb-arm.v1", configuration);
  return object;
}

// What the kept pairs cover: their tasks, models and keys, and each side's totals.
struct EvidencePaired {
  // Ordered sets remove duplicates and fix the order of the tasks and models. Those lists go into
  // pinned artifacts, so an unordered container could change digests for the same runs.
  std::set<std::string> tasks;
  std::set<std::string> models;
  std::set<detail::EvidenceKey> keys;
  EvidenceTotals with;
  EvidenceTotals without;
};

// Collects from the kept pairs only, so groups with runs on one side add nothing to the totals,
// the tasks or the time span. The keys are what evidence_intake later uses to recognize a paired
// run.
EvidencePaired evidence_paired(const Measured& measured) {
  EvidencePaired out;
  for (const auto& pair : measured.pairs) {
    out.tasks.insert(pair.task);
    out.models.insert(pair.model);
    out.keys.insert({pair.task, pair.model, pair.comparison_digest});
    out.with.add(pair.with);
    out.without.add(pair.without);
  }
  return out;
}

// The intake record, each run labelled and its summary pinned as its own bytes, and
// the time span of the paired runs.
struct EvidenceIntake {
  Json record = Json::array();
  // Empty until a paired run is seen, because zero as a starting value would win each minimum. The
  // maximum below can start from zero, as the times are unsigned.
  std::optional<std::uint64_t> started_at;
  std::uint64_t ended_at = 0;
};

// Every run enters the record in input order, including those that measure skipped, so the record
// has as many items as there were runs.
EvidenceIntake evidence_intake(Artifacts& artifacts, const std::vector<Run>& runs, const Measured& measured,
                               const std::set<detail::EvidenceKey>& paired) {
  EvidenceIntake out;
  for (const Run& run : runs) {
    Json object = run.to_json();
    if (run.summary_bytes) {
      // The summary is digested as raw bytes, without parsing, so even a malformed one can be
      // pinned exactly. Runs with identical summaries share one artifact.
      std::string digest = xp_ledger::entry::digest(*run.summary_bytes);
      Json reference = Json::object();
      reference["digest"] = digest;
      reference["size"] = run.summary_bytes->size();
      reference["media_type"] = "application/octet-stream";
      object["summary_artifact"] = std::move(reference);
      // The digest is moved away here, so the reference above has to be filled in first.
      artifacts.insert_or_assign(std::move(digest), *run.summary_bytes);
    }
    auto [partition, arm] = evidence_labels(run, measured, paired);
    object["partition"] = partition;
    object["arm"] = std::move(arm);
    out.record.push_back(std::move(object));
    if (paired.contains(detail::evidence_key_of(run))) {
      // The first paired run supplies its own start as the initial value. Both ends come from
      // start times: paired runs started at 100, 250 and 180 give 100 and 250.
      out.started_at = std::min(out.started_at.value_or(run.started), run.started);
      out.ended_at = std::max(out.ended_at, run.started);
    }
  }
  return out;
}

// The partition of the tasks, pinned.
Json evidence_partition(Artifacts& artifacts, const Json& tasks, const Measured& measured) {
  // All paired tasks are listed as observational, and the development and held-out lists stay
  // empty, because the runs were observed and not split beforehand.
  Json partition = Json::object();
  partition["development"] = Json::array();
  partition["held_out"] = Json::array();
  partition["observational"] = tasks;
  partition["excluded"] = evidence_strings(measured.excluded);
  partition["note"] = "A task absent from written_from is not automatically a held-out task.";
  return put(artifacts, "velquarine.eval-partition.v1", partition);
}

// The definitions of the metrics, each with its aggregation pinned.
Json evidence_metric_definitions(Artifacts& artifacts, const Evaluator& evaluator) {
  Json metrics = Json::array();
  for (const auto& metric : evidence_metrics) {
    std::string aggregation_id = evaluator.kind + ":kb/";
    // Identifiers use hyphens where metric names use underscores: with an evaluator kind of "x",
    // "pass_rate" becomes "x:kb/pass-rate".
    for (const char c : metric.id) aggregation_id.push_back(c == '_' ? '-' : c);
    Json aggregation = Json::object();
    aggregation["operation"] = metric.operation;
    Json definition_of = Json::object();
    definition_of["id"] = metric.id;
    definition_of["unit"] = metric.unit;
    definition_of["direction"] = metric.direction;
    definition_of["population"] = "historical screening groups; unknown outcomes and costs retained separately";
    Json aggregated = Json::object();
    aggregated["id"] = std::move(aggregation_id);
    // Only the operation text is pinned, so two metrics with the same wording would share an
    // artifact while keeping separate ids.
    aggregated["artifact"] = put(artifacts, "velquarine.kb-aggregation.v1", aggregation);
    definition_of["aggregation"] = std::move(aggregated);
    definition_of["missing"] = "report_separately";
    metrics.push_back(std::move(definition_of));
  }
  return metrics;
}

// The suite the report measures with, every part of it pinned.
Json evidence_suite(Artifacts& artifacts, const Evaluator& evaluator, const Json& tasks, const Json& partition_ref,
                    const Json& metrics, const std::set<std::string>& models) {
  // Each part is stored before the suite, which holds only references to them. The suite's digest
  // thus covers its parts indirectly: a change in the tasks, models, metrics or rule gives a
  // different suite.
  Json workload = Json::object();
  workload["description"] = "Pellumbrix runs on Terminal-Bench 4 tasks, as recorded; observed, not sampled.";
  workload["synthetic"] = false;
  Json labels = Json::object();
  labels["source"] = "each task's own verifier; a reward of 1 is a pass";
  Json rule = Json::object();
  rule["rule"] = evidence_rule_text;
  rule["min_favoring"] = 2;
  Json environment = Json::object();
  environment["runner"] = "pellumbrix";
  environment["models"] = evidence_strings({models.begin(), models.end()});

  Json suite = evidence_versioned("velquarine.eval-suite.v1");
  suite["id"] = evaluator.kind + ":kb/pellumbrix-runs";
  suite["purpose"] = "context";
  suite["workload"] = put(artifacts, "velquarine.kb-workload.v1", workload);
  suite["cases"] = put(artifacts, "velquarine.kb-cases.v1", tasks);
  suite["partition"] = partition_ref;
  suite["labels"] = put(artifacts, "velquarine.kb-labels.v1", labels);
  suite["metrics"] = put(artifacts, "velquarine.kb-metrics.v1", metrics);
  Json acceptance = Json::object();
  // The id names the rule and the artifact holds its content, so the id can stay the same while
  // the digest shows that the content changed.
  acceptance["id"] = evaluator.kind + ":kb/paired-rule";
  acceptance["artifact"] = put(artifacts, "velquarine.kb-rule.v1", rule);
  suite["acceptance"] = std::move(acceptance);
  suite["environment"] = put(artifacts, "velquarine.kb-environment.v1", environment);
  return put(artifacts, "velquarine.eval-suite.v1", suite);
}

Json evidence_limitations_record() {
  Json limitations = Json::array();
  for (const auto text : evidence_limitations) limitations.push_back(text);
  return limitations;
}

// The eight measurements, in their order.
Json evidence_measurements(const Measured& measured, const EvidencePaired& paired) {
  Json measurements = Json::array();
  // A kept pair may consist of unknown outcomes alone, so an arm can reach this point with zero
  // runs. The empty result becomes null instead of zero divided by zero.
  const auto pass_rate = [](const EvidenceTotals& t) -> std::optional<double> {
    if (t.runs == 0) return std::nullopt;
    return static_cast<double>(t.passes) / static_cast<double>(t.runs);
  };
  // Order in the array is fixed: the pass rates of subject and baseline, two costs for the
  // subject, two for the baseline, then the two task counts.
  measurements.push_back(
      evidence_measurement("subject", "pass_rate", pass_rate(paired.with), paired.with.runs, paired.with.unknown));
  measurements.push_back(evidence_measurement("baseline", "pass_rate", pass_rate(paired.without), paired.without.runs,
                                              paired.without.unknown));
  evidence_arm_measurements(measurements, "subject", paired.with);
  evidence_arm_measurements(measurements, "baseline", paired.without);
  // The denominator is the number of kept pairs. Even and inconclusive pairs are in neither count,
  // so 5 pairs may give 2 favoring and 1 opposing.
  const std::uint64_t pair_count = measured.pairs.size();
  measurements.push_back(evidence_measurement("comparison", "favoring_tasks",
                                              static_cast<double>(measured.favoring_tasks), pair_count, 0));
  measurements.push_back(evidence_measurement("comparison", "opposing_tasks",
                                              static_cast<double>(measured.opposing_tasks), pair_count, 0));
  return measurements;
}

// The totals come from the kept pairs, but the excluded counts come straight from measure, since
// excluded runs never reach a pair.
Json evidence_coverage(const Measured& measured, const EvidencePaired& paired) {
  Json coverage = Json::object();
  coverage["subject"] = evidence_counts(paired.with, measured.excluded_with);
  coverage["baseline"] = evidence_counts(paired.without, measured.excluded_without);
  return coverage;
}

// The screening itself, as the report's "kb" meta: denominators, intervals, pairs.
Json evidence_screening(const Measured& measured, const EvidencePaired& paired) {
  // These counts overlap and need not add up to the intake records: a faulty run without a
  // comparison digest appears under both faults and noncomparable.
  Json denominators = Json::object();
  denominators["intake_records"] = measured.intake_records;
  denominators["intake_faults"] = measured.intake_faults;
  denominators["unknown_membership"] = measured.unknown_membership;
  denominators["changed_entry_runs"] = measured.changed_entry_runs;
  denominators["unpinned_entry_runs"] = measured.unpinned_entry_runs;
  denominators["noncomparable_runs"] = measured.noncomparable_runs;
  denominators["prospective_unverified_runs"] = measured.prospective_unverified_runs;
  Json uncertainty = Json::object();
  uncertainty["method"] = "Wilson 95% marginal intervals; descriptive only";
  uncertainty["subject"] = evidence_interval(paired.with);
  uncertainty["baseline"] = evidence_interval(paired.without);
  Json pairs = Json::array();
  for (const auto& pair : measured.pairs) {
    Json object = Json::object();
    object["task"] = pair.task;
    object["model"] = pair.model;
    // Null marks the group whose runs had no comparison digest, matching the empty key part they
    // were grouped under.
    object["comparison_digest"] = pair.comparison_digest ? Json(*pair.comparison_digest) : Json(nullptr);
    object["with"] = evidence_arm_json(pair.with);
    object["without"] = evidence_arm_json(pair.without);
    object["side"] = to_string(pair.side);
    pairs.push_back(std::move(object));
  }
  Json screening = Json::object();
  screening["entry"] = measured.entry;
  screening["version"] = measured.version;
  screening["entry_digest"] = measured.entry_digest;
  screening["evidence_revision"] = 2;
  screening["kind"] = "historical_screening";
  screening["promotion_eligible"] = false;
  screening["denominators"] = std::move(denominators);
  screening["pass_rate_uncertainty"] = std::move(uncertainty);
  // Counted before the groups are filtered, so it can exceed the subject's paired runs when some
  // groups have no run without the entry.
  screening["runs_with"] = measured.runs_with;
  screening["pairs"] = std::move(pairs);
  screening["rule"] = evidence_rule_text;
  return screening;
}


}  // namespace

// The digest and size describe the compact text, which is also what gets stored, so a reference
// can be checked against the stored bytes. Storing the same value twice leaves one artifact.
Json put(Artifacts& artifacts, std::string_view schema, const Json& value) {
  std::string bytes = platform::json::compact(value);
  std::string digest = xp_ledger::entry::digest(bytes);
  // The size has to be read before the bytes are moved into the map on the next line.
  const std::size_t size = bytes.size();
  artifacts.insert_or_assign(digest, std::move(bytes));
  Json reference = Json::object();
  reference["digest"] = std::move(digest);
  reference["size"] = size;
  reference["media_type"] = "application/json";
  reference["schema"] = schema;
  return reference;
}

// The order follows the references: the definition feeds the lock, the lock feeds both arms, and
// the pairs must be collected before the intake can be labelled. The finished document is returned
// beside the artifacts and is not stored among them.
Report report_about(const Measured& measured, std::string_view entry_text, std::string_view space,
                    const std::vector<Run>& runs, const Evaluator& evaluator, const Json* event) {
  Report out;
  // A reference into the result, so each helper that pins something fills the report's own map as
  // it goes.
  Artifacts& artifacts = out.artifacts;
  const Json definition = evidence_definition(measured, entry_text, space, event);
  const Json lock_ref = evidence_lock(artifacts, definition);
  Json subject = evidence_arm_object(artifacts, definition, lock_ref, "entry shown");
  Json baseline = evidence_arm_object(artifacts, definition, lock_ref, "entry not shown");
  const EvidencePaired paired = evidence_paired(measured);
  const Json tasks = evidence_strings({paired.tasks.begin(), paired.tasks.end()});
  EvidenceIntake intake = evidence_intake(artifacts, runs, measured, paired.keys);
  const Json partition_ref = evidence_partition(artifacts, tasks, measured);
  const Json metrics = evidence_metric_definitions(artifacts, evaluator);
  const Json suite_ref = evidence_suite(artifacts, evaluator, tasks, partition_ref, metrics, paired.models);
  const Json limitations_ref = put(artifacts, "velquarine.kb-limitations.v1", evidence_limitations_record());
  // Pinned only after every run has its partition and arm, since the digest covers those labels
  // too.
  const Json runs_ref = put(artifacts, "velquarine.kb-intake.v2", intake.record);

  Json document = evidence_versioned("velquarine.eval-report.v1");
  document["suite"] = suite_ref;
  document["partition"] = partition_ref;
  document["subject"] = std::move(subject);
  document["baseline"] = std::move(baseline);
  document["evaluator"] = evaluator.id;
  // Without any paired run both times are written as zero.
  document["started_at"] = intake.started_at.value_or(0);
  document["ended_at"] = intake.ended_at;
  document["runs"] = runs_ref;
  document["coverage"] = evidence_coverage(measured, paired);
  document["measurements"] = evidence_measurements(measured, paired);
  document["verdict"] = to_string(measured.verdict);
  document["limitations"] = limitations_ref;
  Json meta = Json::object();
  meta["kb"] = evidence_screening(measured, paired);
  document["meta"] = std::move(meta);
  out.document = std::move(document);
  return out;
}

// Uses the evaluator's kind as the space that qualifies the entry's id; report_about serves
// callers that need a different one.
Report report(const Measured& measured, std::string_view entry_text, const std::vector<Run>& runs,
              const Evaluator& evaluator, const Json* event) {
  return report_about(measured, entry_text, evaluator.kind, runs, evaluator, event);
}

}  // namespace knowledge::evidence
