#pragma once
// The task record: the whole state of one task in a task store. What the submitter
// asked for (the intent and its digest), a revision counter, the three state
// values, the reason of a cancel, the corrections and follow-up prompts given
// since submission, and the task's current and earlier runs.
//
// The submit transition creates a record; after that only an accepted command
// action or an accepted owner event changes it, each raising the revision by one.
// Every read of a task file replays its history and demands this record exactly,
// so equality compares every member (paths by components, JSON values regardless
// of member order).
//
// Reading is closed: `task_id`, `revision`, `intent`, `intent_digest` and the three
// states are required; `cancellation_reason` and `run` read as none when left out
// or null; the three lists read as empty when left out, and null is refused.
// Writing gives the members in declaration order with no white space,
// `cancellation_reason` as null when absent, and `corrections`, `run`,
// `follow_ups` and `earlier` left out when empty or absent.
//
// Plain values owning their parts; copies are deep. Pure; any thread may use them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb/task/error.h"
#include "quorb/task/intent.h"
#include "quorb/task/owner/run.h"
#include "quorb/task/states.h"

namespace quorb::task {

struct FollowUp {
  std::uint64_t revision = 0;  // the revision the continue produced
  std::string prompt;

  bool operator==(const FollowUp&) const = default;
};

struct Correction {
  std::uint64_t revision = 0;  // the revision the correction produced
  std::string prompt;
  std::string reason;

  bool operator==(const Correction&) const = default;
};

// A continue is refused once `earlier` holds this many runs.
inline constexpr std::size_t max_earlier_runs = 63;

struct Task {
  std::string task_id;
  std::uint64_t revision = 1;
  TaskIntent intent;
  std::string intent_digest;
  Status status = Status::queued;
  Execution execution = Execution::not_started;
  Checks checks = Checks::not_run;
  std::optional<std::string> cancellation_reason;
  std::vector<Correction> corrections;
  std::optional<owner::Run> run;
  std::vector<FollowUp> follow_ups;
  std::vector<owner::Run> earlier;

  // The prompt the next run works on: the last correction's, unless the last
  // follow-up came later; else the last follow-up's; else the intent's.
  std::string_view effective_prompt() const;
  // "{task_id}.{k}.atif.jsonl": the trajectory log of run number `k`.
  std::string trace_file(std::uint64_t k) const;
  // "{task_id}.{k}.wall.jsonl": the record of the sandboxes run number `k` started,
  // beside its trace.
  std::string wall_file(std::uint64_t k) const;

  bool operator==(const Task&) const = default;
  Json to_json() const;
  // The compact text: the `task` member of a task file.
  std::string compact() const;
  static Read<Task> from_json(const Json& value);
};

// Tasks by id, ordered by the ids' bytes.
using TaskMap = std::map<std::string, Task, std::less<>>;

// A JSON object whose member names are task ids and whose values are records;
// fails on the first record that fails.
Read<TaskMap> tasks_from_json(const Json& value);

}  // namespace quorb::task
