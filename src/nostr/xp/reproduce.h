#pragma once
// Reproductions of benchmark runs: the run recipe (what was run) and the run record
// (what it produced), both read from a run's `summary.json`; the run evidence event
// (kind 3189, markers "vq:eval:v1" and "vq:xp:run:v1") that publishes a claimed run
// or its reproduction; and the reproduction award of a reproduce quest.
//
// A recipe is pinned by the SHA-256 of its RFC 8785 form (the quest's `recipe`) and
// named by a subject id "{recipe key}:recipe/{mapped task}", the recipe key being
// the claimant's public key. A run evidence event carries a run report (at most
// 32,768 bytes of compact JSON: evaluator, subject, verdict, recipe and record) as
// text inside its publication content, pinned by digest and size and repeated in
// the x tag. `check_reproduce` decides whether a reproduction earns a quest's
// award; `reproduce_award` builds that award and `bind_reproduction` re-checks it.
//
// Refusals are ContractErrors; the first failure decides. Pure functions: no files,
// no clock. Any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/contracts/body.h"
#include "nostr/contracts/error.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"
#include "nostr/kb.h"
#include "nostr/xp/playtest.h"

namespace nostr::xp {
struct Quest;
struct Award;
}  // namespace nostr::xp

namespace nostr::xp::reproduce {

using contracts::error::ContractError;
using contracts::json::Value;
using domain::event::Event;
template <class T>
using Result = std::expected<T, ContractError>;

inline constexpr std::string_view recipe_schema = "velquarine.xp-recipe.v1";
inline constexpr std::string_view report_schema = "velquarine.eval-report.v1";
inline constexpr std::string_view run_marker = "vq:xp:run:v1";
inline constexpr std::size_t max_report_bytes = 32'768;

// What was run: eight texts of 1 to 256 characters; the task holds no white space.
struct Recipe {
  std::string benchmark;
  std::string benchmark_version;
  std::string task;
  std::string image;
  std::string agent;
  std::string model;
  std::string effort;
  std::string knowledge;
  // {"v", "benchmark", "benchmark_version", "task", "image", "agent", "model",
  // "effort", "knowledge"}, in that order.
  Value to_value() const;
  bool operator==(const Recipe&) const = default;
};

// What a run produced, and the summary.json it came from.
struct RunRecord {
  std::string task;
  std::string image;
  std::string model;
  std::string effort;
  std::string knowledge;
  double reward = 0;  // finite, not below 0; 1 or more is a pass
  std::optional<std::string> ending;
  std::optional<std::uint64_t> steps;
  std::optional<double> seconds;
  std::optional<double> usd;
  contracts::body::ArtifactRef summary;
  // Task, image, model, effort and knowledge equal the recipe's.
  bool follows(const Recipe& recipe) const;
  bool operator==(const RunRecord&) const = default;
};

Result<Recipe> parse_recipe(const Value& value);
Result<RunRecord> parse_record(const Value& value);
// A required text member of 1 to 256 characters; else malformed `name`.
Result<std::string> field(const Value& object, std::string_view name);
// A member that must be present and may be null; anything `convert` refuses (by
// giving none) is malformed `name`.
template <class T>
using Convert = std::optional<T> (*)(const Value&);
template <class T>
Result<std::optional<T>> optional(const Value& object, std::string_view name, Convert<T> convert);

// The run record's JSON form from the bytes of a summary.json.
Result<Value> record_from_summary(std::string_view bytes);
// The recipe's JSON form from the bytes of a summary.json, with the benchmark's
// name and version as the caller names them.
Result<Value> recipe_from_summary(std::string_view bytes, std::string_view benchmark,
                                  std::string_view benchmark_version);
// The bytes are the record's summary.json and give the same record again.
Result<void> check_run_record(const RunRecord& record, std::string_view bytes);
// "{key}:recipe/{task}" with the task's first 64 characters mapped to a-z, 0-9,
// "-" and "_" (every other character).
std::string subject_id(std::string_view key, std::string_view task);

// ---- run evidence ----

struct RunEvidence {
  RunRecord record;
  Recipe recipe;
  std::string recipe_digest;       // 64 hex digits: the recipe's fingerprint
  std::string subject;             // the subject id
  std::string recipe_key;          // the subject id before its first ":"
  std::string verdict;             // "pass" or "fail"
  std::vector<std::string> cites;  // the e tag values, in tag order
  bool operator==(const RunEvidence&) const = default;
};

// A claim passes its own key twice and no cited ids; a reproduction its own key,
// the claim's recipe key and recipe, its record and the claim's id.
Result<kb::Unsigned> run_evidence(std::string_view evaluator, std::string_view recipe_key, const Value& recipe,
                                  const Value& record, std::span<const std::string> cites);
// {"digest", "size", "media_type", "schema"} of the recipe's canonical form.
Result<Value> recipe_artifact(const Value& recipe);
Result<RunEvidence> parse_run_evidence(const Event& event);

// ---- reproduction awards ----

struct Reproduction {
  RunEvidence claim;
  RunEvidence reproduction;
  bool operator==(const Reproduction&) const = default;
};

using playtest::context;

Result<Reproduction> check_reproduce(const Quest& quest, const Event& claim, const Event& reproduction);
Result<kb::Unsigned> reproduce_award(const Event& quest, const Event& claim, const Event& reproduction,
                                     std::uint64_t accepted_at);
Result<void> bind_reproduction(const Award& award, const Quest& quest, const Event& claim, const Event& reproduction);

}  // namespace nostr::xp::reproduce
