#pragma once
// `Store`: the open task store of one project, a private directory that many
// processes of the user share (layout in quorb/task/layout.h). Local runs submit
// and cancel tasks through `apply`, the execution owner records a run's events
// through `record`, everyone reads with `show` and `list`, and `settle` closes a
// run whose owner died.
//
//   auto store = quorb::task::Store::open(project / ".quorb");   // waits up to 5 s
//   if (!store) return report(store.error().message());
//   auto receipt = store->apply(command_bytes);                   // same bytes again:
//   if (!receipt && receipt.error().kind() == Error::Kind::ReopenRequired) ...  // reopen, resend
//
// Opening creates and initializes a new store, migrates a legacy one, or proves an
// initialized one (the states are those of `open_waiting`). A command is accepted
// at most once: sending the same bytes again returns the stored receipt; the same
// command identity with other bytes, or for another task, is `Conflict` (the
// identity log keeps each command's digest, so this holds also when a crash left
// the command out of its task file). Every
// read of a task file proves it against its journal. When a task-file write fails
// the handle answers `ReopenRequired` until the caller opens the store again and
// resends the exact command; a crash at any point is finished the same way.
//
// Locks (exclusive `flock` locks on lock files, polled every 2 ms up to the handle's
// wait, each proven to still be the file its path names once taken):
//   - the store lock "tasks.lock": held only while the store is opened and while a
//     command identity is reserved; the handle keeps the file open, unlocked,
//     for its whole life, so an open store never shuts other processes out;
//   - a task lock "task/<id>.lock": one `apply` or one `record` of that task;
//   - the workspaces lock "workspaces.lock": inside one admission or check start.
// Order: an execution owner lock, then the task's lock, then either the store lock
// or the workspaces lock, never both; owner locks of other tasks are only tried
// without waiting; `show`, `list` and `Reading::show` take no lock.
//
// A handle belongs to one thread at a time; dropping it closes the store lock file.
// Waits, disk writes and flushes run on the `Seams` it was opened with.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "atif/document.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "quorb/task/command.h"
#include "quorb/task/error.h"
#include "quorb/task/files.h"
#include "quorb/task/layout.h"
#include "quorb/task/owner/event.h"
#include "quorb/task/path_text.h"
#include "quorb/task/record.h"
#include "quorb_delegate/steering.h"

namespace quorb::task {

namespace owner {
class Owner;
}  // namespace owner

// The store lock wait of interactive callers and of the execution owner.
inline constexpr Wait interactive_wait = std::chrono::seconds(5);
inline constexpr Wait owner_wait = std::chrono::seconds(120);

// At most this many command identities per store, and task ids submitted.
inline constexpr std::size_t max_store_identities = 2'048;
inline constexpr std::size_t max_store_tasks = 1'024;

class Store {
 public:
  // Opens the store in `directory` (created privately with its missing parents),
  // waiting up to `wait` for the store lock:
  //   nothing there              creates "tasks.lock" and initializes the store
  //   "tasks.lock", "store.json" validates it, keeps a leftover legacy document
  //   "tasks.lock", "tasks.json" migrates the legacy document
  //   "tasks.lock" alone          waits up to about 5 s for another opener's marker,
  //                               then initializes the store itself
  //   "tasks.lock" and the empty parts of an opening cut short (a crash, a full
  //   disk)                       initializes the store again at once
  //   "tasks.lock", no marker, parts holding commands   `Corrupt`
  //   store parts, no lock file   `Corrupt`
  // `Busy` when the lock stayed taken, `Io` for system failures (a full disk among
  // them), other kinds for damaged or unsafe stores.
  static Result<Store> open_waiting(const std::filesystem::path& directory, Wait wait, Seams seams = {});
  // With a wait of 5 seconds.
  static Result<Store> open(const std::filesystem::path& directory, Seams seams = {});
  // With a wait of 120 seconds, for an execution owner.
  static Result<Store> open_for_owner(const std::filesystem::path& directory, Seams seams = {});

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  // The canonical absolute path of the store directory.
  const std::filesystem::path& root() const { return root_; }
  Wait wait() const { return wait_; }
  const Seams& seams() const { return seams_; }

  // `ReopenRequired` after a failed task-file write; else the root, its task folder
  // and the store lock file must still be the private ones opened.
  Result<void> check_healthy() const;

  // Applies one task command (its exact bytes) and gives its receipt: the stored
  // receipt when the same bytes were accepted before.
  Result<Receipt> apply(std::string_view bytes);
  // The same, for a caller that already holds the command's task lock.
  Result<Receipt> apply_under_task_lock(std::string_view bytes, const Command& command);

  // Takes the task's lock with the store's wait; closing the handle releases it.
  Result<platform::Fd> lock_task(std::string_view task_id) const;

  // root/"task"/(task id + ".json").
  static std::filesystem::path task_path(const std::filesystem::path& root, std::string_view task_id);

  // Replaces a task file whole (the caller holds its task lock).
  Result<void> write_task(const TaskFile& file);

  // The proven task; `NotFound` for an id that is not an identifier or has no file.
  Result<Task> show(std::string_view task_id) const;
  // Every task, in task-id order; entries that are not task files are passed over.
  Result<std::vector<Task>> list() const;

  // Records an owner event of the owner's task with `epoch` (the owner passes 1)
  // and gives the task after it. An admission first settles the runs of other
  // tasks in a nested workspace whose owners died. A refused event changes nothing.
  Result<Task> record(const owner::Owner& owner, owner::Event event, std::uint64_t epoch);
  // Closes the active run of a task whose owner process and process group are both
  // gone: a "result" event with the ending "owner_process_ended" for a run that
  // never reported its end, "check_owner_lost" for checks that never reported
  // theirs. None when there was nothing to settle (no active run, owner alive).
  Result<std::optional<Task>> settle(std::string_view task_id);
  // `settle` for every other task whose active run's workspace is nested with
  // `workspace`; the tasks that were settled. Never fails.
  std::vector<Task> settle_all(const PathText& workspace, std::string_view task_id);

 private:
  Store(std::filesystem::path root, Wait wait, platform::Fd store_lock, Seams seams)
      : root_(std::move(root)), wait_(wait), store_lock_(std::move(store_lock)), seams_(std::move(seams)) {}

  Result<void> reserve(const Command& command, std::string_view digest);
  Result<void> reserve_locked(const Command& command, std::string_view digest);
  Result<platform::Fd> take_proven_lock(const std::filesystem::path& path) const;
  Result<Task> record_locked(const owner::Owner& owner, owner::Event event, std::uint64_t epoch);

  std::filesystem::path root_;
  Wait wait_{};
  platform::Fd store_lock_;
  Seams seams_;
  bool healthy_ = true;
};

// Proves an initialized store under the store lock: its parts, a legacy document
// left by an interrupted migration (kept), a pending write (discarded).
Result<void> open_initialized(const std::filesystem::path& root,
                              platform::files::Writer& writer = platform::files::system_writer());

// A run is active when its end, or its checks' end, has not been reported: the
// task has a current run, and with a result its checks are running, without one
// its status is running, cancel_requested or unknown.
bool active_run(const Task& task);

// A reader that is patient with a busy store: for callers that poll a task while
// another process works on the store.
class Reading {
 public:
  explicit Reading(Wait wait = interactive_wait, platform::clock::Duration patience = std::chrono::seconds(120),
                   Seams seams = {})
      : wait_(wait), patience_(patience), seams_(std::move(seams)) {}

  // Opens the store, shows the task and drops the handle. The task, an error, or
  // none (not yet): a busy store gives none until `patience` has passed since the
  // first busy answer, then `Busy` at once until a task or another error resets it.
  Result<std::optional<Task>> show(const std::filesystem::path& directory, std::string_view task_id);

 private:
  std::optional<platform::clock::Time> first_busy_;
  Wait wait_;
  platform::clock::Duration patience_;
  Seams seams_;
};

// The steps that tell a run's trace which corrections it starts with: one system
// step "Steer consumed: this turn starts with the corrected instructions." noting
// "steer_consumed" {revision, reason, adapter, acknowledgment} for each correction
// above the task revision the run's checks were frozen at (the last earlier run's
// without a current run, 0 for a task that never ran), in list order.
std::vector<atif::document::Step> consumed_steers(const Task& task, const quorb_delegate::steering::Steering& steering);

}  // namespace quorb::task
