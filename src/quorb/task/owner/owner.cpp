/*
 * Takes the lock file that makes one process the owner of a task, records events under that lock,
 * and offers helpers that probe process groups, recognise a full disk and run Git. Both public
 * ways to acquire go through `acquire_within` and differ only in how long they wait. The resulting
 * `Owner` keeps the open descriptor, which `verify` later holds against the path, and `record`
 * passes the owner itself to a freshly opened store.
 */
#include "quorb/task/owner/owner.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/process.h"
#include "platform/text.h"
#include "quorb/task/path_text.h"
#include "quorb/task/store.h"
#include "supervise/job.h"

namespace quorb::task::owner {

namespace fs = std::filesystem;

namespace {

// The failure of a Git observation: an error of its own kind, shown as its sentence.
class ObservationCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorb.observation"; }
  std::string message(int) const override { return "source identity observation failed"; }
};

const std::error_category& observation_category() {
  // Error categories are compared by address, so there must be exactly one object.
  static const ObservationCategory category;
  return category;
}

// The value is 1 because an error code of 0 would count as no error; the message ignores the
// number.
Error observation_failed() { return Error::io(std::error_code(1, observation_category())); }

bool same_directory(const fs::path& a, const fs::path& b) {
  auto left = PathText::from(a);
  auto right = PathText::from(b);
  // A path that `PathText` cannot take equals nothing, not even itself.
  return left && right && *left == *right;
}

fs::path git_program() {
  for (const char* candidate : {"/usr/bin/git", "/run/current-system/sw/bin/git"}) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  // With no candidate found, a path is still returned, so the failure shows up when `git` runs the
  // command.
  return "/usr/bin/git";
}

}  // namespace

fs::path owner_lock_path(const fs::path& store_directory, std::string_view task_id) {
  return store_directory / ("owner-" + std::string(task_id) + ".lock");
}

task::Result<Owner> Owner::acquire_within(const Store& store, std::string_view task_id, Wait wait) {
  auto task = store.show(task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  const fs::path path = owner_lock_path(store.root(), task_id);
  struct stat st {};
  bool create = false;
  // `lstat` does not follow a symbolic link, so a link in place of the lock is refused as not
  // being a regular file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(io_from_errno());
    // Once a run exists the lock file must exist. Creating a new one would give a different file
    // to lock, and a process still holding the old one would not be kept out.
    if (task->run) return std::unexpected(Error::corrupt("the execution owner lock is missing"));
    create = true;
  } else if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error::unsafe_path());
  }
  auto fd = private_open(path, create, true);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto taken = take_lock(fd->get(), wait, store.seams().time()); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  if (auto synced = store.seams().disk().sync(fd->get()); !synced) return std::unexpected(Error::io(synced.error()));
  // The directory is synced as well, so that the name of a new lock file survives a crash.
  // Otherwise a run recorded later could outlast its lock and the task would be reported as
  // corrupt.
  if (auto synced = sync_directory(store.root(), store.seams().disk()); !synced) {
    return std::unexpected(std::move(synced.error()));
  }
  return Owner(store.root(), std::string(task_id), std::move(*fd), store.seams());
}

task::Result<Owner> Owner::acquire(const Store& store, std::string_view task_id) {
  return acquire_within(store, task_id, Wait::zero());
}

task::Result<Owner> Owner::acquire_waiting(const Store& store, std::string_view task_id) {
  return acquire_within(store, task_id, store.wait());
}

task::Result<void> Owner::verify(const fs::path& store_directory) const {
  if (!same_directory(store_directory, store_directory_)) return std::unexpected(Error::unsafe_path());
  // Holding a lock on an open file does not show that the path still names that file, so path and
  // descriptor are checked together.
  return verify_same_file(owner_lock_path(store_directory, task_id_), lock_.get());
}

task::Result<Task> Owner::record(Event event) const {
  const std::function<task::Result<Task>()> once = [&]() -> task::Result<Task> {
    // Each attempt opens the store anew. `event` is passed on without being moved, since a further
    // attempt after a full disk needs it intact.
    auto store = Store::open_for_owner(store_directory_, seams_);
    if (!store) return std::unexpected(std::move(store.error()));
    return store->record(*this, event, 1);
  };
  return wait_out_full_disk<Task>(full_disk_limit, full_disk_pause, once, seams_.time());
}

bool group_alive(std::int32_t pid) {
  // Doubt counts as alive: true is returned unless both probes say that no such process exists. A
  // pid of 0 or below is not probed, because signals give such numbers a meaning other than one
  // process.
  if (pid <= 0) return true;
  const std::error_code process = platform::process::signal_probe(pid);
  if (!process || process != std::errc::no_such_process) return true;
  // A negative number addresses the process group. For 500, the leader may be gone while its
  // children live on, which only the probe of -500 shows.
  const std::error_code group = platform::process::signal_probe(-pid);
  return !group || group != std::errc::no_such_process;
}

bool full_disk(const Error& error) {
  if (error.kind() != Error::Kind::Io) return false;
  const std::error_code code = error.io_error();
  // `std::errc` has no name for an exceeded disk quota, so that code is compared by its raw system
  // value.
  return code == std::errc::no_space_on_device || (code.category() == std::system_category() && code.value() == EDQUOT);
}

task::Result<std::string> git(const fs::path& checkout, std::span<const std::string> arguments) {
  platform::process::Command command(git_program().string());
  command.args(arguments);
  // The child sees only these three variables. System and user Git settings are kept out, so the
  // answer does not vary with them.
  command.env_clear()
      .env("PATH", "/usr/bin:/bin:/run/current-system/sw/bin")
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_CONFIG_GLOBAL", "/dev/null");
  supervise::job::Job job = supervise::job::Job(std::move(command)).in_directory(checkout);
  job.limits = supervise::Limits::within(std::chrono::seconds(10));
  job.limits.output = 65'536;
  const supervise::Ended ended = job.run();
  // Cut output counts as a failure, since a shortened answer could pass for a complete one.
  if (!ended.ending.success() || ended.out.truncated || ended.err.truncated) {
    return std::unexpected(observation_failed());
  }
  // Drops the final newline, but leading white space as well.
  return std::string(platform::text::trim_white_space(ended.out.text));
}

// The command stays one word after `-c`, so "make test" is split by the shell and not here.
ShellArguments shell_arguments(std::string_view command) { return ShellArguments{{"-c", std::string(command)}, {}}; }

}  // namespace quorb::task::owner
