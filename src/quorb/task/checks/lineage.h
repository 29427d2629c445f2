#pragma once
// Check lineage and frozen knowledge: the proof that a task is judged by checks,
// and helped by knowledge, that do not derive from the task itself.
//
// Requirements declare the task's own sources, further excluded sources, the
// sources of each plan check (`CheckLineage`) and the exact knowledge entries the
// task may use (`KnowledgeInput`). `validate` tests those declarations against the
// plan; `matches` proves that a frozen check context's `Lineage` and
// `FrozenKnowledge` still agree with the requirements; both end, where a current
// task is named, with `Lineage::excludes_current`. Identities collide when equal,
// when one is the other's task form, or when their task forms are equal ("fix-2",
// "fix-7" and "fix" all name the task "fix").
//
// Records are JSON objects with every key required (unknown, repeated and missing
// keys refused) or arrays of their values in declaration order; writers emit every
// key in that order. Plain values; every function is pure and any thread may call
// it. Refusals are `InvalidCommand` with the fixed sentences named below.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorb/task/error.h"
#include "quorb/task/path_text.h"

namespace quorb::verification {
struct Plan;
}

namespace quorb::task::checks {
struct Requirements;
}

namespace quorb::task::checks::lineage {

using Json = nlohmann::ordered_json;

struct CheckLineage {
  std::string check;                 // a plan check's id
  std::vector<std::string> sources;  // what the check derives from, 1 to 256

  bool operator==(const CheckLineage&) const = default;
  Json to_json() const;
  static Read<CheckLineage> from_json(const Json& value);
};

struct KnowledgeInput {
  std::string id;  // identifier, "/" allowed after the first byte
  std::uint32_t version = 0;
  std::string digest;  // "sha256:" and 64 lower-case hex digits of the granted text
  PathText path;       // the entry file below the workspace root
  std::vector<std::string> sources;

  bool operator==(const KnowledgeInput&) const = default;
  Json to_json() const;
  static Read<KnowledgeInput> from_json(const Json& value);
};

struct FrozenKnowledge {
  KnowledgeInput input;
  std::string text;  // the entry file as read, at most 65,536 bytes

  // The text is exactly the granted entry: it parses as a knowledge entry with the
  // input's id, version and digest, is not withdrawn, was written from the same
  // set of sources, and is at most 65,536 bytes.
  bool valid() const;

  bool operator==(const FrozenKnowledge&) const = default;
  Json to_json() const;
  static Read<FrozenKnowledge> from_json(const Json& value);
};

struct Lineage {
  std::vector<std::string> task_sources;
  std::vector<std::string> source_exclusions;
  std::vector<CheckLineage> checks;

  // The lineage of requirements (none gives the empty lineage).
  static Lineage of(const Requirements* requirements);
  bool empty() const { return task_sources.empty() && source_exclusions.empty() && checks.empty(); }
  // No check source and no knowledge source derives from `current`.
  bool excludes_current(const std::vector<FrozenKnowledge>& knowledge, std::string_view current) const;

  bool operator==(const Lineage&) const = default;
  Json to_json() const;
  static Read<Lineage> from_json(const Json& value);
};

// The identity set of a list: every identity and its task form. Refusals: "source
// identities are missing or exceed their bound", "source identities must be
// unique nonempty text".
Result<std::set<std::string, std::less<>>> sources(const std::vector<std::string>& list, bool required);

// The lineage and knowledge declarations of current (version 2) requirements
// against their parsed plan. Refusals: those of `sources`, "every independent
// check needs source lineage", "check lineage is missing, repeated, or
// source-excluded", "knowledge identity or source provenance is invalid".
Result<void> validate(const Requirements& requirements, const verification::Plan& plan);

// A frozen context's lineage and knowledge agree with the requirements (none for
// a run without them) and, when `current` is given, derive nothing from it.
bool matches(const Lineage& lineage, const std::vector<FrozenKnowledge>& knowledge, const Requirements* requirements,
             std::optional<std::string_view> current);

// What `capture` freezes at a run's admission.
struct Captured {
  Lineage lineage;
  std::vector<FrozenKnowledge> knowledge;
};

// The lineage of the requirements (none: the empty lineage, no knowledge) and
// every granted knowledge entry read below `root` through the confined opener
// (65,537 bytes at most each, 262,144 in all, UTF-8, exactly the granted entry),
// deriving nothing from `current`. Refusals: `Io`, `LimitExceeded`, "knowledge
// must be UTF-8", "knowledge document differs from its exact grant", "knowledge or
// checks derive from the current task". Reads on the caller's thread.
Result<Captured> capture(const Requirements* requirements, const std::filesystem::path& root, std::string_view current);

}  // namespace quorb::task::checks::lineage
