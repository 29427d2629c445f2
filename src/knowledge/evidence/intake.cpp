/*
 * Turns a directory of recorded runs into sorted `Run` records. `scan` lists the directories and
 * passes each to `read_run`, which checks and loads the summary file and hands its bytes to
 * `read_summary` for strict parsing and field checks. Each step starts from the record
 * `Run::missing` builds out of the path alone, then overwrites what it learns, so a failure at any
 * point still leaves a usable record. Gaps in cost and identity stay in their own `missing` lists
 * and do not affect the run's intake status.
 */
#include "knowledge/evidence/intake.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "nostr/contracts/json.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/text.h"
#include "xp_ledger/entry.h"

namespace knowledge::evidence::intake {

namespace {

// These keys appear in every cost, unknown when not recorded, and their sum is what the producer's
// `known_usd` is checked against.
constexpr std::array<std::string_view, 3> intake_standard_components = {"model_usd", "orwick_usd", "embedding_usd"};

bool intake_is_standard(std::string_view key) {
  return std::find(intake_standard_components.begin(), intake_standard_components.end(), key) !=
         intake_standard_components.end();
}

// A dollar amount: a finite, non-negative JSON number (-0 reads as 0).
std::optional<double> intake_known_usd(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double d = value->get<double>();
  if (!std::isfinite(d) || d < 0.0) return std::nullopt;
  return d == 0.0 ? 0.0 : d;
}

// Null means the key is absent or `object` is no object; a member holding JSON null gives a
// non-null pointer, and callers rely on that difference. The pointer is into `object` and must not
// outlive it.
const Json* intake_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool intake_nonempty_string(const Json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// Reads the digits after the last hyphen: "fix-1700000000" gives 1700000000. A name without a
// hyphen, or with a tail that is no number, gives 0.
std::uint64_t intake_started_of(std::string_view name) {
  const std::size_t hyphen = name.rfind('-');
  if (hyphen == std::string_view::npos) return 0;
  const auto value = platform::text::unsigned_decimal(name.substr(hyphen + 1));
  if (!value) return 0;
  // Values from 10^12 up are taken as milliseconds, so 1700000000000 also becomes 1700000000.
  return *value >= 1'000'000'000'000ULL ? *value / 1000 : *value;
}

Json intake_optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

Json intake_strings(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// A summary without a knowledge array leaves it unknown what the run was shown, which differs from
// an empty array: that one is complete and says no entry was shown.
void intake_read_knowledge(const Json& summary, Run& run) {
  const Json* outcome = intake_member(summary, "outcome");
  const Json* list = outcome != nullptr ? intake_member(*outcome, "knowledge") : nullptr;
  if (list == nullptr || !list->is_array()) {
    run.problems.emplace_back("knowledge_membership_unknown");
    return;
  }
  run.knowledge_complete = true;
  for (const Json& element : *list) {
    const Json* id = intake_member(element, "id");
    if (!intake_nonempty_string(id)) {
      run.problems.emplace_back("knowledge_id_missing");
      // One element without an id makes the whole membership incomplete, but the elements that can
      // be named are still kept.
      run.knowledge_complete = false;
      continue;
    }
    EntryPin pin;
    pin.id = id->get<std::string>();
    // A version that is negative, fractional, 0 or above 2^32 - 1 leaves the pin without one.
    // Neither this nor a malformed digest below is recorded as a problem; the entry still counts
    // as shown.
    if (const Json* version = intake_member(element, "version");
        version != nullptr && (version->is_number_unsigned() || version->is_number_integer())) {
      if (version->is_number_unsigned()) {
        const auto v = version->get<std::uint64_t>();
        if (v >= 1 && v <= std::numeric_limits<std::uint32_t>::max()) pin.version = static_cast<std::uint32_t>(v);
      }
    }
    if (const Json* digest = intake_member(element, "digest");
        digest != nullptr && digest->is_string() &&
        platform::digest::Sha256::parse(digest->get_ref<const std::string&>(), platform::digest::Case::lower,
                                        platform::digest::Prefix::required)) {
      pin.digest = digest->get<std::string>();
    }
    // The id is copied before the pin is moved from. Both lists grow together, so the same index
    // means the same entry in each.
    run.used.push_back(pin.id);
    run.knowledge.push_back(std::move(pin));
  }
}

// Clears the "summary_missing" label the record was started with. When the summary has no usable
// task or model, the task taken from the directory name and the model "unknown" stay in place
// beside the problem label.
void intake_read_fields(const Json& summary, Run& run) {
  run.problems.clear();
  if (const Json* task = intake_member(summary, "task"); intake_nonempty_string(task)) {
    run.task = task->get<std::string>();
  } else {
    run.problems.emplace_back("task_missing");
  }
  if (const Json* model = intake_member(summary, "model"); intake_nonempty_string(model)) {
    run.model = model->get<std::string>();
  } else {
    run.problems.emplace_back("model_missing");
  }
  run.reward.reset();
  if (const Json* reward = intake_member(summary, "reward"); reward != nullptr && reward->is_number()) {
    const double r = reward->get<double>();
    // A reward outside 0 to 1 counts as unknown and is not clamped: 1.2 gives no reward. Negative
    // zero is stored as 0.
    if (std::isfinite(r) && r >= 0.0 && r <= 1.0) run.reward = r == 0.0 ? 0.0 : r;
  }
  if (!run.reward) run.problems.emplace_back("reward_unknown");
  run.cost = Cost::read(summary);
  run.identity = Identity::read(summary);
  intake_read_knowledge(summary, run);
  // Must follow the knowledge step, which can still add problems. A run with unknown costs or an
  // incomplete identity can be Complete here.
  run.intake = run.problems.empty() ? IntakeStatus::Complete : IntakeStatus::Incomplete;
}

// All four limits must be present, finite and not negative; the dollar check serves for the other
// units too, and 0 passes.
bool intake_identity_budget_ok(const Json& identity) {
  const Json* budget = intake_member(identity, "budget");
  if (budget == nullptr || !budget->is_object()) return false;
  for (std::string_view key : {"steps", "tokens", "seconds", "usd"}) {
    if (!intake_known_usd(intake_member(*budget, key))) return false;
  }
  return true;
}

}  // namespace

std::string_view to_string(IntakeStatus status) {
  switch (status) {
    case IntakeStatus::Complete: return "complete";
    case IntakeStatus::Incomplete: return "incomplete";
    case IntakeStatus::Malformed: return "malformed";
    case IntakeStatus::Unreadable: return "unreadable";
  }
  return "unreadable";
}

std::string_view to_string(StudyKind kind) {
  return kind == StudyKind::ProspectiveUnverified ? "prospective_unverified" : "observational";
}

// Gathers the components first, then works out the lower bound, then adds the flag keys, and lists
// what is missing only after that. The total exists only if that list ends up empty.
Cost Cost::read(const Json& summary) {
  Cost cost;
  static const Json empty_outcome = Json::object();
  const Json* outcome = intake_member(summary, "outcome");
  // With an empty object in place of a missing outcome, the rest needs no special case and the
  // standard components all come out unknown.
  if (outcome == nullptr || !outcome->is_object()) outcome = &empty_outcome;
  for (std::string_view key : intake_standard_components) {
    cost.components[std::string(key)] = intake_known_usd(intake_member(*outcome, key));
  }
  // Names the summary requires become components even when the outcome has no value for them, so
  // they block a total. A repeated name, or a standard one, fills the same key and is not added
  // twice.
  if (const Json* required = intake_member(summary, "required_cost_components")) {
    bool valid = required->is_array() && !required->empty();
    if (required->is_array()) {
      for (const Json& name : *required) {
        if (!intake_nonempty_string(&name)) {
          valid = false;
          continue;
        }
        const auto& key = name.get_ref<const std::string&>();
        cost.components[key] = intake_known_usd(intake_member(*outcome, key));
      }
    }
    // Set when the member is no array, is empty or holds a name that is not a non-empty string.
    // The valid names beside a bad one are still kept.
    if (!valid) cost.components["invalid_required_cost_components"] = std::nullopt;
  }
  // `base` sums the known standard components and `others` the known rest, because `known_usd` is
  // compared with the standard ones alone.
  double first_sum = 0.0;
  double base = 0.0;
  double others = 0.0;
  bool all_standard_known = true;
  for (const auto& [key, value] : cost.components) {
    const bool standard = intake_is_standard(key);
    if (standard && !value) all_standard_known = false;
    if (!value) continue;
    first_sum += *value;
    (standard ? base : others) += *value;
  }
  double lower = first_sum;
  if (const Json* known = intake_member(*outcome, "known_usd")) {
    const auto k = intake_known_usd(known);
    // The producer's figure may exceed `base` only while a standard component is unknown. With 1.0
    // and 0.5 known, the third unknown and 0.25 in others, a `known_usd` of 2.0 raises the bound
    // to 2.25. Were the third known to be 0, 2.0 would disagree with 1.5, so the flag is set and
    // the bound stays 1.75. The small tolerance absorbs floating-point rounding.
    if (k && *k + 0.000000001 >= base && (!all_standard_known || std::fabs(*k - base) <= 0.000000001)) {
      lower = *k + others;
    } else {
      cost.components["invalid_known_cost_lower_bound"] = std::nullopt;
    }
  }
  // Only an absent member or an empty array says nothing is unknown; any other value, even null or
  // false, blocks the total.
  if (const Json* unknown = intake_member(*outcome, "cost_unknown");
      unknown != nullptr && !(unknown->is_array() && unknown->empty())) {
    cost.components["producer_cost_unknown"] = std::nullopt;
  }
  // Runs after all flags are in the map, whose order makes the list sorted by key.
  for (const auto& [key, value] : cost.components) {
    if (!value) cost.missing.push_back(key);
  }
  // An overflow also counts as missing, so the capped bound is never passed off as a total.
  if (!std::isfinite(lower)) {
    cost.missing.emplace_back("cost_sum_overflow");
    lower = std::numeric_limits<double>::max();
  }
  cost.known_lower_bound_usd = lower;
  if (cost.missing.empty()) cost.total_usd = lower;
  return cost;
}

Json Cost::to_json() const {
  Json parts = Json::object();
  for (const auto& [key, value] : components) parts[key] = intake_optional_number(value);
  Json out = Json::object();
  out["components"] = std::move(parts);
  out["known_lower_bound_usd"] = known_lower_bound_usd;
  out["total_usd"] = intake_optional_number(total_usd);
  out["missing"] = intake_strings(missing);
  return out;
}

// Checks go on after a failure, so `missing` names each gap found and not just the first. Only an
// identity that is no object ends the reading early, and its value is kept as recorded.
Identity Identity::read(const Json& summary) {
  Identity identity;
  const Json* recorded = intake_member(summary, "evidence_identity");
  if (recorded == nullptr || !recorded->is_object()) {
    if (recorded != nullptr) identity.recorded = *recorded;
    identity.missing.emplace_back("evidence_identity");
    return identity;
  }
  const Json& object = *recorded;
  identity.recorded = object;
  if (const Json* schema = intake_member(object, "schema");
      schema == nullptr || !schema->is_string() ||
      schema->get_ref<const std::string&>() != "velquarine.kb-evidence-identity.v1") {
    identity.missing.emplace_back("schema");
  }
  for (std::string_view key :
       {"harness_digest", "configuration_digest", "environment_digest", "workload_digest", "context_digest"}) {
    const Json* digest = intake_member(object, key);
    if (digest == nullptr || !digest->is_string() ||
        !platform::digest::Sha256::parse(digest->get_ref<const std::string&>(), platform::digest::Case::lower,
                                         platform::digest::Prefix::required)) {
      identity.missing.emplace_back(key);
    }
  }
  for (std::string_view key : {"model", "effort", "partition", "group"}) {
    if (!intake_nonempty_string(intake_member(object, key))) identity.missing.emplace_back(key);
  }
  // Two absent members count as the same; one absent and one present do not.
  const auto same_member = [&](std::string_view key) {
    const Json* mine = intake_member(object, key);
    const Json* summarys = intake_member(summary, key);
    if (mine == nullptr || summarys == nullptr) return mine == summarys;
    return nostr::contracts::json::equal(*mine, *summarys);
  };
  if (!same_member("model")) identity.missing.emplace_back("model_mismatch");
  // The effort is compared only if the summary states one, while the model must always agree with
  // the summary's.
  if (intake_member(summary, "effort") != nullptr && !same_member("effort")) {
    identity.missing.emplace_back("effort_mismatch");
  }
  if (!intake_identity_budget_ok(object)) identity.missing.emplace_back("budget");
  // The presence of the key is enough, whatever its value, and it counts even when the identity is
  // incomplete.
  if (object.contains("assignment")) identity.study_kind = StudyKind::ProspectiveUnverified;
  if (identity.missing.empty()) {
    // The assignment is left out of the digest, so two runs that differ only in it get the same
    // digest and can be compared. It is erased from a copy because `recorded` must keep it.
    Json grouped = object;
    grouped.erase("assignment");
    if (auto digest = nostr::contracts::json::digest_value(grouped)) identity.comparison_digest = std::move(*digest);
    else identity.missing.emplace_back("comparison_digest");
  }
  return identity;
}

Json Identity::to_json() const {
  Json out = Json::object();
  out["study_kind"] = to_string(study_kind);
  out["recorded"] = *recorded;
  out["comparison_digest"] = comparison_digest ? Json(*comparison_digest) : Json(nullptr);
  out["missing"] = intake_strings(missing);
  return out;
}

// Reading cost and identity from null gives a lower bound of 0, no total, and each standard
// component listed as missing, so these parts have the same shape as in a run that was read.
Run Run::missing(const std::filesystem::path& path, IntakeStatus status, std::string problem) {
  Run run;
  run.name = platform::text::path_text(path.filename());
  run.source = path.string();
  run.task = xp_ledger::entry::task_of(run.name);
  run.started = intake_started_of(run.name);
  run.cost = Cost::read(Json(nullptr));
  run.identity = Identity::read(Json(nullptr));
  run.intake = status;
  run.problems.push_back(std::move(problem));
  return run;
}

Json Run::to_json() const {
  Json pins = Json::array();
  for (const auto& pin : knowledge) {
    Json one = Json::object();
    one["id"] = pin.id;
    one["version"] = pin.version ? Json(*pin.version) : Json(nullptr);
    one["digest"] = pin.digest ? Json(*pin.digest) : Json(nullptr);
    pins.push_back(std::move(one));
  }
  Json out = Json::object();
  out["name"] = name;
  out["source"] = source;
  out["task"] = task;
  out["model"] = model;
  out["reward"] = intake_optional_number(reward);
  out["cost"] = cost.to_json();
  out["used"] = intake_strings(used);
  out["knowledge"] = std::move(pins);
  out["knowledge_complete"] = knowledge_complete;
  out["started"] = started;
  out["intake"] = to_string(intake);
  out["problems"] = intake_strings(problems);
  out["identity"] = identity.to_json();
  out["summary_digest"] = summary_digest ? Json(*summary_digest) : Json(nullptr);
  return out;
}

// An absent summary returns the starting record unchanged: Incomplete with "summary_missing", not
// Unreadable.
Run read_run(const std::filesystem::path& dir) {
  Run run = Run::missing(dir, IntakeStatus::Incomplete, "summary_missing");
  const std::filesystem::path file = dir / "summary.json";
  const auto unreadable = [&](std::string problem) {
    run.intake = IntakeStatus::Unreadable;
    // Replaces the starting "summary_missing" label, which would be wrong for a file that exists.
    run.problems.assign(1, std::move(problem));
    return run;
  };
  constexpr std::string_view not_regular = "summary must be a regular file of at most 16 MiB";
  std::error_code error;
  // Looks at the path itself without following a link, so a link is turned down as not regular
  // even if its target is a regular file.
  const auto status = std::filesystem::symlink_status(file, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return run;
    return unreadable("summary_metadata: " + platform::files::io_error_text(error));
  }
  // Absence can show as an error code or as this file type; both mean the same here.
  if (status.type() == std::filesystem::file_type::not_found) return run;
  if (status.type() != std::filesystem::file_type::regular) return unreadable(std::string(not_regular));
  auto bytes = platform::files::read_file(file, summary_limit, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (!bytes) {
    const auto code = bytes.error();
    // The file can vanish or be replaced between the check above and the read, so the read's
    // errors are sorted into the same outcomes again. A file over the limit is first noticed here.
    if (code == std::errc::no_such_file_or_directory) return run;
    if (code == std::errc::file_too_large || code == std::errc::too_many_symbolic_link_levels ||
        code == std::errc::is_a_directory ||
        code == platform::files::make_error_code(platform::files::Errc::not_regular_file)) {
      return unreadable(std::string(not_regular));
    }
    return unreadable("summary_read: " + platform::files::io_error_text(code));
  }
  return read_summary(dir, std::move(*bytes));
}

Run read_summary(const std::filesystem::path& dir, std::string bytes) {
  Run run = Run::missing(dir, IntakeStatus::Incomplete, "summary_missing");
  // The digest covers the raw bytes and is taken before they are moved into the record. Malformed
  // summaries therefore have a digest too.
  run.summary_digest = xp_ledger::entry::digest(bytes);
  run.summary_bytes = std::move(bytes);
  // Parses the record's copy, since `bytes` has been moved from. The limit is given again because
  // callers can come here without `read_run`.
  auto parsed = nostr::contracts::json::parse_strict_bounded(*run.summary_bytes, summary_limit);
  if (!parsed) {
    run.intake = IntakeStatus::Malformed;
    run.problems.assign(1, "summary_json: " + parsed.error().display());
    return run;
  }
  intake_read_fields(*parsed, run);
  return run;
}

// If the directory can't be opened, the result is a single Unreadable record for `runs` itself,
// not an empty list, which would look like a directory without runs.
std::vector<Run> scan(const std::filesystem::path& runs) {
  std::vector<Run> records;
  std::vector<std::filesystem::path> dirs;
  std::error_code error;
  std::filesystem::directory_iterator it(runs, error);
  if (error) {
    records.push_back(
        Run::missing(runs, IntakeStatus::Unreadable, "runs_directory: " + platform::files::io_error_text(error)));
    return records;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto& entry = *it;
    std::error_code type_error;
    const auto status = entry.symlink_status(type_error);
    if (type_error) {
      records.push_back(Run::missing(entry.path(), IntakeStatus::Unreadable,
                                     "run_directory_metadata: " + platform::files::io_error_text(type_error)));
    } else if (status.type() == std::filesystem::file_type::symlink) {
      records.push_back(Run::missing(entry.path(), IntakeStatus::Unreadable, "run_directory_symlink"));
    } else if (status.type() == std::filesystem::file_type::directory) {
      dirs.push_back(entry.path());
    }
  }
  // A listing that fails midway keeps what was found so far and adds a record for `runs` itself to
  // show that the list may be short.
  if (error) {
    records.push_back(
        Run::missing(runs, IntakeStatus::Unreadable, "runs_directory_entry: " + platform::files::io_error_text(error)));
  }
  // Directory order is unspecified, so sorting makes the reading order repeatable.
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
  records.reserve(records.size() + dirs.size());
  for (const auto& dir : dirs) records.push_back(read_run(dir));
  // Puts the failure records made during the listing in place among the runs that were read.
  std::stable_sort(records.begin(), records.end(), [](const Run& a, const Run& b) { return a.source < b.source; });
  return records;
}

}  // namespace knowledge::evidence::intake
