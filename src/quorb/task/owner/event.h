#pragma once
// Owner events and the run state machine. Every step in the life of a task's run
// is a numbered owner event (`Record` with its tagged `Event`) in the task file's
// journal; `transition` is the one pure function that checks that an event fits
// the task's state and run and applies it, both when an event is recorded and
// whenever the task store replays a task file.
//
// `transition` finds the record's task in the map, tests every rule of the event
// before changing anything, and on success raises the task's revision by one. A
// refusal (`NotFound`, `InvalidTransition`, `WorkspaceBusy` for "admitted" and
// "check_intent" when another task of the map holds an overlapping workspace, or
// the carried grant's or report's own error) leaves every task as it was.
//
// Reading: a record has exactly `sequence`, `task_id`, `epoch` and `event`; an
// event names its kind by `type` (anywhere in the object); a kind with a field
// requires it and refuses other keys, a kind without fields ignores them. Writing
// gives compact JSON in declaration order, `type` first.
//
// Pure; any thread may call these.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/variant.h"
#include "quorb/task/error.h"
#include "quorb/task/owner/run.h"
#include "quorb/task/record.h"

namespace quorb::task::owner {

struct Event {
  struct Admitted {
    Admission admission;
    bool operator==(const Admitted&) const = default;
  };
  struct EffectIntent {
    std::string effect_id;
    bool operator==(const EffectIntent&) const = default;
  };
  struct Result {
    ResultRecord result;
    bool operator==(const Result&) const = default;
  };
  struct Spawned {
    std::uint32_t process_id = 0;
    bool operator==(const Spawned&) const = default;
  };
  struct OwnerLost {
    bool operator==(const OwnerLost&) const = default;
  };
  struct CheckIntent {
    bool operator==(const CheckIntent&) const = default;
  };
  struct Checked {
    checks::Report report;
    bool operator==(const Checked&) const = default;
  };
  struct CheckOwnerLost {
    bool operator==(const CheckOwnerLost&) const = default;
  };

  enum class Kind { Admitted, EffectIntent, Result, Spawned, OwnerLost, CheckIntent, Checked, CheckOwnerLost };

  // Copied, moved and compared by code compiled once, in event.cpp.
  using Value =
      platform::Variant<Admitted, EffectIntent, Result, Spawned, OwnerLost, CheckIntent, Checked, CheckOwnerLost>;
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // "admitted", "effect_intent", "result", "spawned", "owner_lost", "check_intent",
  // "checked", "check_owner_lost".
  std::string_view type() const;

  bool operator==(const Event&) const = default;
  Json to_json() const;
  static Read<Event> from_json(const Json& value);
};

struct Record {
  std::uint64_t sequence = 0;
  std::string task_id;
  std::uint64_t epoch = 1;
  Event event;

  bool operator==(const Record&) const = default;
  Json to_json() const;
  std::string compact() const;
  static Read<Record> from_json(const Json& value);
};

// Applies the record's event to the task its `task_id` names.
task::Result<void> transition(const Record& record, TaskMap& tasks);

// One workspace is the other or lies inside it, by whole path components ("a/b"
// lies inside "a"; "a/bc" does not lie inside "a/b").
bool workspaces_overlap(const PathText& a, const PathText& b);

// An optional "sha256:" and exactly 64 hexadecimal digits of either case.
bool hex_digest(std::string_view text);
// A "scripted" admission fits its task.
bool scripted_admission(const Task& task, const Admission& admission);
// Any other admission does not fit its task.
bool real_admission_refused(const Task& task, const Admission& admission);
// "{task_id}:{n}:command" for the task's next run n (earlier runs + 1).
std::string effect_id_for(const Task& task);

}  // namespace quorb::task::owner
