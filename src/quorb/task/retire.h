#pragma once
// Retiring a finished task's worktree once its work is provably kept in Git, and
// restoring it on demand. `retire` runs the teardown hooks, removes the worktree
// and notes under "archived" of the task's local record which commit and branch
// re-create it; `restore` re-creates it, runs the setup hooks and clears the note.
// A per-task lock file ("local/{task}.worktree.lock" in the store) keeps retirement
// away from anything about to use the worktree: `retire` takes it itself, callers
// of `restore` hold it. Lock order: this lock, then the task store's.
//
// The task's local record, its writer and the hooks log path belong to the local
// task runner, which builds on this module; they come in through `Seams`
// (`quorb::task::local::retire_seams` gives the real ones). The issue flow's record
// and the publish ledger are read here. Everything runs on the caller's thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/fd.h"
#include "quorb/task/failure.h"
#include "quorb/task/worktree_hooks.h"

namespace quorb::task::retire {

struct Archived {
  std::string commit;
  std::optional<std::string> branch;
  std::uint64_t removed_at = 0;

  nlohmann::ordered_json to_json() const;
  static std::expected<Archived, std::string> from_json(const nlohmann::ordered_json& value);
  bool operator==(const Archived&) const = default;
};

// What retirement reads and changes of a task's local record.
struct LocalRecord {
  std::string task;
  std::filesystem::path checkout;
  std::filesystem::path worktree;
  std::optional<worktree_hooks::Ran> hooks;
  std::optional<Archived> archived;
};

struct Seams {
  // The task's local record; none when it is missing or does not read.
  std::function<std::optional<LocalRecord>(const std::filesystem::path& store, std::string_view task)> record;
  std::function<std::expected<void, Failure>(const std::filesystem::path& store, const LocalRecord& record)> save;
  // The hook log of a task and phase; "hooks/{task}.{phase}.log" in the store when unset.
  std::function<std::filesystem::path(const std::filesystem::path& store, std::string_view task,
                                      std::string_view phase)>
      hooks_log;
  worktree_hooks::Seams hooks;
  const platform::clock::Clock* clock = nullptr;  // the real one when null
};

// The task's worktree lock, waited for; `Io` "cannot create {folder}", "cannot open
// {path}: {why}" or "cannot lock {path}: {why}".
std::expected<platform::Fd, Failure> lock(const std::filesystem::path& store, std::string_view task);

struct Outcome {
  enum class Kind { Retired, Kept, StillActive, NothingToRetire };
  Kind kind = Kind::NothingToRetire;
  std::string reason;  // for `Kept`
};

Outcome retire(const std::filesystem::path& store, std::string_view task, const Seams& seams);
// Fails with the setup hooks' or the record writer's failure, `Unavailable` "no
// record writer" without one, or `Failed` "Quorb could not recreate the task's
// worktree: {why}".
std::expected<void, Failure> restore(const std::filesystem::path& store, LocalRecord& record, const Seams& seams);
std::optional<std::string> git_head(const std::filesystem::path& folder, const Seams& seams = {});

}  // namespace quorb::task::retire
