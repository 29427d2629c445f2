#pragma once
// The probe battery: the fixed set of read-only typed operations through which the
// delegate looks at a workspace before a turn (a listing of the working folder,
// its readme heads, its tests, the Python version and packages, the presence of
// programs, the Git state, and the folders and files the task names).
//
// `facts` gathers what the battery depends on, `plan` orders the battery from the
// facts and the planner's switches, `scope` confines it (the working folder, and
// read access to the folders and files the task names), and `implementation`
// describes the planner for its invocation record. Nothing here runs anything:
// the probe evidence records the facts, runs the planned operations with
// `ops::run_all` within the scope, and records each one.
//
// Plain values and functions without state; `facts`, `in_work_tree` and `scope`
// read the file system. Any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_delegate/ops.h"
#include "quorb_delegate/record.h"

namespace quorb_delegate::probes {

using Json = nlohmann::ordered_json;

// The most paths of a task's text that the battery probes.
inline constexpr std::size_t named_max = 6;

enum class Kind { dir, file, missing };
std::string_view to_string(Kind kind);  // "dir", "file", "missing"

// A path the task names, and what it is now.
struct Named {
  std::string path;
  Kind kind = Kind::missing;
  bool repo = false;  // a folder inside a Git work tree

  Json to_json() const;  // {"path", "kind", "repo"}
  bool operator==(const Named&) const = default;
};

struct Facts {
  std::string workdir;
  bool is_git = false;
  std::vector<std::string> readmes;  // sorted by their bytes
  std::vector<Named> named;          // in text order
  std::vector<std::string> implied;  // programs the task's files call for; empty unless the caller fills it

  // {"workdir", "is_git", "readmes", "named", "implied"}; "implied" left out when empty.
  Json to_json() const;
  bool operator==(const Facts&) const = default;
};

struct PlanParams {
  bool v2 = false;               // also the Git state of the repositories the task names
  bool shallow_listing = false;  // begin with a one-level listing of the working folder
  bool environment = false;      // probe the presence of programs

  // {"v2", "shallow_listing"} and "environment" only when set.
  Json to_json() const;
};

// One planned probe: "op_{n}" counted from 0, the operation, and why it runs.
struct Planned {
  std::string label;
  ops::Operation operation;
  std::string purpose;
  bool operator==(const Planned&) const = default;
};

Facts facts(const std::filesystem::path& workdir, std::string_view task_text);
// Whether the path (made canonical) lies in a folder holding a ".git" entry, or
// below one.
bool in_work_tree(const std::filesystem::path& path);
// The battery, in the order its results are reported; an operation equal to one
// already planned is left out and takes no number.
std::vector<Planned> plan(const Facts& facts, const PlanParams& params);
// The working folder's scope, widened with read access to the named folders and
// files that exist.
ops::Scope scope(const Facts& facts, const std::filesystem::path& workdir);
// The implementation record of "evidence.probes.planner", "typed battery v2".
record::Implementation implementation(const PlanParams& params);

}  // namespace quorb_delegate::probes
