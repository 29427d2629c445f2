// The kb study command line, draft, freeze and report (kbstudy.h).
#include "pellumbrix/kbstudy.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "knowledge/snapshot.h"
#include "nostr/contracts/json.h"
#include "pellumbrix/tbench.h"
#include "platform/clock.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/json_text.h"
#include "platform/random.h"
#include "platform/stream.h"
#include "xp_ledger/entry.h"

namespace pellumbrix::kbstudy {

namespace fs = std::filesystem;
namespace ks = knowledge::study;

namespace {

constexpr std::string_view kStudyUsageText =
    "pellumbrix kb study draft SNAPSHOT.json TASKS_DIR PLAN.json TASK [TASK ...]\n"
    "pellumbrix kb study freeze PLAN.json SNAPSHOT.json STUDY_DIR\n"
    "pellumbrix kb study run STUDY_DIR\n"
    "pellumbrix kb study report STUDY_DIR\n"
    "Drafting/freezing/reporting run no model. Running executes the frozen assignments and their declared model "
    "budgets.";

// `error` is a POSIX errno value, which is why the generic category is used to turn it into text.
std::string study_errno_text(int error) {
  return platform::files::io_error_text(std::error_code(error, std::generic_category()));
}

// A failure to read or write one of the command's files, naming the file.
std::unexpected<std::string> study_read_fail(const fs::path& path, std::string_view text) {
  return std::unexpected(fmt::format("can't read {}: {}", path.string(), text));
}
std::unexpected<std::string> study_write_fail(const fs::path& path, std::string_view text) {
  return std::unexpected(fmt::format("can't write {}: {}", path.string(), text));
}

// Makes the path absolute and resolves its symbolic links. The path must exist, since
// `fs::canonical` fails otherwise; the error code overload turns that failure into a message
// naming the path instead of a thrown exception.
Result<fs::path> study_canonical(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return study_read_fail(path, platform::files::io_error_text(ec));
  return canonical;
}

// The bytes of the snapshot file, as read for its digest.
Result<std::string> study_snapshot_bytes(const fs::path& snapshot) {
  // The bound is one byte above `record_limit`, so a snapshot of exactly that size still fits
  // under it.
  auto bytes = platform::files::read_file(snapshot, knowledge::snapshot::record_limit + 1,
                                          platform::files::Links::follow);
  if (!bytes) return study_read_fail(snapshot, platform::files::io_error_text(bytes.error()));
  return std::move(*bytes);
}

// "study-" and 32 hex digits of 16 bytes from /dev/urandom.
Result<std::string> study_new_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::random::secure_bytes(bytes)) {
    // The cause of a failed random read isn't passed on; whatever it was, the caller gets the text
    // for EIO.
    return std::unexpected(study_errno_text(EIO));
  }
  return "study-" + platform::hex::encode_lower(bytes);
}

// Finds the task under the root and records two digests, one of its whole directory and one of its
// `environment` subdirectory. `check_tasks` computes the same pair in the same way when the plan
// is frozen, so a change to what is hashed here has to be made there too, or freshly drafted plans
// would be refused as changed.
Result<ks::Case> study_case(const fs::path& tasks_root, const std::string& name) {
  auto task = tbench::find(tasks_root, name);
  if (!task) return std::unexpected(task.error().message());
  auto workload = ks::tree_digest(task->dir);
  if (!workload) return study_read_fail(task->dir, workload.error().message());
  auto environment = ks::tree_digest(task->dir / "environment");
  if (!environment) return study_read_fail(task->dir / "environment", environment.error().message());
  ks::Case c;
  c.task = name;
  // Each drafted task starts as its own group and in the confirmation partition. Nothing here
  // works out which tasks are related; that is left to whoever edits the plan before freezing.
  c.group = name;
  c.partition = ks::Partition::Confirmation;
  c.workload_digest = std::move(*workload);
  c.environment_digest = std::move(*environment);
  return c;
}

Result<ks::Plan> study_read_plan(const fs::path& path) {
  knowledge::snapshot::Bounds bounds;
  bounds.limit = nostr::contracts::json::default_ceiling;
  auto value = knowledge::snapshot::read_value(path, bounds);
  if (!value) return study_read_fail(path, value.error().message());
  auto plan = ks::Plan::from_json(*value);
  if (!plan) return study_read_fail(path, plan.error());
  return plan;
}

// The Wilson score interval of `passed` out of `graded` (above 0), at 95 %.
std::pair<double, double> study_wilson(double passed, double graded) {
  // `z` is the two-sided 95 % point of the normal distribution and `z2` is its square; change them
  // together.
  constexpr double z = 1.959963984540054;
  constexpr double z2 = 3.8414588206941254;
  const double n = graded;
  // This division is why `graded` must be above 0; `study_arm` writes null instead of calling here
  // when nothing was graded.
  const double p = passed / n;
  const double d = 1 + z2 / n;
  // With 8 passed of 10, p is 0.8, d about 1.384, the centre about 0.717 and the half width about
  // 0.227, giving roughly 0.490 to 0.943. The centre is pulled from p towards one half, and more
  // strongly the fewer trials there are.
  const double centre = (p + z2 / (2 * n)) / d;
  const double half = z * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / d;
  // At p = 0 the centre equals the half width, and at p = 1 they add up to 1, so rounding could
  // put a bound just outside the range of a fraction; the clamps keep it within 0 to 1.
  return {std::max(centre - half, 0.0), std::min(centre + half, 1.0)};
}

// True when the attempt's cost can be totalled without a gap. The three named components must be
// present with a value; a missing key counts as unknown, not as zero.
bool study_costs_known(const ks::Finished& finished) {
  for (const char* key : {"model_usd", "orwick_usd", "embedding_usd"}) {
    auto found = finished.costs.find(key);
    if (found == finished.costs.end() || !found->second) return false;
  }
  // Covers components beyond the three above: one extra entry without a value makes the whole cost
  // unknown.
  return std::all_of(finished.costs.begin(), finished.costs.end(), [](const auto& c) { return c.second.has_value(); });
}

// Totals one arm in a single pass over the rows, skipping those of the other arm. Attempts without
// a result stay in `planned`, so gaps show up in the unknown counts and the bounds instead of
// shrinking the denominator.
Json study_arm(std::span<const ks::Row* const> rows, ks::Arm arm) {
  std::uint64_t planned = 0, finished = 0, graded = 0, passed = 0, cost_unknown = 0;
  double known_cost = 0, wall = 0;
  for (const ks::Row* row : rows) {
    if (row->assignment.arm != arm) continue;
    ++planned;
    if (row->state == ks::State::Finished) ++finished;
    // Without a finished record there is no reward, cost or time to add, so the attempt counts
    // only as planned and as one of unknown cost.
    if (!row->finished) {
      ++cost_unknown;
      continue;
    }
    const ks::Finished& f = *row->finished;
    // A missing reward leaves the attempt ungraded, which differs from failing. Only a reward of
    // exactly 1.0 passes: 0.5 raises `graded` but not `passed`.
    if (f.reward) {
      ++graded;
      if (*f.reward == 1.0) ++passed;
    }
    // Added even when some component is unknown, which makes the sum a lower bound; the check
    // below then keeps it from being reported as the total.
    known_cost += f.known_cost_lower_bound_usd;
    wall += f.wall_seconds;
    if (!study_costs_known(f)) ++cost_unknown;
  }
  Json out = Json::object();
  out["planned"] = planned;
  out["finished"] = finished;
  out["graded"] = graded;
  out["passed"] = passed;
  // Can't wrap below zero: a row is counted in `graded` only after it was counted in `planned`.
  out["outcome_unknown"] = planned - graded;
  if (graded == 0) {
    out["graded_pass_fraction_wilson_95"] = nullptr;
  } else {
    const auto [lower, upper] = study_wilson(static_cast<double>(passed), static_cast<double>(graded));
    out["graded_pass_fraction_wilson_95"] = Json::array({lower, upper});
  }
  out["known_cost_lower_bound_usd"] = known_cost;
  // One attempt of unknown cost turns the arm's total into null; the lower bound beside it is
  // still given. An arm without rows has a total of 0.
  out["total_usd"] = cost_unknown == 0 ? Json(known_cost) : Json(nullptr);
  out["cost_unknown_attempts"] = cost_unknown;
  out["known_wall_seconds"] = wall;
  out["wall_unknown_attempts"] = planned - finished;
  if (planned == 0) {
    out["completion_fraction_bounds"] = nullptr;
  } else {
    const double p = static_cast<double>(planned);
    // The lower bound treats each ungraded attempt as failed, the upper one treats each as passed.
    // With 10 planned, 7 graded and 5 passed this gives 5/10 = 0.5 and (5 + 10 - 7)/10 = 0.8.
    out["completion_fraction_bounds"] =
        Json::array({static_cast<double>(passed) / p, static_cast<double>(passed + planned - graded) / p});
  }
  return out;
}

Result<void> study_report_command(const fs::path& dir, std::FILE* out) {
  auto store = ks::Store::open(dir);
  if (!store) return std::unexpected(store.error().message());
  // The whole record is built before anything is printed, so a failure leaves no partial JSON on
  // `out`.
  auto record = report(*store);
  if (!record) return std::unexpected(std::move(record.error()));
  platform::stream::write_line(out, platform::json::pretty(*record));
  return {};
}

// A command of the family, the words it takes after its name and how many.
struct StudyCommand {
  std::string_view name;
  std::string_view words;
  // Without `more` this is the exact count, not a minimum.
  std::size_t least;
  bool more;  // the last word may be given again
};
// `study_misread` and the `help` test in `main` both read this table. The counts must agree with
// the indexes `study_dispatch` uses, because it reads `words[1]` onwards without checking the
// length: `draft` needs 4 so that `words.subspan(4)` holds at least one task.
constexpr std::array<StudyCommand, 4> study_commands = {{
    {"draft", "SNAPSHOT.json TASKS_DIR PLAN.json TASK [TASK ...]", 4, true},
    {"freeze", "PLAN.json SNAPSHOT.json STUDY_DIR", 3, false},
    {"run", "STUDY_DIR", 1, false},
    {"report", "STUDY_DIR", 1, false},
}};

// Why the words name no command the family runs as given: the usage, then the
// sentence again as the last line ("knowledge study: " before each); none when they
// do.
std::optional<std::string> study_misread(std::span<const std::string> words) {
  const auto refused = [](std::string_view why) {
    return fmt::format("{}\nknowledge study: {}", kStudyUsageText, why);
  };
  if (words.empty()) return refused("a command is missing: draft, freeze, run or report");
  for (const StudyCommand& command : study_commands) {
    if (words[0] != command.name) continue;
    // The command's own name is not counted: `freeze A B` gives 2 where 3 are needed, and the
    // message ends "not 2 words".
    const std::size_t given = words.size() - 1;
    if (given == command.least || (command.more && given > command.least)) return std::nullopt;
    return refused(
        fmt::format("{} takes {}, not {} {}", command.name, command.words, given, given == 1 ? "word" : "words"));
  }
  return refused(fmt::format("unknown command {}", words[0]));
}

Result<void> study_dispatch(std::span<const std::string> words, const knowledge::cli::Io& io) {
  // Has to come first, since the indexing below relies on the counts checked here.
  if (auto misread = study_misread(words)) return std::unexpected(std::move(*misread));
  // `run` is the caller's (`main`).
  const std::string& command = words[0];
  if (command == "draft") return draft(words[1], words[2], words[3], words.subspan(4), io.out);
  if (command == "freeze") return freeze(words[1], words[2], words[3], io.out);
  // Only `report` gets this far: unknown names and wrong counts were refused above, and `main` has
  // already taken a `run` with its one word.
  return study_report_command(words[1], io.out);
}

}  // namespace

std::string_view usage() { return kStudyUsageText; }

// NOLINTNEXTLINE(bugprone-exception-escape): the study command's entry, not the program's main
int main(std::span<const std::string> words, const knowledge::cli::Io& io) {
  // An interrupted run is a verdict it reached (1); every other failure means the
  // command could not run (2).
  // `help` as the one word after a command asks for the usage, as in every mode.
  const auto is_command = [&words](const StudyCommand& command) { return command.name == words[0]; };
  // Tested before `run`, so that `run help` prints the usage instead of opening a study directory
  // called "help". The size test comes first because `is_command` reads `words[0]`, which doesn't
  // exist for an empty list.
  if (words.size() == 2 && words[1] == "help" && std::ranges::any_of(study_commands, is_command)) {
    platform::stream::write_line(io.out, kStudyUsageText);
    std::fflush(io.out);
    return 0;
  }
  if (words.size() == 2 && words[0] == "run") {
    auto ran = run(words[1], io.out, io.err);
    // Flushed before the error line is written, so that output already produced comes out ahead of
    // the reason for stopping when both streams go to one place.
    std::fflush(io.out);
    if (ran) return 0;
    platform::stream::write_line(io.err, fmt::format("knowledge study: {}", ran.error().message));
    return ran.error().interrupted ? 1 : 2;
  }
  auto done = study_dispatch(words, io);
  std::fflush(io.out);
  if (done) return 0;
  platform::stream::write_line(io.err, fmt::format("knowledge study: {}", done.error()));
  return 2;
}

Result<void> draft(const fs::path& snapshot, const fs::path& tasks_dir, const fs::path& plan_path,
                   std::span<const std::string> tasks, std::FILE* out) {
  // The snapshot is read twice for two uses: the parsed entries serve to validate the plan, while
  // the raw bytes below give the candidate digest, which therefore changes with any edit to the
  // file, even one of formatting.
  auto verified = knowledge::snapshot::read(snapshot);
  if (!verified) return study_read_fail(snapshot, verified.error().message());
  auto candidate = study_snapshot_bytes(snapshot);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  // The plan names the running executable by its resolved path, through Linux's /proc. `freeze`
  // later hashes the file at that path again and refuses if it has changed, so a rebuild in
  // between calls for a new draft.
  auto binary = study_canonical("/proc/self/exe");
  if (!binary) return std::unexpected(std::move(binary.error()));
  auto tasks_root = study_canonical(tasks_dir);
  if (!tasks_root) return std::unexpected(std::move(tasks_root.error()));
  auto study = study_new_id();
  if (!study) return std::unexpected(std::move(study.error()));
  ks::Plan plan;
  for (const auto& name : tasks) {
    auto c = study_case(*tasks_root, name);
    if (!c) return std::unexpected(std::move(c.error()));
    plan.cases.push_back(std::move(*c));
  }
  auto binary_digest = ks::file_digest(*binary);
  if (!binary_digest) return study_read_fail(*binary, binary_digest.error().message());
  plan.schema = std::string(ks::plan_schema);
  plan.study = std::move(*study);
  plan.owner = "local:operator";
  plan.binary = *binary;
  plan.binary_digest = std::move(*binary_digest);
  plan.tasks_root = *tasks_root;
  plan.candidate_digest = xp_ledger::entry::digest(*candidate);
  plan.configuration = ks::Configuration::drafted();
  plan.repetitions = 1;
  plan.first_subject = true;
  // Half a dollar for each task named: three tasks reserve 1.50, the amount shown in the closing
  // message.
  plan.max_total_usd = static_cast<double>(tasks.size()) * 0.5;
  // Validation needs the completed plan, so it follows the last field. Writing comes after it, and
  // an earlier failure therefore leaves no plan file behind.
  if (auto valid = plan.validate(verified->entries.entries); !valid) return std::unexpected(valid.error().message());
  auto record = plan.to_json();
  if (!record) return std::unexpected(record.error().message());
  if (auto written = knowledge::snapshot::write_new(plan_path, *record); !written) {
    return study_write_fail(plan_path, written.error().message());
  }
  platform::stream::write_line(
      out, fmt::format("Drafted {} assignments. Review task families, source exclusions, network, and the "
                       "${:.2f} nominal reservation before freezing.",
                       plan.assignments().size(), plan.max_total_usd));
  return {};
}

Result<void> check_tasks(const ks::Plan& plan) {
  for (const auto& c : plan.cases) {
    // Looked up again under the plan's own root, so a task that can no longer be found there fails
    // here, before any digest is compared.
    auto task = tbench::find(plan.tasks_root, c.task);
    if (!task) return std::unexpected(task.error().message());
    auto workload = ks::tree_digest(task->dir);
    if (!workload) return study_read_fail(task->dir, workload.error().message());
    auto environment = ks::tree_digest(task->dir / "environment");
    if (!environment) return study_read_fail(task->dir / "environment", environment.error().message());
    if (*workload != c.workload_digest || *environment != c.environment_digest) {
      return std::unexpected(fmt::format("task or environment sources changed: {}", c.task));
    }
  }
  return {};
}

Result<void> freeze(const fs::path& plan_path, const fs::path& snapshot, const fs::path& study_dir, std::FILE* out) {
  auto plan = study_read_plan(plan_path);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto candidate = study_snapshot_bytes(snapshot);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  // Hashes the executable the plan names, which need not be the program now running.
  auto binary = ks::file_digest(plan->binary);
  if (!binary) return study_read_fail(plan->binary, binary.error().message());
  if (*binary != plan->binary_digest) return std::unexpected(std::string("executable changed before freeze"));
  if (auto checked = check_tasks(*plan); !checked) return checked;
  // The study is created last, so a changed executable or task tree is refused before `study_dir`
  // is touched.
  auto store = ks::Store::freeze(study_dir, *plan, *candidate);
  if (!store) return std::unexpected(store.error().message());
  platform::stream::write_line(
      out, fmt::format("Frozen {} assignments under {}", store->assignments().size(), store->plan_digest()));
  return {};
}

Json arm_totals(std::span<const ks::Row* const> rows) {
  Json out = Json::object();
  out["baseline"] = study_arm(rows, ks::Arm::Baseline);
  out["subject"] = study_arm(rows, ks::Arm::Subject);
  return out;
}

Result<Json> report(const ks::Store& store) {
  auto rows = store.results();
  if (!rows) return std::unexpected(rows.error().message());
  const auto& frozen = store.assignments();
  // Takes the shorter of the two lengths, so the loop below can't index past the rows.
  const std::size_t pairs = std::min(frozen.size(), rows->size());
  std::vector<const ks::Row*> all;
  all.reserve(pairs);
  // These pointers lead into `*rows`, which must stay alive and unresized until the totals are
  // done.
  for (std::size_t i = 0; i < pairs; ++i) all.push_back(&(*rows)[i]);
  auto by_partition = [&](ks::Partition partition) {
    std::vector<const ks::Row*> some;
    for (const ks::Row* row : all) {
      if (row->assignment.partition == partition) some.push_back(row);
    }
    return arm_totals(some);
  };
  const ks::Plan& plan = store.plan();
  // `Json` keeps keys in insertion order, so the order of these statements is the order of the
  // printed record.
  Json record = Json::object();
  record["schema"] = "velquarine.kb-study-result.v1";
  record["nip_opt"] = "velquarine.optimization-result.v1";
  record["profile"] = "fixed candidate snapshot vs no knowledge; paired assigned order";
  record["plan_digest"] = store.plan_digest();
  record["candidate_digest"] = plan.candidate_digest;
  record["configuration"] = plan.configuration.to_json();
  Json cases = Json::array();
  for (const auto& c : plan.cases) cases.push_back(c.to_json());
  record["cases"] = std::move(cases);
  Json states = Json::array();
  for (const auto& row : *rows) {
    auto value = row.to_json();
    if (!value) return std::unexpected(value.error().message());
    states.push_back(std::move(*value));
  }
  record["assignments"] = std::move(states);
  record["arms"] = arm_totals(all);
  record["partitions"] = Json{{"confirmation", by_partition(ks::Partition::Confirmation)},
                              {"development", by_partition(ks::Partition::Development)}};
  // Collected in a sorted map first, so the tasks come out by name whatever the order of the
  // plan's cases.
  std::map<std::string, Json> tasks;
  for (const auto& c : plan.cases) {
    std::vector<const ks::Row*> some;
    for (const ks::Row* row : all) {
      if (row->assignment.task == c.task) some.push_back(row);
    }
    tasks[c.task] = Json{
        {"partition", std::string(ks::to_string(c.partition))}, {"group", c.group}, {"arms", arm_totals(some)}};
  }
  Json task_object = Json::object();
  for (auto& [task, value] : tasks) task_object[task] = std::move(value);
  record["tasks"] = std::move(task_object);
  // The verdict and the eligibility flag are constants: however far apart the arms are, the record
  // itself declares no winner.
  record["verdict"] = "inconclusive";
  record["promotion_eligible"] = false;
  record["limitations"] = Json::array(
      {"Source-family independence is declared by the operator, not proven by filenames.",
       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one sentence over two lines
       "Wilson intervals describe graded attempts only and assume independent trials; repeated tasks and shared "
       "source families limit that interpretation. Missing-outcome bounds include every assigned attempt.",
       "Task and environment source digests do not prove identical remote package repositories or provider "
       "deployment.",
       "Zero-priced model events without an attributable zero-charge receipt are conservatively unknown.",
       "Small fixed cohorts describe outcomes; they do not establish reliable transfer or authorize automatic "
       "admission.",
       "A nominal loop spend bound can overshoot by an in-flight call; unknown charges remain unknown."});
  return record;
}

std::uint64_t now() { return platform::clock::unix_millis(platform::clock::real()); }

std::string freeze_mark(const ks::Store& store) {
  const std::string freeze = fmt::format("{}\n{}", store.frozen_digest(), store.root().string());
  // The root path is part of the hash, so moving a study folder changes its mark, and with it the
  // container names, just as copying it does.
  return platform::digest::Sha256::of(freeze).hex().substr(0, 12);
}

std::string container_name(const ks::Store& store, const ks::Assignment& assignment) {
  std::string name = fmt::format("kb-{}-{}-{}", store.plan().study, freeze_mark(store), assignment.id);
  // Lowered by hand over A to Z, so the result doesn't depend on the locale; digits, hyphens and
  // other bytes stay as they are.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// The container name is derived from the store and the assignment alone, so the name given to the
// child can be computed again later, for instance to remove its container.
std::vector<std::string> argv(const ks::Store& store, const ks::Assignment& assignment) {
  return ks::child_run(store.plan(), store.root(), assignment, container_name(store, assignment)).arguments;
}

}  // namespace pellumbrix::kbstudy
