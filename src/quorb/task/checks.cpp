/*
 * Turns a task's requirements from JSON into a record, tests them, and binds their verification
 * plan to one candidate. Reading checks only the shape of the record; the plan stays raw JSON
 * until `validate` parses it and applies the rules that tie requirements and checks together.
 * `prepared` starts with `validate`, which insists on the candidate placeholder, and fills in the
 * digest on the parsed copy, so the stored requirements keep the placeholder and can be bound
 * again. The digest is taken over what `to_json` writes, so a change to the written members also
 * changes the record's identity.
 */
#include "quorb/task/checks.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "atif/document.h"
#include "platform/digest.h"
#include "platform/record.h"
#include "quorb/task/fields.h"

namespace quorb::task::checks {

namespace record = platform::record;

namespace {

Json strings_json(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Every check of the plan is an independent typed suite, still holding the
// candidate placeholder.
bool independent_typed_suites(const verification::Plan& plan) {
  // The placeholder must stand in the plan, in each check's only argument and in each suite. These
  // are the three places `prepared` fills in, so a plan already bound to a candidate is refused
  // here.
  if (plan.input_digest != candidate_placeholder) return false;
  // `all_of` is true for a plan without checks. Such a plan still fails in `requirements_cover`,
  // because each requirement must name a check that exists.
  return std::all_of(plan.checks.begin(), plan.checks.end(), [](const verification::Check& check) {
    // Null when the check's acceptance is not a suite, so the pointer is tested before its members
    // are read.
    const auto* suite = check.acceptance.suite();
    return check.arguments.size() == 1 && check.arguments.front() == candidate_placeholder && suite != nullptr &&
           suite->input_digest == candidate_placeholder &&
           platform::digest::Sha256::parse(suite->suite_digest, platform::digest::Case::lower,
                                           platform::digest::Prefix::required);
  });
}

bool requirements_shape_holds(const Requirements& r, const verification::Plan& plan) {
  // Either schema passes here; what a legacy record may hold is settled in `validate`. Version 0,
  // the member's default, is refused.
  return (r.schema == requirements_schema || r.schema == legacy_requirements_schema) && r.version != 0 &&
         !r.requirements.empty() && r.requirements.size() <= 64 && r.instruction_targets.size() <= 64 &&
         r.source_exclusions.size() <= 256 && independent_typed_suites(plan);
}

// Requirements taken in order: each well formed, each naming checks of the plan;
// the checks named are marked in `covered`.
Result<void> requirements_cover(const std::vector<Requirement>& requirements, const verification::Plan& plan,
                                std::vector<bool>& covered) {
  // The views point into the ids of `requirements`, which outlive the set. A failed insert reveals
  // a repeated id.
  std::set<std::string_view> ids;
  for (const auto& requirement : requirements) {
    if (!identifier(requirement.id, false) || !ids.insert(requirement.id).second ||
        !text(requirement.statement, 8192, false) || requirement.checks.empty() || requirement.checks.size() > 64) {
      return std::unexpected(Error::invalid_command("invalid requirement or coverage map"));
    }
    for (const auto& id : requirement.checks) {
      // Takes the first check with the id. If two checks shared one, the second would stay
      // unmarked and the plan would be refused as not covered.
      const auto found = std::find_if(plan.checks.begin(), plan.checks.end(),
                                      [&id](const verification::Check& check) { return check.id == id; });
      if (found == plan.checks.end()) {
        return std::unexpected(Error::invalid_command("requirement references an unknown check"));
      }
      // The distance from the start is the check's index, and `covered` has one slot per check.
      // Requirements naming "a" and "c" of checks "a", "b", "c" give true, false, true.
      covered[static_cast<std::size_t>(found - plan.checks.begin())] = true;
    }
  }
  return {};
}

}  // namespace

Json Requirement::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["statement"] = statement;
  out["checks"] = strings_json(checks);
  return out;
}

Read<Requirement> Requirement::from_json(const Json& value) {
  // Copies the members without judging them: id form, statement length and check count are tested
  // later in `requirements_cover`.
  Requirement out;
  auto r = record::read(value, {.name = "Requirement", .positional = true, .deny_unknown = true},
                        {record::required("id", out.id), record::required("statement", out.statement),
                         record::required("checks", out.checks)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Rules run from the plan outwards, and the first broken one gives the error. Later steps rely on
// earlier ones: coverage needs the parsed checks, and lineage is tested against a plan already
// known to be well formed.
Result<verification::Plan> Requirements::validate() const {
  auto parsed = verification::Plan::from_json(*plan);
  if (!parsed) return std::unexpected(Error::invalid_command("invalid protected verification plan"));
  if (!parsed->validate()) return std::unexpected(Error::invalid_command("invalid protected verification bounds"));
  if (!requirements_shape_holds(*this, *parsed)) {
    return std::unexpected(Error::invalid_command("requirements need nonempty coverage and independent typed suites"));
  }
  std::vector<bool> covered(parsed->checks.size(), false);
  if (auto r = requirements_cover(requirements, *parsed, covered); !r) return std::unexpected(std::move(r.error()));
  // Coverage must hold both ways: requirements name known checks, and here no check may be left
  // without a requirement, such as "b" when only "a" and "c" are named.
  if (std::find(covered.begin(), covered.end(), false) != covered.end()) {
    return std::unexpected(Error::invalid_command("every check needs declared requirement coverage"));
  }
  for (const auto& target : instruction_targets) {
    if (!target.plain_relative()) return std::unexpected(Error::unsafe_path());
  }
  // A legacy record has no lineage to test, so it returns before `lineage::validate`. It must not
  // carry the newer lists, which would otherwise be accepted unexamined.
  if (schema == legacy_requirements_schema) {
    if (!task_sources.empty() || !check_lineage.empty() || !knowledge.empty()) {
      return std::unexpected(Error::invalid_command("legacy requirements cannot claim new provenance fields"));
    }
    // `parsed` wraps the plan, so the move hands the plan out without copying its checks.
    return std::move(*parsed);
  }
  if (auto r = lineage::validate(*this, *parsed); !r) return std::unexpected(std::move(r.error()));
  return std::move(*parsed);
}

std::string Requirements::digest() const { return atif::document::digest(to_json()); }

bool operator==(const Requirements& left, const Requirements& right) {
  // Written by hand because the plan needs a JSON comparison. A new member must be added here too,
  // or records differing only in it would compare equal.
  return left.schema == right.schema && left.version == right.version && left.requirements == right.requirements &&
         platform::json::same_value(*left.plan, *right.plan) && left.instruction_targets == right.instruction_targets &&
         left.source_exclusions == right.source_exclusions && left.task_sources == right.task_sources &&
         left.check_lineage == right.check_lineage && left.knowledge == right.knowledge;
}

Json Requirements::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["version"] = version;
  Json list = Json::array();
  for (const auto& requirement : requirements) list.push_back(requirement.to_json());
  out["requirements"] = std::move(list);
  out["plan"] = *plan;
  Json targets = Json::array();
  for (const auto& target : instruction_targets) targets.push_back(target.text());
  out["instruction_targets"] = std::move(targets);
  out["source_exclusions"] = strings_json(source_exclusions);
  // Left out when empty, so a legacy record, which may not have these lists, is written without
  // their names and its digest does not depend on them.
  if (!task_sources.empty()) out["task_sources"] = strings_json(task_sources);
  if (!check_lineage.empty()) {
    Json entries = Json::array();
    for (const auto& entry : check_lineage) entries.push_back(entry.to_json());
    out["check_lineage"] = std::move(entries);
  }
  if (!knowledge.empty()) {
    Json inputs = Json::array();
    for (const auto& input : knowledge) inputs.push_back(input.to_json());
    out["knowledge"] = std::move(inputs);
  }
  return out;
}

Read<Requirements> Requirements::from_json(const Json& value) {
  Requirements out;
  // The entries stand in declaration order, which is also the order of the array form; moving one
  // would change how arrays are read. The plan is boxed as it comes, so a bad plan is reported by
  // `validate`, not here.
  auto r = record::read(
      value, {.name = "Requirements", .positional = true, .deny_unknown = true},
      {record::required("schema", out.schema), record::required("version", out.version),
       record::required("requirements", out.requirements,
                        [](const Json& v) { return record::list<Requirement>(v, Requirement::from_json); }),
       record::required("plan", out.plan,
                        [](const Json& v) -> Read<platform::json::Box> { return platform::json::Box(v); }),
       record::required("instruction_targets", out.instruction_targets,
                        [](const Json& v) { return record::list<PathText>(v, PathText::read); }),
       record::required("source_exclusions", out.source_exclusions),
       record::defaulted("task_sources", out.task_sources),
       record::defaulted(
           "check_lineage", out.check_lineage,
           [](const Json& v) { return record::list<lineage::CheckLineage>(v, lineage::CheckLineage::from_json); }),
       record::defaulted("knowledge", out.knowledge, [](const Json& v) {
         return record::list<lineage::KnowledgeInput>(v, lineage::KnowledgeInput::from_json);
       })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Works on the plan `validate` parsed for this call, so `requirements` stays unchanged and one
// record can serve many candidates. The digest is inserted as given, without a test of its form.
Result<verification::Plan> prepared(const Requirements& requirements, std::string_view candidate_digest) {
  auto plan = requirements.validate();
  if (!plan) return plan;
  plan->input_digest = std::string(candidate_digest);
  for (auto& check : plan->checks) {
    // Validation left exactly one argument, the placeholder, so ["{candidate_digest}"] becomes a
    // list holding only the candidate's digest.
    check.arguments.assign(1, std::string(candidate_digest));
    if (auto* suite = check.acceptance.suite()) suite->input_digest = std::string(candidate_digest);
  }
  return plan;
}

Json ProtectedSuite::to_json() const {
  Json out = Json::object();
  out["check"] = check;
  out["manifest"] = manifest.text();
  out["manifest_digest"] = manifest_digest;
  out["program"] = program.text();
  out["program_digest"] = program_digest;
  return out;
}

// Reads the paths and digests only as values. Whether the files exist or match their digests is
// not examined here.
Read<ProtectedSuite> ProtectedSuite::from_json(const Json& value) {
  ProtectedSuite out;
  auto r = record::read(
      value, {.name = "ProtectedSuite", .positional = true, .deny_unknown = true},
      {record::required("check", out.check), record::required("manifest", out.manifest, PathText::read),
       record::required("manifest_digest", out.manifest_digest),
       record::required("program", out.program, PathText::read),
       record::required("program_digest", out.program_digest)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace quorb::task::checks
