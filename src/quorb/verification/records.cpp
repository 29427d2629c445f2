// The verification records: verdicts, acceptance, checks and plans, suite
// evidence, checked results and reports, each with its JSON form.
#include "quorb/verification.h"

#include <nlohmann/json.hpp>

#include <array>
#include <set>

#include "atif/document.h"
#include "platform/record.h"

namespace quorb::verification {

namespace record = platform::record;

namespace {

// The order must match the enumerators of Verdict: to_string indexes this table by the enumerator
// and verdict_from_json casts the found index back. Moving a name would silently change the
// meaning of stored records.
constexpr std::array<std::string_view, 3> verdict_names = {"passed", "failed", "unverifiable"};
// "exit-success" must stay first, because Acceptance::from_json recognises it by index 0 and
// treats the other index as a suite.
constexpr std::array<std::string_view, 2> acceptance_kinds = {"exit-success", "suite"};
// The suite reader refuses unknown members, yet "kind" sits in the same object and has been read
// separately, so it is handed over as already taken.
constexpr std::string_view acceptance_tag_taken[] = {"kind"};

// Holds one check to its limits, both ends included. The plan's own time is the ceiling for a
// check: with a plan of 60 seconds, a check of 60 is accepted and one of 61 refused. Output may be
// 1 to 1,048,576 bytes, and there may be at most 128 arguments. Uniqueness of the id is left to
// Plan::validate, which sees the whole list.
bool check_fits_bounds(const Check& check, std::uint64_t plan_seconds) {
  if (check.id.empty() || !check.manifest.absolute() || check.manifest_digest.empty()) return false;
  if (check.seconds < 1 || check.seconds > plan_seconds) return false;
  if (check.output_bytes < 1 || check.output_bytes > 1'048'576) return false;
  if (check.arguments.size() > 128) return false;
  for (const auto& argument : check.arguments) {
    // The size is counted in bytes. A NUL inside an argument is refused because process arguments
    // are NUL-terminated strings, so the program would see the text cut short there.
    if (argument.size() > 65'536 || argument.find('\0') != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::string_view to_string(Verdict verdict) { return verdict_names[static_cast<std::size_t>(verdict)]; }

Read<Verdict> verdict_from_json(const Json& value) {
  auto index = record::variant(value, verdict_names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Verdict>(*index);
}

Json Acceptance::to_json() const {
  Json out = Json::object();
  if (const Suite* s = suite()) {
    out["kind"] = "suite";
    out["suite_digest"] = s->suite_digest;
    out["input_digest"] = s->input_digest;
  } else {
    out["kind"] = "exit-success";
  }
  return out;
}

// Reads in two steps: the tag first, then only the members that belong to the kind it names. An
// unknown kind fails before any other member is looked at.
Read<Acceptance> Acceptance::from_json(const Json& value) {
  auto tag = record::tag(value, "kind", "Acceptance");
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto kind = record::variant_identifier(**tag, acceptance_kinds);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == 0) {
    // A kind without members: other keys of its object are ignored.
    if (value.is_array() && value.size() > 1) {
      // An array holding just the tag has size 1 and passes; one with a further element has size 2
      // and is refused, although extra keys of an object are tolerated.
      return std::unexpected(record::invalid_length(value.size(), "fewer elements in array"));
    }
    return Acceptance{ExitSuccess{}};
  }
  Suite suite;
  auto r = record::read(
      value,
      {.name = "Acceptance::Suite", .positional = true, .deny_unknown = true, .leading = 1, .kind = "struct variant"},
      std::initializer_list<record::Field>{record::required("suite_digest", suite.suite_digest),
                                           record::required("input_digest", suite.input_digest)},
      record::Rest{.taken = acceptance_tag_taken});
  if (!r) return std::unexpected(std::move(r.error()));
  return Acceptance{std::move(suite)};
}

// Plan::digest hashes this form as part of the plan, so adding, renaming or dropping a member here
// changes the digest of plans that are otherwise the same.
Json Check::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["manifest"] = manifest.text();
  out["manifest_digest"] = manifest_digest;
  out["arguments"] = arguments;
  out["seconds"] = seconds;
  out["output_bytes"] = output_bytes;
  out["acceptance"] = acceptance.to_json();
  return out;
}

// Checks the shape only. A check with 0 seconds or an empty id can be read here and is refused
// later by Plan::validate.
Read<Check> Check::from_json(const Json& value) {
  Check out;
  auto r = record::read(
      value, {.name = "Check", .positional = true, .deny_unknown = true},
      {record::required("id", out.id), record::required("manifest", out.manifest, PathText::read),
       record::required("manifest_digest", out.manifest_digest), record::required("arguments", out.arguments),
       record::required("seconds", out.seconds), record::required("output_bytes", out.output_bytes),
       record::required("acceptance", out.acceptance, Acceptance::from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Returns the first broken rule, testing the plan's own limits before its checks. The run calls
// this before it touches the workspace, so a refused plan starts nothing. Accepted are 1 to 3600
// seconds and 1 to 64 checks.
std::expected<void, std::string> Plan::validate() const {
  if (schema != verification::schema || input_digest.empty() || seconds < 1 || seconds > 3600 || checks.empty() ||
      checks.size() > 64) {
    return std::unexpected(
        std::string("verification requires a known schema, pinned input, and bounded nonempty checks"));
  }
  // Both permissions must be granted. A plan that asks for a restriction is refused outright
  // rather than run without it.
  if (!allow_unrestricted_reads || !allow_network) {
    return std::unexpected(std::string("this verification boundary cannot enforce read or network restrictions"));
  }
  // The views point into the ids of this plan's checks, which stay unchanged while the set lives.
  std::set<std::string_view> seen;
  for (const auto& check : checks) {
    // The bounds are tested first, so only a well-formed id enters the set. The insertion reports
    // false for an id already there: of two checks named "build", the second makes the plan
    // invalid.
    if (!check_fits_bounds(check, seconds) || !seen.insert(check.id).second) {
      return std::unexpected(std::string("verification check identity, adapter, arguments, or bounds are invalid"));
    }
    // A suite acceptance must name the same input as the plan, so evidence about another input
    // cannot satisfy it. For exit-success the pointer is null and the rule is skipped.
    if (const auto* suite = check.acceptance.suite();
        suite != nullptr && (suite->suite_digest.empty() || suite->input_digest != input_digest)) {
      return std::unexpected(std::string("suite evidence must bind the prepared verification input"));
    }
  }
  return {};
}

// Taken over the JSON form of the members, not over the text the plan was read from, so
// differences in whitespace in that text do not matter.
std::string Plan::digest() const { return atif::document::digest(to_json()); }

Json Plan::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["input_digest"] = input_digest;
  out["seconds"] = seconds;
  out["allow_unrestricted_reads"] = allow_unrestricted_reads;
  out["allow_network"] = allow_network;
  Json list = Json::array();
  // Keeps the order of the plan, which is also the order in which the run starts the checks.
  for (const auto& check : checks) list.push_back(check.to_json());
  out["checks"] = std::move(list);
  return out;
}

Read<Plan> Plan::from_json(const Json& value) {
  Plan out;
  auto r = record::read(
      value, {.name = "Plan", .positional = true, .deny_unknown = true},
      {record::required("schema", out.schema), record::required("input_digest", out.input_digest),
       record::required("seconds", out.seconds),
       record::required("allow_unrestricted_reads", out.allow_unrestricted_reads),
       record::required("allow_network", out.allow_network),
       record::required("checks", out.checks, [](const Json& v) { return record::list<Check>(v, Check::from_json); })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Written out by hand because details is an optional box around a JSON value, to be compared by
// content. Absent details and details holding a JSON null are unequal, since presence is compared
// first.
bool operator==(const SuiteEvidence& left, const SuiteEvidence& right) {
  if (left.details.has_value() != right.details.has_value()) return false;
  // The first star opens the optional and the second the box. The presence test above makes this
  // valid for the right side too.
  if (left.details && !platform::json::same_value(**left.details, **right.details)) return false;
  return left.schema == right.schema && left.suite_digest == right.suite_digest &&
         left.input_digest == right.input_digest && left.verdict == right.verdict;
}

Json SuiteEvidence::to_json() const {
  Json out = Json::object();
  // Absent details are left out of the object instead of being written as null.
  if (details) out["details"] = **details;
  out["schema"] = schema;
  out["suite_digest"] = suite_digest;
  out["input_digest"] = input_digest;
  out["verdict"] = to_string(verdict);
  return out;
}

// Succeeds for evidence about any suite or input. Matching the schema and both digests against the
// check is done by the run before it keeps the evidence.
Read<SuiteEvidence> SuiteEvidence::from_json(const Json& value) {
  SuiteEvidence out;
  auto r = record::read(
      value, {.name = "SuiteEvidence", .positional = true, .deny_unknown = true},
      {record::optional("details", out.details,
                        [](const Json& v) -> Read<platform::json::Box> { return platform::json::Box(v); }),
       record::required("schema", out.schema), record::required("suite_digest", out.suite_digest),
       record::required("input_digest", out.input_digest),
       record::required("verdict", out.verdict, verdict_from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Json Checked::to_json() const {
  Json out = Json::object();
  if (suite_evidence) out["suite_evidence"] = suite_evidence->to_json();
  out["id"] = id;
  out["verdict"] = to_string(verdict);
  out["reason"] = reason;
  out["elapsed_ms"] = elapsed_ms;
  out["stdout_digest"] = stdout_digest;
  out["stderr_digest"] = stderr_digest;
  out["output_truncated"] = output_truncated;
  return out;
}

Read<Checked> Checked::from_json(const Json& value) {
  Checked out;
  auto r = record::read(
      value, {.name = "Checked", .positional = true, .deny_unknown = true},
      {record::optional("suite_evidence", out.suite_evidence, SuiteEvidence::from_json), record::required("id", out.id),
       record::required("verdict", out.verdict, verdict_from_json), record::required("reason", out.reason),
       record::required("elapsed_ms", out.elapsed_ms), record::required("stdout_digest", out.stdout_digest),
       record::required("stderr_digest", out.stderr_digest),
       record::required("output_truncated", out.output_truncated)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The list can be shorter than the plan's, because the run stops after the first check that did
// not pass or once the time is spent. A reader must not pair entries with planned checks by count
// alone; the id of each entry tells which check it is.
Json Report::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["plan_digest"] = plan_digest;
  out["input_digest"] = input_digest;
  out["before_snapshot"] = before_snapshot;
  out["after_snapshot"] = after_snapshot;
  out["verdict"] = to_string(verdict);
  Json list = Json::array();
  for (const auto& entry : checks) list.push_back(entry.to_json());
  out["checks"] = std::move(list);
  return out;
}

// The reader is given the record name "Evidence" here, not the name of the type. Agreement between
// the overall verdict and the listed checks is not tested.
Read<Report> Report::from_json(const Json& value) {
  Report out;
  auto r = record::read(
      value, {.name = "Evidence", .positional = true, .deny_unknown = true},
      {record::required("schema", out.schema), record::required("plan_digest", out.plan_digest),
       record::required("input_digest", out.input_digest), record::required("before_snapshot", out.before_snapshot),
       record::required("after_snapshot", out.after_snapshot),
       record::required("verdict", out.verdict, verdict_from_json),
       record::required("checks", out.checks,
                        [](const Json& v) { return record::list<Checked>(v, Checked::from_json); })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace quorb::verification
