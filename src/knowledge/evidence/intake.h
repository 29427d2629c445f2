#pragma once
// Run intake: the recorded benchmark runs of a runs directory as intake records,
// one `Run` per run directory, whatever state its `summary.json` is in.
//
// Intake never fails. A runs directory that cannot be listed, an entry that cannot
// be examined, a summary that is missing, too large, not a regular file, unreadable
// or not strict JSON, and a summary that lacks fields all still give a record, with
// an `IntakeStatus` and problem labels ("summary_missing", "task_missing", ...), so
// that a report can say how many attempts it left out and why. Unknown costs are
// kept in the cost's `missing` list and lower bound, never guessed; an incomplete
// evidence identity is kept in the identity's own `missing` list.
//
// Only `summary.json` is read (a regular file of at most 16 MiB, never through a
// link, never waiting on a FIFO); its exact bytes stay in the record for the
// report's artifacts. Records are plain values. Nothing is written and nothing is
// locked; any thread may call these, also while a run is writing its folder.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_box.h"

namespace knowledge::evidence::intake {

using Json = nlohmann::ordered_json;

// The largest summary read: 16 MiB (exactly 16 MiB passes).
inline constexpr std::size_t summary_limit = std::size_t{16} * 1024 * 1024;

enum class IntakeStatus { Complete, Incomplete, Malformed, Unreadable };
// "complete", "incomplete", "malformed", "unreadable".
std::string_view to_string(IntakeStatus status);

enum class StudyKind { Observational, ProspectiveUnverified };
// "observational", "prospective_unverified".
std::string_view to_string(StudyKind kind);

// What a run cost. `components` holds every cost component with its known dollar
// value (null when unknown) and the flag keys, always null, that say the producer's
// figures could not be trusted; `missing` lists the null keys in key order, then
// "cost_sum_overflow" when the lower bound overflowed (it is then the largest
// finite double). `total_usd` is known exactly when nothing is missing.
struct Cost {
  std::map<std::string, std::optional<double>> components;
  double known_lower_bound_usd = 0.0;
  std::optional<double> total_usd;
  std::vector<std::string> missing;

  // The cost a summary records; given null, that of a run about which nothing is known.
  static Cost read(const Json& summary);
  Json to_json() const;
  bool operator==(const Cost&) const = default;
};

// One knowledge entry shown to a run: its id (never empty), the version shown
// (1 to 2^32 - 1, else none) and its digest when well formed.
struct EntryPin {
  std::string id;
  std::optional<std::uint32_t> version;
  std::optional<std::string> digest;
  bool operator==(const EntryPin&) const = default;
};

// The run's evidence identity: what the summary recorded ("evidence_identity", null
// when absent), what is missing or inconsistent in it, and the digest by which runs
// are grouped for comparison (only when nothing is missing).
struct Identity {
  StudyKind study_kind = StudyKind::Observational;
  platform::json::Box recorded;
  std::optional<std::string> comparison_digest;
  std::vector<std::string> missing;

  // Given null, an identity whose `missing` is ["evidence_identity"].
  static Identity read(const Json& summary);
  Json to_json() const;
  bool operator==(const Identity&) const = default;
};

struct Run {
  std::string name;    // the run directory's last component (invalid UTF-8 replaced)
  std::string source;  // the run directory's whole path as displayed
  std::string task;
  std::string model = "unknown";
  std::optional<double> reward;
  Cost cost;
  std::vector<std::string> used;  // ids of the entries shown, in summary order
  std::vector<EntryPin> knowledge;
  bool knowledge_complete = false;
  std::uint64_t started = 0;  // Unix seconds from the directory name; 0 when unknown
  IntakeStatus intake = IntakeStatus::Incomplete;
  std::vector<std::string> problems;
  Identity identity;
  std::optional<std::string> summary_digest;
  // The exact bytes of `summary.json` when it was read (also when it did not
  // parse); not part of the JSON form.
  std::optional<std::string> summary_bytes;

  // The record of a run about which nothing could be read: the fields that follow
  // from the path, `status` and the one problem.
  static Run missing(const std::filesystem::path& path, IntakeStatus status, std::string problem);
  // Members in field order; `summary_bytes` left out.
  Json to_json() const;
  bool operator==(const Run&) const = default;
};

// Every run directory directly under `runs`, sorted by `source` byte for byte
// (stable: records of one path keep the order they were made in). Links are not
// followed and other files are skipped.
std::vector<Run> scan(const std::filesystem::path& runs);

// The record of one run directory.
Run read_run(const std::filesystem::path& dir);

// The record of the run directory `dir` whose summary holds `bytes`, as `read_run`
// makes it once the file is read.
Run read_summary(const std::filesystem::path& dir, std::string bytes);

}  // namespace knowledge::evidence::intake
