#pragma once
// The execution owner's side of the task store: `Owner`, the held owner lock of one
// task, through which the one process that runs the task's current run records
// the run's events; and the small operations the owner shares: process liveness
// (`group_alive`), patience with a full disk (`wait_out_full_disk`), observing
// the source checkout (`git`) and the shell form of a command (`shell_arguments`).
// `effect_id_for` is in quorb/task/owner/event.h.
//
//   auto owner = Owner::acquire_waiting(store, task_id);   // up to the store's wait
//   auto task = owner->record(Event{Event::Admitted{admission}});
//
// The owner lock is an exclusive `flock` lock on "owner-<task id>.lock" in the
// store directory: a private file, created only while the task has no run and
// never removed; once the task has a run, a missing lock file is damage. The lock
// belongs to the open file, not to the process, so a second acquisition in the
// same process is refused like any other while the first `Owner` lives. Dropping
// the `Owner` releases it. Other processes only probe it with a zero wait: the
// store settles a run only when it gets the lock and `group_alive` says the run's
// process group is gone.
//
// `Owner::record` opens the store afresh for every try (waiting up to 120 s for the
// store lock), records with epoch 1, and waits out a full disk (ENOSPC, EDQUOT) for
// up to 600 s in 2 s pauses on the store's clock; every other failure returns at
// once. An `Owner` belongs to one thread at a time; the free functions may be
// called from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/signals.h"
#include "quorb/task/error.h"
#include "quorb/task/files.h"
#include "quorb/task/owner/event.h"
#include "quorb/task/record.h"

namespace quorb::task {
class Store;
}  // namespace quorb::task

namespace quorb::task::owner {

// The evidence writes' patience with a full disk, and the pause between tries.
inline constexpr platform::clock::Duration full_disk_limit = std::chrono::seconds(600);
inline constexpr platform::clock::Duration full_disk_pause = std::chrono::seconds(2);

class Owner {
 public:
  // Takes the task's owner lock, trying every 2 ms until `wait` has passed (`Busy`);
  // a wait of zero tries once. The task must exist (`show` first). The lock file is
  // created (mode 0600, durable) only while the task has no run; `Corrupt` "the
  // execution owner lock is missing" when it has one and the file is gone.
  static task::Result<Owner> acquire_within(const Store& store, std::string_view task_id, Wait wait);
  // With a wait of zero.
  static task::Result<Owner> acquire(const Store& store, std::string_view task_id);
  // With the wait the store was opened with.
  static task::Result<Owner> acquire_waiting(const Store& store, std::string_view task_id);

  Owner(Owner&&) noexcept = default;
  Owner& operator=(Owner&&) noexcept = default;

  // The owner belongs to `store_directory` (compared by path components) and the
  // lock file's path still names the very file it holds; else `UnsafePath`.
  task::Result<void> verify(const std::filesystem::path& store_directory) const;

  // Records `event` for the owner's task with epoch 1 and gives the task after it.
  task::Result<Task> record(Event event) const;

  const std::filesystem::path& store_directory() const { return store_directory_; }
  const std::string& task_id() const { return task_id_; }

 private:
  Owner(std::filesystem::path store_directory, std::string task_id, platform::Fd lock, Seams seams)
      : store_directory_(std::move(store_directory)),
        task_id_(std::move(task_id)),
        lock_(std::move(lock)),
        seams_(std::move(seams)) {}

  std::filesystem::path store_directory_;
  std::string task_id_;
  platform::Fd lock_;
  Seams seams_;
};

// "owner-<task id>.lock" in the store directory.
std::filesystem::path owner_lock_path(const std::filesystem::path& store_directory, std::string_view task_id);

// False only when signal 0 finds neither the process `pid` nor the process group
// `pid` (both ESRCH). An id of 0 or below, a permission failure or any other doubt
// counts as alive, so a run is never settled while it might still be running.
bool group_alive(std::int32_t pid);

// An `Io` error of the storage-full (ENOSPC) or quota-exceeded (EDQUOT) kind.
bool full_disk(const Error& error);

// Runs `operation` until it gives anything but a full disk, or until `limit` has
// passed (tested after each failed try), sleeping `pause` on `clock` between tries;
// gives its last result. A limit of 0 runs it exactly once. Once `stop` is
// requested (by default: the command was interrupted, `platform::signals`) a full
// disk is no longer waited out: the operation is tried once more at most, so that
// Ctrl-C or SIGTERM never waits minutes for room on the disk.
template <class T>
task::Result<T> wait_out_full_disk(platform::clock::Duration limit, platform::clock::Duration pause,
                                   const std::function<task::Result<T>()>& operation,
                                   const platform::clock::Clock& clock = platform::clock::real(),
                                   std::stop_token stop = platform::signals::interrupt_token()) {
  const platform::clock::Time deadline = clock.now() + limit;
  for (;;) {
    task::Result<T> result = operation();
    if (result || !full_disk(result.error()) || clock.now() >= deadline || stop.stop_requested()) return result;
    clock.sleep_for(pause, stop);
  }
}

// Runs Git in `checkout` with `arguments` (/usr/bin/git, else the NixOS system
// profile's), with an environment of only PATH, GIT_CONFIG_NOSYSTEM=1 and
// GIT_CONFIG_GLOBAL=/dev/null, supervised with a 10 s time-out and 65,536 bytes of
// output per stream. Its standard output with surrounding white space trimmed, or
// `Io` "source identity observation failed" unless it exited 0 with neither
// stream cut. Blocks until Git has ended.
task::Result<std::string> git(const std::filesystem::path& checkout, std::span<const std::string> arguments);

// How a command text runs through the system shell: the arguments "-c" and the
// text, byte for byte, and no extra environment variables.
struct ShellArguments {
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
};
ShellArguments shell_arguments(std::string_view command);

}  // namespace quorb::task::owner
