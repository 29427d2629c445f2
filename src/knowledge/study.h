#pragma once
// Prospective studies: the plan of one study of a candidate knowledge entry, its
// schedule of paired assignments, the digests that pin task sources, and the study
// directory with its start receipts and checked results.
//
// A `Plan` fixes the study: identity, engine executable, task folder, candidate
// bytes (by digest), the engine `Configuration` of every run, the `Case`s with their
// partitions, repetitions, which arm leads and the reserved cost. `validate` judges
// a plan against the candidate's entries; `assignments` expands it into its schedule
// (two adjacent runs per case and repetition, one per arm, the leading arm
// alternating). The schedule is never stored anywhere but assignments.json and is
// always recomputed from the plan.
//
// A `Store` is the open view of one study directory. `Store::freeze` creates it
// once (candidate.json, plan.json, assignments.json, frozen.json, each created new,
// synced with its folder); `Store::open` checks every frozen record and takes the
// owner lock (owner.lock, an exclusive `flock` taken without waiting), which the
// store holds until it is destroyed: two stores of one directory never live at
// once, in one process or two. `begin` writes an assignment's start receipt in
// schedule order, `finish` its checked result, `results` reads every receipt and
// result back and checks them again. `set_aside` moves a started, unfinished
// assignment's receipt and everything its run left into a folder of their own,
// for an attempt that measured nothing (it never reached a model), so that the
// assignment can run again. Records are canonical JSON (RFC 8785) written
// whole or not at all (a temporary file, synced, linked to its name, folder
// synced); an existing record is never replaced.
//
// Every operation gives its result or a `knowledge::Error` whose sentence is this
// module's fixed text, an I/O error as "{description} (os error {n})" (`Io`, or
// `Exists` for a record or directory already there, with the system's code), a
// strict JSON refusal as "{code}: {message}" or the record reader's message
// (`Invalid`, as is a frozen record that no longer checks out). A plan or a step
// that breaks a rule is `Refused`; a study owned by another store is `Busy`. The
// record readers (`from_json`) give the record reader's text alone, as
// `platform::record` composes it. A store's failure to read, write or make one of
// its files names it: "can't read {path}: {text}" (write, make), with the kind of
// the failure under it. `open` looks for the frozen records before it makes the
// lock file, so a folder that holds no study is left as it was. Everything runs on
// the caller's thread with blocking file operations; the records and the pure
// functions may be used from any thread, a `Store` by one thread at a time.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/error.h"
#include "platform/clock.h"
#include "platform/fd.h"

namespace platform::files {
class Writer;
}
namespace xp_ledger::entry {
struct Entry;
}

namespace knowledge::study {

using Json = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, Error>;
// A record reader's result: the record reader's message.
template <class T>
using Read = std::expected<T, std::string>;

inline constexpr std::string_view plan_schema = "velquarine.kb-study.v1";
inline constexpr std::string_view freeze_schema = "velquarine.kb-study-freeze.v1";
inline constexpr std::string_view start_schema = "velquarine.kb-study-start.v1";
inline constexpr std::string_view finish_schema = "velquarine.kb-study-finish.v1";
// The container networks a benchmark run sets up itself, and so the ones a study's
// trials may name: any other would join a task to a network outside its project.
inline constexpr std::array<std::string_view, 3> run_networks = {"bridge", "none", "host"};
// The largest study record read, and the strict reader's ceiling for it.
inline constexpr std::size_t record_limit = 16'777'216;
// The most regular files a tree digest takes.
inline constexpr std::size_t tree_file_limit = 10'000;

// ---- identifiers and digests ----

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool id(std::string_view text);
// "sha256:" and 64 lower-case hex digits, 71 bytes in all.
bool valid_digest(std::string_view text);

// The digest of a regular file's bytes, read in pieces of 64 KiB. A link, folder,
// FIFO or device is "pin is not a regular file", also when one takes the file's
// place after it was looked at (the open never follows a link and never blocks).
Result<std::string> file_digest(const std::filesystem::path& path);
// The digest of the canonical JSON object mapping each regular file's path below
// `root` (components joined by "/") to its file digest. Errors: "tree pin is not a
// directory", "tree pin exceeds 10000 files", "non-UTF-8 tree path", "tree pin
// contains a nonregular path", and those of `file_digest`.
Result<std::string> tree_digest(const std::filesystem::path& root);

// ---- the vocabulary of a study ----

enum class Arm { Subject, Baseline };
enum class Partition { Development, Confirmation };

// "subject", "baseline" (JSON texts); "Subject", "Baseline" (progress lines).
std::string_view to_string(Arm arm);
std::string_view display(Arm arm);
// "development", "confirmation".
std::string_view to_string(Partition partition);
// The JSON text, or an object whose one key is the text with null as its value.
Read<Arm> arm_from_json(const Json& value);
Read<Partition> partition_from_json(const Json& value);

// The engine settings pinned for every run of a study.
struct Configuration {
  std::string provider;
  std::string cost_basis;
  std::string retrieval_mode;
  std::string decision_base_url;
  std::string decision_model;
  std::string model;
  std::string effort;
  std::string strong_model;
  std::uint32_t max_steps = 0;
  std::uint64_t max_seconds = 0;
  double max_usd = 0;
  std::uint64_t command_seconds = 0;
  std::uint64_t test_seconds = 0;
  std::string prompt;
  std::string network;
  bool acceptance = false;

  // The configuration a drafted plan gets. The decision model is
  // VANTELBY_DEFAULT_MODEL when it is set, UTF-8 and not blank (untrimmed), else
  // "orwick-latest".
  static Configuration drafted();
  // `drafted` with the variable's value given (null: unset).
  static Configuration drafted_with(const char* default_model);

  Json to_json() const;
  static Read<Configuration> from_json(const Json& value);
  bool operator==(const Configuration&) const = default;
};

// One benchmark task of a study.
struct Case {
  std::string task;
  std::string group;
  Partition partition = Partition::Development;
  std::string workload_digest;
  std::string environment_digest;

  Json to_json() const;
  static Read<Case> from_json(const Json& value);
  bool operator==(const Case&) const = default;
};

// One trial: one run of one case's task in one arm and repetition.
struct Assignment {
  std::string id;
  std::string task;
  std::uint32_t repetition = 0;
  Arm arm = Arm::Subject;
  Partition partition = Partition::Development;

  Json to_json() const;
  static Read<Assignment> from_json(const Json& value);
  bool operator==(const Assignment&) const = default;
};

Json to_json(std::span<const Assignment> assignments);
Read<std::vector<Assignment>> assignments_from_json(const Json& value);

// The fixed description of one study.
struct Plan {
  std::string schema;
  std::string study;
  std::string owner;
  std::filesystem::path binary;
  std::string binary_digest;
  std::filesystem::path tasks_root;
  std::string candidate_digest;
  Configuration configuration;
  std::vector<Case> cases;
  std::uint32_t repetitions = 0;
  bool first_subject = false;
  std::vector<std::string> source_tasks;
  double max_total_usd = 0;

  // The thirteen members in order; a non-finite total as null. A path that is not
  // UTF-8 fails with "path contains invalid UTF-8 characters".
  Result<Json> to_json() const;
  // The same as pretty JSON text (two-space indentation), as the plan file holds it.
  Result<std::string> pretty() const;
  static Read<Plan> from_json(const Json& value);
  // Exactly one JSON value with white space around it; a record error names the
  // line and column where the value ended.
  static Result<Plan> from_text(std::string_view text);

  // The first rule the plan breaks, judged against the candidate's entries (only
  // their written_from lists are read). Pure.
  Result<void> validate(std::span<const xp_ledger::entry::Entry> entries) const;
  // The schedule: per case and repetition two assignments, ids "trial-0001" on.
  std::vector<Assignment> assignments() const;

  bool operator==(const Plan&) const = default;
};

// The program, arguments and environment of the child engine run of one assignment.
struct ChildRun {
  std::filesystem::path program;  // the plan's binary
  // The task name, the configuration's options, "--run-dir", "--container-name",
  // "--kb" and, in the subject arm, "--kb-snapshot" and "--kb-cache"; then
  // "--no-acceptance" when acceptance is off.
  std::vector<std::string> arguments;
  // PELLUMBRIX_TASKS, VANTELBY_BASE_URL and VANTELBY_DEFAULT_MODEL.
  std::vector<std::pair<std::string, std::string>> environment;
};
// `root` is the study directory; `container_name` names the run's task container.
ChildRun child_run(const Plan& plan, const std::filesystem::path& root, const Assignment& assignment,
                   std::string_view container_name);

// ---- records of the study directory ----

// The start receipt of an assignment.
struct Started {
  std::string schema;
  std::string plan_digest;
  Assignment assignment;
  std::uint64_t started_at_ms = 0;
  std::vector<std::string> argv;
  std::filesystem::path output;

  Result<Json> to_json() const;
  static Read<Started> from_json(const Json& value);
  bool operator==(const Started&) const = default;
};

// The result of an assignment's run.
struct Finished {
  std::string schema;
  std::string plan_digest;
  std::string assignment;
  std::string started_digest;
  std::uint64_t finished_at_ms = 0;
  std::optional<std::int32_t> exit_code;
  std::string ending;
  double wall_seconds = 0;
  std::optional<std::string> summary_digest;
  std::optional<std::string> events_digest;
  std::optional<double> reward;
  std::map<std::string, std::optional<double>> costs;
  double known_cost_lower_bound_usd = 0;
  std::map<std::string, std::string> evidence;
  std::vector<std::string> served_models;
  std::vector<std::string> problems;

  Json to_json() const;
  static Read<Finished> from_json(const Json& value);
  bool operator==(const Finished&) const = default;
};

// The digest of a start receipt's canonical bytes.
Result<std::string> started_digest(const Started& started);

// Milliseconds since the Unix epoch on `clock`: 0 before 1970.
std::uint64_t now(const platform::clock::Clock& clock = platform::clock::real());

// Creates `path` with `bytes` (mode 0600), whole or not at all, never over an
// existing entry ("File exists (os error 17)").
Result<void> create(const std::filesystem::path& path, std::string_view bytes,
                    platform::files::Writer* writer = nullptr);

// The bounded strict read of a study record: a regular file (never a link) of at
// most `limit` bytes, parsed by the strict JSON reader at that ceiling. Errors:
// `refusal` (by default "study record must be a bounded regular file"), the I/O
// error text, the reader's refusal.
Result<Json> read(const std::filesystem::path& path, std::size_t limit = record_limit,
                  std::string_view refusal = "study record must be a bounded regular file");

// Canonical bytes (RFC 8785) of a record.
Result<std::string> bytes(const Plan& plan);
Result<std::string> bytes(std::span<const Assignment> assignments);
Result<std::string> bytes(const Started& started);
Result<std::string> bytes(const Finished& finished);
Result<std::string> bytes(const Json& value);

// The state of an assignment in the study directory.
enum class State { NotStarted, Unknown, Finished };
// "not_started", "unknown", "finished".
std::string_view to_string(State state);

// One assignment with its receipt and result as read and checked.
struct Row {
  Assignment assignment;
  std::optional<Started> started;
  std::optional<Finished> finished;
  State state = State::NotStarted;

  // {assignment, started, finished, state}; absent records as null.
  Result<Json> to_json() const;
};

// How a store writes its records: the system calls behind them (tests pass a
// faulty disk) and the clock of its times.
struct Io {
  platform::files::Writer* writer = nullptr;      // the real system calls when null
  const platform::clock::Clock* clock = nullptr;  // the machine's clock when null
};

class Store {
 public:
  // Opens a frozen study directory and takes its owner lock.
  static Result<Store> open(const std::filesystem::path& root, Io io = {});
  // Creates the study directory at `root` (which must not exist) from the plan and
  // the candidate snapshot's bytes, then opens it. Every check the opening applies
  // runs before the directory is created.
  static Result<Store> freeze(const std::filesystem::path& root, const Plan& plan, std::string_view candidate,
                              Io io = {});

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() = default;

  // The canonical (absolute, links resolved) path of the study directory.
  const std::filesystem::path& root() const { return root_; }
  const Plan& plan() const { return plan_; }
  const std::string& plan_digest() const { return plan_digest_; }
  // The digest of frozen.json's canonical bytes, which hold the time of the freeze:
  // two freezes of one plan differ here.
  const std::string& frozen_digest() const { return frozen_digest_; }
  // The frozen schedule, as assignments.json holds it.
  const std::vector<Assignment>& assignments() const { return assignments_; }

  // Writes the start receipt of `assignment` once every earlier one is finished.
  Result<Started> begin(const Assignment& assignment, std::vector<std::string> argv) const;
  Result<void> check_started(const Started& started) const;
  // Checks a result against its receipt and retained evidence and writes it.
  Result<void> finish(const Finished& finished) const;
  // Moves the attempt of a started, unfinished assignment out of the way, so that
  // it is "not_started" again: its run folder and kept files ({id}.run,
  // {id}.stdout.txt, {id}.stderr.txt, {id}.cleanup.json, {id}.embeddings.json),
  // then its start receipt, go into a new folder "{id}.could-not-run-{n}" (the
  // first n from 1 that is free), whose path it gives; both folders are synced.
  // Refused for an assignment outside the schedule, or one not in state "unknown"
  // ("only a started, unfinished assignment can be set aside"). A failure part way
  // leaves the receipt in place, so the assignment stays "unknown".
  Result<std::filesystem::path> set_aside(const Assignment& assignment) const;

  // One checked row per frozen assignment, in schedule order.
  Result<std::vector<Row>> results() const;
  Result<void> check_finished(const Started& started, const Finished& finished) const;
  // The run's summary and event log in `output`, the retained files in `dir`.
  static Result<void> check_evidence(const std::filesystem::path& dir, const std::filesystem::path& output,
                                     const Finished& finished);

 private:
  Store() = default;

  std::filesystem::path root_;
  Plan plan_;
  std::string plan_digest_;
  std::string frozen_digest_;
  std::vector<Assignment> assignments_;
  platform::Fd lock_;
  Io io_;
};

}  // namespace knowledge::study
