#pragma once
// Paired screening of a knowledge entry over recorded runs, its report document with
// the artifacts it pins, and the evidence store that keeps them.
//
// `measure` groups the intake runs (knowledge/evidence/intake.h) by task, model and
// comparison digest, keeps the groups with runs on both sides (the entry shown and
// not shown), decides which way each points and counts what it left out.
// `report_about` turns that into the screening report document ("velquarine.eval-
// report.v1") and the map of artifacts it cites by digest: every cited record is
// pinned as its compact JSON bytes (`put`), every run summary as its exact bytes.
// A screening is descriptive: its verdict is always inconclusive, and a stored
// report never authorizes admission. Both are pure and deterministic: the same
// inputs give the same document and the same artifact bytes.
//
// `write` keeps the store under one folder: the current report of each entry version
// at "{id}.v{version}.json", every artifact under "artifacts/{hex}.json", and each
// replaced report byte for byte under "history/{hex of its bytes}.json". Reports and
// artifacts are written whole or not at all (temporary file, sync, rename), history
// files are created once and never rewritten; nothing is ever deleted, nothing is
// locked, and of two writers of one report the last whole write wins.
//
// No state; any thread may call these.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/error.h"
#include "knowledge/evidence/intake.h"
#include "platform/json_box.h"
#include "xp_ledger/entry.h"

namespace platform::files {
class Writer;
}

namespace knowledge::evidence {

using Json = nlohmann::ordered_json;
using intake::Run;

// The tally of one side of one group of runs.
struct Arm {
  std::uint64_t runs = 0;    // runs whose reward is known
  std::uint64_t passes = 0;  // of those, runs whose reward is exactly 1.0
  double known_lower_bound_usd = 0.0;
  double complete_cost_usd = 0.0;
  std::uint64_t cost_known_runs = 0;
  std::uint64_t cost_unknown_runs = 0;
  bool cost_overflow = false;
  std::uint64_t unknown = 0;  // runs whose reward is unknown

  void add(const Run& run);
  bool operator==(const Arm&) const = default;
};

enum class Side { Favors, Opposes, Even, Inconclusive };
// "favors", "opposes", "even", "inconclusive".
std::string_view to_string(Side side);

enum class Verdict { Pass, Fail, Inconclusive };
// "pass", "fail", "inconclusive".
std::string_view to_string(Verdict verdict);
std::optional<Verdict> parse_verdict(std::string_view text);

// One kept group: runs of one task, model and comparison digest on both sides.
struct Pair {
  std::string task;
  std::string model;
  std::optional<std::string> comparison_digest;
  Arm with;     // runs that showed the entry
  Arm without;  // runs that did not
  Side side = Side::Inconclusive;
  bool operator==(const Pair&) const = default;
};

// The screening of one entry over a list of runs.
struct Measured {
  std::string entry;
  std::string entry_digest;
  std::vector<std::string> excluded;  // tasks the entry was written from, sorted, distinct
  std::vector<Pair> pairs;            // in group-key order
  std::uint64_t intake_records = 0;
  std::uint64_t intake_faults = 0;
  std::uint64_t unknown_membership = 0;
  std::uint64_t changed_entry_runs = 0;
  std::uint64_t unpinned_entry_runs = 0;
  std::uint64_t noncomparable_runs = 0;
  std::uint64_t prospective_unverified_runs = 0;
  std::uint64_t runs_with = 0;
  std::uint64_t excluded_with = 0;
  std::uint64_t excluded_without = 0;
  std::uint64_t favoring_tasks = 0;
  std::uint64_t opposing_tasks = 0;
  std::uint32_t version = 1;
  Verdict verdict = Verdict::Inconclusive;

  // Whether any task was paired.
  bool paired() const { return !pairs.empty(); }
  bool operator==(const Measured&) const = default;
};

// Who measured a report: its id names the report's evaluator, its kind the
// namespace of the suite, rule and aggregation identifiers.
struct Evaluator {
  std::string id;
  std::string kind;
  // "local:pellumbrix", kind "local".
  static Evaluator local();
  bool operator==(const Evaluator&) const = default;
};

// Digest ("sha256:" and 64 hex digits) to the exact bytes it covers, in key order.
using Artifacts = std::map<std::string, std::string>;

// A report document with the artifacts it pins.
struct Report {
  platform::json::Box document;
  Artifacts artifacts;
};

// Pins `value` as its compact JSON bytes and gives the reference
// {"digest", "size", "media_type": "application/json", "schema"}.
Json put(Artifacts& artifacts, std::string_view schema, const Json& value);

// The runs of each task paired with and without `entry` shown, never on a task the
// entry was written from. Pure; never fails.
Measured measure(const xp_ledger::entry::Entry& entry, const std::vector<Run>& runs);

// The screening report of `measured` over the same runs: `entry_text` is the entry's
// file, `space` the namespace of its qualified id, `event` (when given) names its
// published event.
Report report_about(const Measured& measured, std::string_view entry_text, std::string_view space,
                    const std::vector<Run>& runs, const Evaluator& evaluator, const Json* event = nullptr);
// `report_about` with the evaluator's kind as the namespace.
Report report(const Measured& measured, std::string_view entry_text, const std::vector<Run>& runs,
              const Evaluator& evaluator, const Json* event = nullptr);

// The Wilson 95% interval of `passes` out of `n` (n > 0), clamped to [0, 1].
std::pair<double, double> wilson(std::uint64_t passes, std::uint64_t n);

// Stores a report at `path` with its artifacts beside it (see above) and gives the
// bytes written. Errors: "the report path has no directory", "can't make {}: {}",
// "can't write: {}", "can't read previous report for retention: {}",
// "can't create report history: {}", "can't retain previous report: {}",
// "can't write {}: {}" (the first `Refused`, the others `Io` with the system's code).
// `writer` makes the write and sync calls (tests fail them).
std::expected<std::string, Error> write(const std::filesystem::path& path, const Json& report,
                                        const Artifacts& artifacts, platform::files::Writer* writer = nullptr);

// "{pairs}: {for} for it, {against} against it", the pairs counted as "paired task(s)".
std::string tally(const Measured& measured);
// "measured {today}: {tally} ({verdict}) {digest}".
std::string line(const Measured& measured, std::string_view digest);

// The verdict a stored report recorded and the digest of the file's text. Errors:
// "no evidence recorded at {}; run kb evidence first", "{}: {}", "{} has no verdict".
std::expected<std::pair<Verdict, std::string>, std::string> recorded(const std::filesystem::path& path);

}  // namespace knowledge::evidence
