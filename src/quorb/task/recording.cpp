// Run recording and settlement: how the store takes an owner event into its task's
// file, and how a run whose owner died is closed in its place.
#include <string>
#include <utility>

#include "nostr/contracts/json.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "quorb/task/owner/owner.h"
#include "quorb/task/store.h"

namespace quorb::task {

namespace fs = std::filesystem;

namespace {

// Store::record uses this to decide on the workspaces lock and record_locked to decide on loading
// the other tasks. Both must ask the same question, so that the list is read with that lock held.
bool looks_at_other_tasks(const owner::Event& event) {
  return event.kind() == owner::Event::Kind::Admitted || event.kind() == owner::Event::Kind::CheckIntent;
}

// The "sha256:" digest of a run's trace file; of empty content when it cannot be
// read (missing, a link, a pipe, a read failure).
std::string trace_digest_of(const fs::path& trace) {
  // Hashing piece by piece avoids holding a long trace in memory.
  platform::Sha256 hash;
  auto read = platform::files::read_pieces(trace, [&](std::string_view piece) { hash.update(piece); });
  // A read that fails halfway also lands here, so the digest of a partial trace is never given.
  if (!read) return nostr::contracts::json::digest_bytes(std::string_view());
  return platform::digest::Sha256(hash.finish()).prefixed();
}

// The result event of a run whose engine never reported its end.
owner::Event owner_ended_result(const Task& task, const fs::path& root) {
  owner::ResultRecord result;
  result.ending = "owner_process_ended";
  // A cancellation reason counts as a stop request even if the status has moved on.
  result.stop_requested = task.status == Status::cancel_requested || task.cancellation_reason.has_value();
  result.group_clear = true;
  result.elapsed_ms = 0;
  result.trace_digest = trace_digest_of(root / task.run->admission.trace_file);
  result.output_incomplete = true;
  result.cost_status = "unknown";
  return owner::Event{owner::Event::Result{std::move(result)}};
}

}  // namespace

// A run with a result is active only while its checks run; one without a result is active by the
// task's status. A queued task whose run has no result is therefore not active.
bool active_run(const Task& task) {
  if (!task.run) return false;
  if (task.run->result) return task.checks == Checks::running;
  return task.status == Status::running || task.status == Status::cancel_requested || task.status == Status::unknown;
}

Result<Task> Store::record(const owner::Owner& owner, owner::Event event, std::uint64_t epoch) {
  if (auto healthy = check_healthy(); !healthy) return std::unexpected(std::move(healthy.error()));
  if (auto verified = owner.verify(root_); !verified) return std::unexpected(std::move(verified.error()));
  // Dead runs in overlapping workspaces are closed before the admission is judged. This must
  // happen before the task lock is taken, because settling calls record again for other tasks,
  // which takes their locks. Those calls never carry an admission, so the nesting stops there.
  if (const auto* admitted = std::get_if<owner::Event::Admitted>(&event.value)) {
    (void)settle_all(admitted->admission.workspace, owner.task_id());
  }
  auto task_lock = lock_task(owner.task_id());
  if (!task_lock) return std::unexpected(std::move(task_lock.error()));
  // Declared outside the branch so that the lock is held until record_locked has returned. The
  // task lock is taken first, then this one.
  platform::Fd workspaces_lock;
  if (looks_at_other_tasks(event)) {
    auto taken = take_proven_lock(root_ / "workspaces.lock");
    if (!taken) return std::unexpected(std::move(taken.error()));
    workspaces_lock = std::move(*taken);
  }
  return record_locked(owner, std::move(event), epoch);
}

// The caller must hold the task's lock, and the workspaces lock too for events that look at other
// tasks. The file is read anew here, so the event applies to the current state.
Result<Task> Store::record_locked(const owner::Owner& owner, owner::Event event, std::uint64_t epoch) {
  const std::string& task_id = owner.task_id();
  auto file = read_task_file(task_path(root_, task_id), task_id, seams_.time());
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::unexpected(Error::not_found());
  TaskFile& current = **file;
  if (current.host_events.size() >= max_owner_records) return std::unexpected(Error::limit_exceeded());
  TaskMap tasks;
  if (looks_at_other_tasks(event)) {
    auto others = list();
    if (!others) return std::unexpected(std::move(others.error()));
    for (Task& other : *others) {
      if (other.task_id != task_id) tasks.emplace(other.task_id, std::move(other));
    }
  }
  // The task itself comes from the file just read, not from the list.
  tasks.insert_or_assign(task_id, current.task);
  owner::Record entry{current.next_sequence(), task_id, epoch, std::move(event)};
  // The transition works on the map. When it refuses the event, neither the file nor the history
  // in current has been touched.
  if (auto applied = owner::transition(entry, tasks); !applied) return std::unexpected(std::move(applied.error()));
  auto task = tasks.find(task_id);
  if (task == tasks.end()) return std::unexpected(Error::corrupt("a transition lost its task"));
  current.task = std::move(task->second);
  current.host_events.push_back(std::move(entry));
  // After a failed write it is unsure what the file holds, so the store is marked unhealthy before
  // the error is returned.
  if (auto written = write_task(current); !written) {
    healthy_ = false;
    return std::unexpected(std::move(written.error()));
  }
  return current.task;
}

// None means that nothing was settled: no run is active, another owner holds the task, or the
// run's processes are still alive.
Result<std::optional<Task>> Store::settle(std::string_view task_id) {
  auto before = show(task_id);
  if (!before) return std::unexpected(std::move(before.error()));
  if (!active_run(*before)) return std::optional<Task>();
  // With no waiting, Busy shows at once that someone else owns the task, and its run is left to
  // them.
  auto owner = owner::Owner::acquire_within(*this, task_id, Wait::zero());
  if (!owner) {
    if (owner.error().kind() == Error::Kind::Busy) return std::optional<Task>();
    return std::unexpected(std::move(owner.error()));
  }
  // The task may have changed between the first look and getting the ownership, so it is read and
  // tested again.
  auto task = show(task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!active_run(*task)) return std::optional<Task>();
  const owner::Run& run = *task->run;
  // The process group can outlive its owner; the run stays open while it does.
  if (run.process_id && owner::group_alive(static_cast<std::int32_t>(*run.process_id))) return std::optional<Task>();
  // A run that already has its result lost only its checks, and that is recorded under the next
  // epoch; otherwise the missing result is recorded under the run's own. For a run of epoch 3
  // these are 4 and 3.
  Result<Task> settled = run.result ? record(*owner, owner::Event{owner::Event::CheckOwnerLost{}}, run.epoch + 1)
                                    : record(*owner, owner_ended_result(*task, root_), run.epoch);
  if (!settled) return std::unexpected(std::move(settled.error()));
  return std::optional<Task>(std::move(*settled));
}

// Best effort: an unreadable list gives an empty answer, and a task that fails to settle is passed
// over.
std::vector<Task> Store::settle_all(const PathText& workspace, std::string_view task_id) {
  auto tasks = list();
  std::vector<Task> settled;
  if (!tasks) return settled;
  for (const Task& task : *tasks) {
    // active_run also ensures that the run exists before the next line reads its admission.
    if (task.task_id == task_id || !active_run(task)) continue;
    if (!owner::workspaces_overlap(task.run->admission.workspace, workspace)) continue;
    auto done = settle(task.task_id);
    if (done && *done) settled.push_back(std::move(**done));
  }
  return settled;
}

}  // namespace quorb::task
