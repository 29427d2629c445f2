#pragma once
// A task's requirements and the records its independent checks are judged by.
//
// `Requirements` say what the task must achieve (`Requirement` sentences) and how
// that is proved (a verification plan, kept as the JSON value it was given, whose
// checks must all be independent typed suites pinned by digest). `validate` tests
// the whole record and gives the parsed plan; `digest` names the record by the
// bare trajectory digest of its JSON value; `prepared` binds the plan to one
// candidate by putting its digest where the plan holds "{candidate_digest}".
//
// `Context` is the check context frozen at a run's admission: the task revision and
// prompt, the instruction files (`ContextFile`), the protected suites
// (`ProtectedSuite`), the source lineage, the frozen knowledge and a digest over
// all of them. `valid` answers whether it still belongs to a task and its
// requirements; `provenance_matches` whether its lineage agrees with them.
//
// `Report` is the outcome of a run's protected checks on one candidate; `validate`
// recomputes what it claims (digests, candidate, prepared plan, each evidence
// entry against its planned check and frozen suite, and the verdict the evidence
// supports) and refuses anything else with `InvalidTransition`.
//
// Reading: JSON objects with exactly the declared members (unknown, repeated and
// missing members refused) or arrays of the member values in declaration order;
// optional lists may be left out, and read as empty. Writing: declaration order,
// optional lists left out when empty. JSON values held by records (the plan, a
// report's evidence) compare regardless of member order.
//
// Plain values owning their parts; copies are deep. Every function is pure and
// any thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_box.h"
#include "quorb/task/checks/lineage.h"
#include "quorb/task/error.h"
#include "quorb/task/path_text.h"
#include "quorb/task/states.h"
#include "quorb/verification.h"

namespace quorb::task {
struct Task;
}

namespace quorb::task::checks {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view requirements_schema = "velquarine.quorb.task-requirements.v2";
inline constexpr std::string_view legacy_requirements_schema = "velquarine.quorb.task-requirements.v1";
inline constexpr std::string_view context_schema = "velquarine.quorb.task-context.v2";
inline constexpr std::string_view legacy_context_schema = "velquarine.quorb.task-context.v1";
inline constexpr std::string_view report_schema = "velquarine.quorb.task-checks.v1";
inline constexpr std::string_view candidate_placeholder = "{candidate_digest}";

struct ProtectedSuite;

struct Requirement {
  std::string id;                   // a task identifier, unique in the record
  std::string statement;            // at most 8,192 bytes, one line
  std::vector<std::string> checks;  // 1 to 64 plan check ids

  bool operator==(const Requirement&) const = default;
  Json to_json() const;
  static Read<Requirement> from_json(const Json& value);
};

struct Requirements {
  std::string schema;
  std::uint64_t version = 0;
  std::vector<Requirement> requirements;
  platform::json::Box plan;  // stored as given; must read as a verification plan
  std::vector<PathText> instruction_targets;
  std::vector<std::string> source_exclusions;
  std::vector<std::string> task_sources;             // written only when not empty
  std::vector<lineage::CheckLineage> check_lineage;  // written only when not empty
  std::vector<lineage::KnowledgeInput> knowledge;    // written only when not empty

  // The parsed plan, or the first refusal: "invalid protected verification plan",
  // "invalid protected verification bounds", "requirements need nonempty coverage
  // and independent typed suites", "invalid requirement or coverage map",
  // "requirement references an unknown check", "every check needs declared
  // requirement coverage", `UnsafePath` for an instruction target that is not a
  // plain relative path, "legacy requirements cannot claim new provenance fields",
  // then the lineage rules.
  Result<verification::Plan> validate() const;
  // 64 lower-case hexadecimal digits; never fails and does not validate.
  std::string digest() const;
  // Pins, on this computer, the manifest and the program of every plan check, in
  // plan order, for the candidate `workspace`: both canonical, outside the
  // workspace, the manifest unchanged and of the "subprocess" transport, the
  // program named canonically by it, a regular file of at most 134,217,728 bytes
  // whose digest is the check's suite digest. Reads files, writes none.
  Result<std::vector<ProtectedSuite>> protected_suites(const std::filesystem::path& workspace,
                                                       const verification::Adapters& adapters) const;

  friend bool operator==(const Requirements& left, const Requirements& right);
  Json to_json() const;
  static Read<Requirements> from_json(const Json& value);
};

// The plan of valid requirements bound to one candidate: its `input_digest`, every
// check's single argument and every suite acceptance's `input_digest` become the
// candidate's digest. A refusal is `Requirements::validate`'s, unchanged.
Result<verification::Plan> prepared(const Requirements& requirements, std::string_view candidate_digest);

struct ProtectedSuite {
  std::string check;
  PathText manifest;
  std::string manifest_digest;  // 64 lower-case hex digits, no prefix
  PathText program;
  std::string program_digest;  // "sha256:" and 64 lower-case hex digits

  bool operator==(const ProtectedSuite&) const = default;
  Json to_json() const;
  static Read<ProtectedSuite> from_json(const Json& value);
};

struct ContextFile {
  PathText path;       // below the workspace root, ending in "AGENTS.md"
  PathText scope;      // the parent of `path`; empty at the root
  std::string digest;  // "sha256:" digest of `text`
  std::string text;    // the file's bytes, UTF-8

  bool operator==(const ContextFile&) const = default;
  Json to_json() const;
  static Read<ContextFile> from_json(const Json& value);
};

struct Context;

// The protected suites of valid requirements for a workspace, one per plan check in
// plan order (the capability manifests they are read from belong to another layer,
// which hands this function in).
using SuiteSource =
    std::function<Result<std::vector<ProtectedSuite>>(const Requirements&, const std::filesystem::path& workspace)>;

struct Context {
  std::string schema;
  std::uint64_t task_revision = 0;
  std::string prompt;
  std::vector<ContextFile> instructions;
  std::vector<ProtectedSuite> suites;
  lineage::Lineage lineage;                         // left out when empty
  std::vector<lineage::FrozenKnowledge> knowledge;  // left out when empty
  std::string digest;                               // 64 lower-case hex digits

  // The digest `digest` must equal, over the record in memory (an empty lineage
  // and knowledge count, except in a version 1 context, which leaves them out).
  std::string expected_digest() const;
  // Freezes the context of a run being admitted: the task's revision and effective
  // prompt, the "AGENTS.md" files at the workspace root and in each instruction
  // target and its parent folders (65,536 bytes each, 262,144 in all, UTF-8), the
  // protected suites (through `suites`; none without requirements) and the lineage
  // with the frozen knowledge read below the workspace. Requirements other than
  // version 2 are refused ("new execution requires v2 requirements with explicit
  // source lineage"); so are requirements with checks when no `suites` is given.
  static Result<Context> capture(const Task& task, const std::filesystem::path& workspace,
                                 const Requirements* requirements, const SuiteSource& suites = {});
  // The context belongs to the task as it stands (revision, effective prompt),
  // its digests hold and its provenance matches the requirements.
  bool valid(const Task& task, const Requirements* requirements) const;
  bool provenance_matches(const Requirements* requirements, std::optional<std::string_view> current) const;

  bool operator==(const Context&) const = default;
  Json to_json() const;
  static Read<Context> from_json(const Json& value);
};

// One evidence entry (a check that ran) and the verification report as a check
// report's evidence is read: the records the protected run writes.
using Checked = verification::Checked;
using Evidence = verification::Report;

// `Requirements::protected_suites` through `adapters`, for `Context::capture`.
SuiteSource suite_source(verification::Adapters adapters);

struct Report {
  std::string schema;
  std::string requirements_digest;
  std::string context_digest;
  std::optional<std::string> candidate_snapshot;
  Checks verdict = Checks::not_run;
  std::optional<platform::json::Box> evidence;  // null reads as none
  std::optional<std::string> reason;

  // Nothing when the report fits the requirements, the frozen context and the
  // candidate; `InvalidTransition` otherwise, or `prepared`'s refusal unchanged.
  Result<void> validate(const Requirements& requirements, const Context& context,
                        std::optional<std::string_view> candidate) const;

  friend bool operator==(const Report& left, const Report& right);
  Json to_json() const;
  static Read<Report> from_json(const Json& value);
};

// Proves a finished run's candidate without its engine: re-checks that the
// workspace is exactly the candidate the run left, derives the protected suites
// again and compares them with the frozen ones, prepares the plan for the
// candidate and runs it (`verification::run`), and gives the check report to
// record as `checked`. The task error "the task cannot make this transition" when
// the task has no run, no requirements or no run result; `prepared`'s refusal
// unchanged; every other stop is an "unavailable" report with its reason. The
// caller holds the task's owner lock. Blocking.
Result<Report> execute(const Task& task, const verification::Adapters& adapters,
                       const verification::RunSettings& settings = {});

}  // namespace quorb::task::checks
