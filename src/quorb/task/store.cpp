/*
 * Opens, reads and changes a directory of task files that several processes share. Opening decides
 * under the lock on "tasks.lock" whether to prove, migrate or initialize the directory, and the
 * resulting Store keeps that lock file open but unlocked. A command passes through apply: its
 * identity is checked, the task's lock is taken, the transition is computed in memory, the
 * identity is reserved in the log, and last the task file is replaced. That order lets a resend of
 * the same bytes finish a command that a crash cut short. Readers take no task lock and rely on
 * replacement by rename.
 */
#include "quorb/task/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "nostr/contracts/json.h"
#include "platform/locked_file.h"
#include "platform/text.h"
#include "quorb/task/fields.h"
#include "quorb/task/migrate.h"

namespace quorb::task {

namespace fs = std::filesystem;

namespace {

// Compared with elapsed time cut down to whole seconds, so a limit of 4 lasts until a full 5
// seconds have passed.
constexpr auto marker_patience_whole_seconds = 4;
constexpr auto marker_poll = std::chrono::milliseconds(10);

enum class Entry { regular, other, absent };

// What lies at `path`, read without following a link; `Io` for a failure other
// than not found.
Result<Entry> entry_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Entry::absent;
    return std::unexpected(io_from_errno());
  }
  // A symbolic link counts as `other` even when it points to a regular file, because lstat
  // describes the link itself.
  return S_ISREG(st.st_mode) ? Entry::regular : Entry::other;
}

// A regular file is there, nothing is, or `UnsafePath` for any other entry.
Result<bool> file_present(const fs::path& path) {
  auto entry = entry_at(path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (*entry == Entry::other) return std::unexpected(Error::unsafe_path());
  return *entry == Entry::regular;
}

// Without "tasks.lock", the lock file may be made only when nothing of a store is
// there yet: true when parts of a store are there.
Result<bool> store_parts_present(const fs::path& root) {
  for (const char* name : {"store.json", "tasks.json", ".tasks.pending"}) {
    auto present = file_present(root / name);
    if (!present) return present;
    if (*present) return true;
  }
  // Any kind of entry named "task" counts as a part, whereas the three files above must be regular
  // or the answer is `UnsafePath`.
  auto task = entry_at(root / "task");
  if (!task) return std::unexpected(std::move(task.error()));
  return *task != Entry::absent;
}

// The lock file: an existing regular one, or none yet on a new store; `Corrupt`
// when parts of a store stand without one.
Result<void> lock_file_may_be_made(const fs::path& root) {
  auto lock = entry_at(root / "tasks.lock");
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (*lock == Entry::regular) return {};
  if (*lock == Entry::other) return std::unexpected(Error::unsafe_path());
  auto parts = store_parts_present(root);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (!*parts) return {};
  // Looks a second time, because another opener may have made the lock file and begun its store
  // after the first look. Without this, a healthy store in the making would be reported as
  // `Corrupt`.
  auto made = regular_or_absent(root / "tasks.lock");
  if (!made) return std::unexpected(std::move(made.error()));
  if (*made) return {};
  return std::unexpected(Error::corrupt("an existing or incomplete task store has no stable lock file"));
}

// `created` tells the steps under the lock whether this opener made the lock file. If it did, a
// marker or a legacy document beside it is a contradiction, and there is no earlier creator to
// wait for.
struct OpenedLock {
  platform::Fd fd;
  bool created = false;
};

// Tries to create the file first and opens the existing one only when creation fails with
// `file_exists`. Asking beforehand whether the file is there would leave a gap in which two
// openers could both believe they made it.
Result<OpenedLock> open_store_lock(const fs::path& root) {
  const fs::path path = root / "tasks.lock";
  auto created = private_open(path, true, true);
  if (created) return OpenedLock{std::move(*created), true};
  if (created.error().kind() != Error::Kind::Io || created.error().io_error() != std::errc::file_exists) {
    return std::unexpected(std::move(created.error()));
  }
  auto existing = private_open(path, false, true);
  if (!existing) return std::unexpected(std::move(existing.error()));
  return OpenedLock{std::move(*existing), false};
}

// The lock belongs to the opened file, not to its name. If the path was replaced between opening
// and locking, two processes could each hold a lock on a different file, so the identity is
// checked once the lock is held. On a mismatch the lock is given back explicitly, since the
// caller's descriptor may live on.
Result<void> lock_and_prove(int fd, const fs::path& path, Wait wait, const platform::clock::Clock& clock) {
  if (auto taken = take_lock(fd, wait, clock); !taken) return taken;
  if (auto same = verify_same_file(path, fd); !same) {
    (void)platform::locked_file::unlock(fd);
    return same;
  }
  return {};
}

// Unlocks without closing, so the same descriptor can be locked again for the next round of
// opening or for a later reservation.
Result<void> release_lock(int fd) {
  if (auto released = platform::locked_file::unlock(fd); !released) return std::unexpected(Error::io(released.error()));
  return {};
}

// `opened` is an existing store that was proven, `built` one just initialized or migrated, which
// still has to be flushed with its parent directories, and `retry` asks the caller to drop the
// lock, sleep and look again.
enum class Opening { opened, built, retry };

// How far a first opening got before it stopped, seen under the store lock when
// there is neither a marker nor a legacy document.
enum class Begun {
  nothing,     // "tasks.lock" alone
  empty,       // some of the task folder, the identity log and their temporary files, all empty
  holds_data,  // a pending write, a task folder with entries or a non-empty identity log
};

// Hands the name of each entry of the folder at `path` to `name`, "." and ".."
// included, until the names run out or `name` answers false.
Result<void> each_entry_name(const fs::path& path, const std::function<bool(std::string_view)>& name) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(io_from_errno());
  for (;;) {
    // readdir answers null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Saved before closedir, which may overwrite errno.
      const int failure = errno;
      ::closedir(dir);
      if (failure != 0) return std::unexpected(Error::io(std::error_code(failure, std::system_category())));
      return {};
    }
    if (!name(entry->d_name)) {
      ::closedir(dir);
      return {};
    }
  }
}

// Whether the folder at `path` has any entry.
Result<bool> folder_has_entries(const fs::path& path) {
  bool found = false;
  auto listed = each_entry_name(path, [&found](std::string_view name) {
    // Answers false at the first real entry, which ends the walk: for ".", "..", "a.json" the
    // callback gives true, true, false and `found` is left true.
    found = name != "." && name != "..";
    return !found;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return found;
}

// Looks for data first and returns as soon as some is found, so the later steps can only raise
// `nothing` to `empty` and never hide a `holds_data`. An empty task folder with a log of 0 bytes
// gives `empty`; the same folder with a log of 1 byte gives `holds_data`.
Result<Begun> first_opening_begun(const fs::path& root) {
  auto pending = entry_at(root / ".tasks.pending");
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending != Entry::absent) return Begun::holds_data;
  Begun begun = Begun::nothing;
  struct stat st {};
  const fs::path task = root / "task";
  if (::lstat(task.c_str(), &st) == 0) {
    // Something other than a folder is treated like data, so that initialization is not run over
    // it.
    if (!S_ISDIR(st.st_mode)) return Begun::holds_data;
    auto entries = folder_has_entries(task);
    if (!entries) return std::unexpected(std::move(entries.error()));
    if (*entries) return Begun::holds_data;
    begun = Begun::empty;
  } else if (errno != ENOENT) {
    return std::unexpected(io_from_errno());
  }
  const fs::path log = root / "identities.log";
  if (::lstat(log.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_size != 0) return Begun::holds_data;
    begun = Begun::empty;
  } else if (errno != ENOENT) {
    return std::unexpected(io_from_errno());
  }
  // Either leftover shows that an opening had already begun, which lets the caller initialize
  // without the marker patience.
  for (const char* temporary : {".identities.log.tmp", ".store.json.tmp"}) {
    auto entry = entry_at(root / temporary);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry != Entry::absent) begun = Begun::empty;
  }
  return begun;
}

// Steps taken under the store lock: what the directory holds decides between
// proving, migrating, initializing, and waiting for another opener's marker.
Result<Opening> open_under_lock(const fs::path& root, bool lock_created, platform::clock::Time marker_start,
                                const Seams& seams) {
  // The marker is looked for before the legacy document because both can be present after an
  // interrupted migration. The marker then wins, and open_initialized deals with the document
  // instead of migrating it twice.
  auto marker = file_present(root / "store.json");
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (*marker) {
    // lock_file_may_be_made refuses this state before the lock file is created, but the directory
    // can change in between, so it is tested again under the lock.
    if (lock_created) return std::unexpected(Error::corrupt("an existing task store has no stable lock file"));
    if (auto proven = open_initialized(root, seams.disk()); !proven) return std::unexpected(std::move(proven.error()));
    return Opening::opened;
  }
  auto legacy = file_present(root / "tasks.json");
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  if (*legacy) {
    if (lock_created) return std::unexpected(Error::corrupt("an existing task document has no stable lock file"));
    if (auto migrated = migrate(root, seams.disk(), seams.time()); !migrated) {
      return std::unexpected(std::move(migrated.error()));
    }
    return Opening::built;
  }
  const auto no_marker = [] {
    return std::unexpected(Error::corrupt("the task store marker is missing from an initialized or incomplete store"));
  };
  if (lock_created) {
    // This opener made the lock file, so it does not wait for a marker. A pending write or a task
    // folder must then come from a store whose lock file was lost, and initializing over it could
    // destroy commands.
    auto pending = entry_at(root / ".tasks.pending");
    if (!pending) return std::unexpected(std::move(pending.error()));
    auto task = entry_at(root / "task");
    if (!task) return std::unexpected(std::move(task.error()));
    if (*pending != Entry::absent || *task != Entry::absent) return no_marker();
    if (auto made = initialize(root, seams.disk()); !made) return std::unexpected(std::move(made.error()));
    return Opening::built;
  }
  // The lock file was there. A first opening initializes only while it holds the
  // store lock, which is now this opener's: parts without a marker are what an
  // opening that died or met a full disk left, and no live process is finishing
  // them, so the initialization is done again. Parts that hold commands are a store
  // that lost its marker, never touched. A lock file alone may be a creator that
  // has not taken its lock yet: it gets the marker patience first.
  auto begun = first_opening_begun(root);
  if (!begun) return std::unexpected(std::move(begun.error()));
  if (*begun == Begun::holds_data) return no_marker();
  if (*begun == Begun::nothing) {
    // The cast drops fractions: 4.99 s becomes 4 and gives another retry, 5.00 s becomes 5 and
    // falls through to initialize.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(seams.time().now() - marker_start);
    if (waited.count() <= marker_patience_whole_seconds) return Opening::retry;
  }
  if (auto made = initialize(root, seams.disk()); !made) return std::unexpected(std::move(made.error()));
  return Opening::built;
}

// Accepts a name made of an identifier and ".json", and writes `id` only on success. ".json" alone
// is refused because its 5 bytes leave no stem, and "x.lock" or the temporary ".x.json.tmp"
// because they lack the suffix.
bool task_file_name(std::string_view name, std::string& id) {
  constexpr std::string_view suffix = ".json";
  if (!platform::text::is_utf8(name) || name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - suffix.size());
  if (!identifier(stem, false)) return false;
  id.assign(stem);
  return true;
}

// The task ids named by the entries of the task folder, sorted by their bytes.
Result<std::vector<std::string>> task_ids_in(const fs::path& task_dir) {
  std::vector<std::string> ids;
  auto listed = each_entry_name(task_dir, [&ids](std::string_view name) {
    std::string id;
    if (task_file_name(name, id)) ids.push_back(std::move(id));
    return true;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  // readdir promises no order, so without sorting the same folder could be listed differently from
  // call to call.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// --- opening ---

Result<Store> Store::open_waiting(const fs::path& directory, Wait wait, Seams seams) {
  if (auto prepared = prepare_directory(directory, seams.disk()); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  std::error_code error;
  // Has to follow prepare_directory, since canonical fails on a path that does not exist. The
  // absolute result keeps the handle valid when the process changes its working directory.
  fs::path root = fs::canonical(directory, error);
  if (error) return std::unexpected(Error::io(error));
  // Must run before open_store_lock: once the lock file has been created, its absence can no
  // longer reveal a damaged store.
  if (auto may = lock_file_may_be_made(root); !may) return std::unexpected(std::move(may.error()));
  auto lock = open_store_lock(root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const platform::clock::Clock& clock = seams.time();
  // Taken once before the loop, so the marker patience covers all rounds together rather than
  // starting again with each retry.
  const platform::clock::Time marker_start = clock.now();
  Result<Opening> opening = Opening::retry;
  for (;;) {
    if (auto locked = lock_and_prove(lock->fd.get(), root / "tasks.lock", wait, clock); !locked) {
      return std::unexpected(std::move(locked.error()));
    }
    opening = open_under_lock(root, lock->created, marker_start, seams);
    if (opening && *opening == Opening::retry) {
      // The lock is let go before sleeping, because the opener being waited for needs it to write
      // its marker.
      if (auto released = release_lock(lock->fd.get()); !released) return std::unexpected(std::move(released.error()));
      clock.sleep_for(marker_poll);
      continue;
    }
    break;
  }
  // Released before the outcome is examined, so a failed opening gives up the lock as well.
  if (auto released = release_lock(lock->fd.get()); !released) return std::unexpected(std::move(released.error()));
  if (!opening) return std::unexpected(std::move(opening.error()));
  if (*opening == Opening::built) {
    // A store just built is reported as open only after its lock file and the directories leading
    // to it are flushed; otherwise a crash could lose the entries of a store that already accepted
    // commands.
    if (auto synced = seams.disk().sync(lock->fd.get()); !synced) return std::unexpected(Error::io(synced.error()));
    if (auto synced = sync_directory_ancestry(root, seams.disk()); !synced) {
      return std::unexpected(std::move(synced.error()));
    }
  }
  return Store(std::move(root), wait, std::move(lock->fd), std::move(seams));
}

Result<Store> Store::open(const fs::path& directory, Seams seams) {
  return open_waiting(directory, interactive_wait, std::move(seams));
}

Result<Store> Store::open_for_owner(const fs::path& directory, Seams seams) {
  return open_waiting(directory, owner_wait, std::move(seams));
}

// The caller must hold the store lock. Validation comes first so that a store failing it is
// returned before the legacy document or the pending write is dealt with.
Result<void> open_initialized(const fs::path& root, platform::files::Writer& writer) {
  if (auto valid = validate_initialized(root); !valid) return valid;
  auto legacy = file_present(root / "tasks.json");
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  if (*legacy) {
    if (auto kept = keep_legacy(root, writer); !kept) return kept;
  }
  return discard_pending(root, writer);
}

// --- health and locks ---

Result<void> Store::check_healthy() const {
  // The flag starts true with a new handle and goes false when apply cannot write its task file,
  // so opening the store again is the way to get a usable handle.
  if (!healthy_) return std::unexpected(Error::reopen_required());
  for (const fs::path& dir : {root_, root_ / "task"}) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(io_from_errno());
    // The mask 077 covers the permissions of group and others: mode 0700 passes, while 0750 leaves
    // 050 and is refused. A link to a folder is refused too, as lstat does not follow it.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) return std::unexpected(Error::unsafe_path());
  }
  return verify_same_file(root_ / "tasks.lock", store_lock_.get());
}

// On a failure after opening, the descriptor goes out of scope and its closing drops the lock, so
// no explicit unlock is needed here.
Result<platform::Fd> Store::take_proven_lock(const fs::path& path) const {
  auto fd = open_lock(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto taken = take_lock(fd->get(), wait_, seams_.time()); !taken) return std::unexpected(std::move(taken.error()));
  if (auto same = verify_same_file(path, fd->get()); !same) return std::unexpected(std::move(same.error()));
  return std::move(*fd);
}

Result<platform::Fd> Store::lock_task(std::string_view task_id) const {
  // Ids come from proven commands and tasks; one that could leave the folder never
  // names a lock file.
  if (!identifier(task_id, false)) return std::unexpected(Error::not_found());
  return take_proven_lock(root_ / "task" / (std::string(task_id) + ".lock"));
}

// Joins the id without checking it. Callers test it first: show with `identifier`, apply through
// lock_task, and list by taking ids from task_file_name.
fs::path Store::task_path(const fs::path& root, std::string_view task_id) {
  return root / "task" / (std::string(task_id) + ".json");
}

// --- applying commands ---

Result<Receipt> Store::apply(std::string_view bytes) {
  if (auto healthy = check_healthy(); !healthy) return std::unexpected(std::move(healthy.error()));
  auto command = parse_command(bytes);
  if (!command) return std::unexpected(std::move(command.error()));
  auto identities = read_identities(root_);
  if (!identities) return std::unexpected(std::move(identities.error()));
  const std::string digest = nostr::contracts::json::digest_bytes(bytes);
  // An early refusal made without the store lock, before any task lock is waited for. Another
  // process may append to the log right afterwards, so reserve_locked repeats the check under the
  // lock and has the final say.
  for (const Identity& identity : identities->identities) {
    if (identity.command_id == command->command_id &&
        (identity.task_id != command->task_id || !identity.admits(digest))) {
      return std::unexpected(Error::conflict());
    }
  }
  auto task_lock = lock_task(command->task_id);
  if (!task_lock) return std::unexpected(std::move(task_lock.error()));
  return apply_under_task_lock(bytes, *command);
}

// Everything up to the reservation works on memory, so a command refused by the transition leaves
// neither an identity in the log nor a change in the task file.
Result<Receipt> Store::apply_under_task_lock(std::string_view bytes, const Command& command) {
  const fs::path path = task_path(root_, command.task_id);
  auto file = read_task_file(path, command.task_id, seams_.time());
  if (!file) return std::unexpected(std::move(file.error()));
  if (*file) {
    for (const Accepted& entry : (*file)->commands) {
      if (entry.receipt.command_id != command.command_id) continue;
      // The full bytes are compared, not a digest, so the same identity with even a differently
      // spaced request is a conflict.
      if (entry.request != bytes) return std::unexpected(Error::conflict());
      // Accepted before: make sure what was accepted is durable, then answer again.
      auto fd = private_open(path, false, false);
      if (!fd) return std::unexpected(std::move(fd.error()));
      if (auto synced = seams_.disk().sync(fd->get()); !synced) return std::unexpected(Error::io(synced.error()));
      fd->reset();
      // An earlier attempt may have renamed the file into place and then failed to flush the
      // folder. The entry is visible in that case but not yet durable.
      if (auto synced = sync_directory(root_ / "task", seams_.disk()); !synced) {
        return std::unexpected(std::move(synced.error()));
      }
      return entry.receipt;
    }
  }
  TaskMap tasks;
  // A task without a file starts at sequence 1, and `tasks` stays empty so that the transition
  // sees that the task does not exist yet.
  std::uint64_t sequence = 1;
  if (*file) {
    sequence = (*file)->next_sequence();
    tasks.emplace(command.task_id, (*file)->task);
  }
  const std::string digest = nostr::contracts::json::digest_bytes(bytes);
  auto receipt = transition(command, digest, sequence, tasks);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // The identity goes to the log before the task file is written. A crash between the two leaves a
  // reserved identity without a command, which a resend of the same bytes completes; the reverse
  // order could leave an accepted command that the log does not know.
  if (auto reserved = reserve(command, digest); !reserved) return std::unexpected(std::move(reserved.error()));
  auto task = tasks.find(command.task_id);
  if (task == tasks.end()) return std::unexpected(Error::corrupt("a transition lost its task"));
  // Moving the old file over keeps its journal of commands; only the task is replaced and one
  // entry appended.
  TaskFile next = *file ? std::move(**file) : TaskFile{};
  next.task = std::move(task->second);
  next.commands.push_back(Accepted{std::string(bytes), *receipt});
  if (auto written = write_task(next); !written) {
    // After a failure it is unknown to the handle whether the new file is in place, as the rename
    // may have succeeded and the flush failed. Each error of write_task counts, a file over the
    // size limit included.
    healthy_ = false;
    return std::unexpected(std::move(written.error()));
  }
  return receipt;
}

Result<void> Store::reserve(const Command& command, std::string_view digest) {
  if (auto locked = lock_and_prove(store_lock_.get(), root_ / "tasks.lock", wait_, seams_.time()); !locked) {
    return locked;
  }
  Result<void> reserved = reserve_locked(command, digest);
  // Runs whether or not the reservation worked. If unlocking fails, that error is returned in
  // place of the reservation's own result.
  if (auto released = release_lock(store_lock_.get()); !released) return released;
  return reserved;
}

Result<void> Store::reserve_locked(const Command& command, std::string_view digest) {
  // Read again under the store lock, since other processes may have reserved identities after
  // apply looked. The views in `submitted` point into this value, so it must outlive them.
  auto identities = read_identities(root_);
  if (!identities) return std::unexpected(std::move(identities.error()));
  const bool submit = std::holds_alternative<Action::Submit>(command.action.value);
  std::vector<std::string_view> submitted;
  for (const Identity& identity : identities->identities) {
    if (identity.command_id == command.command_id) {
      // Reserved by an earlier attempt of these very bytes, which a crash or a
      // failed write kept from the task file.
      if (identity.task_id == command.task_id && identity.admits(digest)) return {};
      return std::unexpected(Error::conflict());
    }
    if (identity.submit) submitted.push_back(identity.task_id);
  }
  // Tested after the loop, so a command already reserved still passes in a full log. With 2,047
  // identities one more fits; with 2,048 a new one is refused.
  if (identities->identities.size() >= max_store_identities) return std::unexpected(Error::limit_exceeded());
  if (submit) {
    // Counts distinct tasks: submissions for b, a, b become a, b, which is 2. A task already among
    // them may be submitted again at the limit, and commands other than a submit are not held to
    // it.
    std::sort(submitted.begin(), submitted.end());
    submitted.erase(std::unique(submitted.begin(), submitted.end()), submitted.end());
    const bool known = std::binary_search(submitted.begin(), submitted.end(), std::string_view(command.task_id));
    if (!known && submitted.size() >= max_store_tasks) return std::unexpected(Error::limit_exceeded());
  }
  if (!platform::text::is_utf8(command.command_id) || !platform::text::is_utf8(command.task_id)) {
    return std::unexpected(Error::corrupt("a command identity could not be encoded"));
  }
  const std::string line = Identity{command.command_id, command.task_id, submit, std::string(digest)}.line();
  auto fd = private_open(root_ / "identities.log", false, true);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Whatever follows the complete part is cut off before appending. With a complete length of 300
  // in a file of 340 bytes, the last 40 are dropped and the new line starts at 300, so it never
  // joins a half-written one.
  const auto length = static_cast<off_t>(identities->complete_length);
  int cut = -1;
  do {
    cut = ::ftruncate(fd->get(), length);
  } while (cut != 0 && errno == EINTR);
  // ftruncate leaves the file offset where it was, so the write position has to be set separately.
  if (cut != 0 || ::lseek(fd->get(), length, SEEK_SET) < 0) return std::unexpected(io_from_errno());
  if (auto written = platform::files::write_all(seams_.disk(), fd->get(), line); !written) {
    return std::unexpected(Error::io(written.error()));
  }
  // Flushed before success is reported, because the task file is written next on the strength of
  // this reservation.
  if (auto synced = seams_.disk().sync(fd->get()); !synced) return std::unexpected(Error::io(synced.error()));
  // Closed by hand to learn of a late write error. `release` gives up ownership first, so the
  // descriptor is not closed twice, and EINTR is accepted because a second close could hit a
  // number already reused.
  if (::close(fd->release()) != 0 && errno != EINTR) return std::unexpected(io_from_errno());
  return {};
}

// Writes a temporary file beside the target and renames it over, so a reader without a lock finds
// either the old file or the new one whole. The temporary shares the folder because rename works
// only within one file system.
Result<void> Store::write_task(const TaskFile& file) {
  if (auto healthy = check_healthy(); !healthy) return healthy;
  auto bytes = encode_task_file(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Checked before the disk is touched, so an oversized task leaves the current file as it was.
  if (bytes->size() > max_task_file_bytes) return std::unexpected(Error::limit_exceeded());
  const fs::path task_dir = root_ / "task";
  const fs::path temporary = task_dir / ("." + file.task.task_id + ".json.tmp");
  const fs::path target = task_path(root_, file.task.task_id);
  auto replaced = [&]() -> Result<void> {
    if (auto written = write_new(temporary, *bytes, seams_.disk()); !written) return written;
    // Absence is fine for a new task; the call guards against renaming over something that is not
    // a regular file.
    auto there = regular_or_absent(target);
    if (!there) return std::unexpected(std::move(there.error()));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(io_from_errno());
    return sync_directory(task_dir, seams_.disk());
  }();
  // Covers a failure at any step above. After a successful rename the temporary name is gone,
  // lstat fails and nothing is removed.
  if (!replaced) {
    struct stat st {};
    if (::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(temporary.c_str());
  }
  return replaced;
}

// --- reading ---

Result<Task> Store::show(std::string_view task_id) const {
  if (auto healthy = check_healthy(); !healthy) return std::unexpected(std::move(healthy.error()));
  if (!identifier(task_id, false)) return std::unexpected(Error::not_found());
  auto file = read_task_file(task_path(root_, task_id), task_id, seams_.time());
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::unexpected(Error::not_found());
  return std::move((*file)->task);
}

// Each file is read at its own moment, so the result is not a snapshot of one instant. One file
// that cannot be proven fails the whole list.
Result<std::vector<Task>> Store::list() const {
  if (auto healthy = check_healthy(); !healthy) return std::unexpected(std::move(healthy.error()));
  auto ids = task_ids_in(root_ / "task");
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<Task> tasks;
  tasks.reserve(ids->size());
  for (const std::string& id : *ids) {
    auto file = read_task_file(task_path(root_, id), id, seams_.time());
    if (!file) return std::unexpected(std::move(file.error()));
    // A file that disappeared between the listing and this read is left out rather than reported.
    if (*file) tasks.push_back(std::move((*file)->task));
  }
  return tasks;
}

Result<std::optional<Task>> Reading::show(const fs::path& directory, std::string_view task_id) {
  // The handle lives only inside this lambda, so the store lock file is closed before the outcome
  // is weighed.
  auto task = [&]() -> Result<Task> {
    auto store = Store::open_waiting(directory, wait_, seams_);
    if (!store) return std::unexpected(std::move(store.error()));
    return store->show(task_id);
  }();
  if (task) {
    first_busy_.reset();
    return std::optional<Task>(std::move(*task));
  }
  if (task.error().kind() != Error::Kind::Busy) {
    first_busy_.reset();
    return std::unexpected(std::move(task.error()));
  }
  const platform::clock::Time now = seams_.time().now();
  if (!first_busy_) first_busy_ = now;
  // With a patience of 120 s and a first busy answer at 0 s, a busy answer at 119 s gives none and
  // one at 120 s gives `Busy`. The start is kept after that, so later busy answers fail too. A
  // patience of zero fails on the first.
  if (now - *first_busy_ < patience_) return std::optional<Task>();
  return std::unexpected(std::move(task.error()));
}

// --- steer notes ---

std::vector<atif::document::Step> consumed_steers(const Task& task,
                                                  const quorb_delegate::steering::Steering& steering) {
  // Corrections up to this revision were known to the run. With a threshold of 3, corrections at
  // revisions 2, 3 and 5 yield one step, for 5. A current run takes precedence over the earlier
  // ones.
  std::uint64_t threshold = 0;
  if (task.run) {
    threshold = task.run->admission.context.task_revision;
  } else if (!task.earlier.empty()) {
    threshold = task.earlier.back().admission.context.task_revision;
  }
  std::vector<atif::document::Step> steps;
  for (const Correction& correction : task.corrections) {
    if (correction.revision <= threshold) continue;
    Json note = Json::object();
    note["revision"] = correction.revision;
    note["reason"] = correction.reason;
    note["adapter"] = steering.adapter;
    note["acknowledgment"] = quorb_delegate::steering::to_json(steering.acknowledgment);
    steps.push_back(atif::document::Step::said(atif::document::Source::System,
                                               "Steer consumed: this turn starts with the corrected instructions.")
                        .noting("steer_consumed", std::move(note)));
  }
  return steps;
}

}  // namespace quorb::task
