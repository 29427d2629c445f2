/*
 * Hands out numbered build folders, called slots, to projects and keeps their disk use bounded.
 * Lease::acquire takes the first of four slots whose lock is free and notes the build's start in
 * the lock file; when the Lease ends, its destructor stamps that file, prunes the slot, unlocks it
 * and runs cleanup over the whole store. The lock file beside a slot therefore carries three
 * things: the lock, the list of recent build times that sets the pruning cutoff, and the last-use
 * time that decides which slot shrinks first. Limits come from Policy, which reads the
 * environment, then settings, then built-in defaults. The last functions prepare the environment
 * that lets a run find the lease shims.
 */
#include "quorb/task/targets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "background/inuse.h"
#include "background/paths.h"
#include "background/task_paths.h"
#include "background/view.h"
#include "nostr/contracts/json.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/locked_file.h"
#include "platform/saturating.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "quorb/task/store.h"
#include "quorb_lease/limits.h"
#include "quorb_lease/scratch.h"
#include "quorb_lease/shim.h"
#include "user_home/user_home.h"

namespace quorb::task::targets {

namespace {

namespace fs = std::filesystem;

// Must run straight after the failed call, since any later library call may overwrite errno.
std::error_code targets_errno() { return {errno, std::system_category()}; }

Error targets_io(std::error_code code) { return Error::io(code); }

// The first 12 hex digits of the digest of `bytes`.
std::string targets_short_key(std::string_view bytes) {
  // Skips the seven characters that stand before the hex digits in the digest text.
  return nostr::contracts::json::digest_bytes(bytes).substr(7, 12);
}

// An unset variable gives the fallback, but a set one that does not parse is an error, so a typing
// mistake never turns silently into the default.
Result<std::uint64_t> targets_whole_number(const Policy::Lookup& lookup, std::string_view variable,
                                           std::uint64_t fallback) {
  auto value = lookup(variable);
  if (!value) return fallback;
  auto number = platform::text::unsigned_decimal(*value);
  if (!number) return std::unexpected(Error::invalid_command("slot limits must be nonnegative whole numbers"));
  return *number;
}

// The fallback is in gigabytes too, and a gigabyte here is decimal: 25 becomes 25,000,000,000
// bytes. The division before the multiplication rejects values above 18,446,744,073, whose product
// would wrap around to a small limit.
Result<std::uint64_t> targets_gigabytes(const Policy::Lookup& lookup, std::string_view variable,
                                        std::uint64_t fallback) {
  auto number = targets_whole_number(lookup, variable, fallback);
  if (!number) return number;
  if (*number > UINT64_MAX / 1'000'000'000) return std::unexpected(Error::invalid_command("slot limit is too large"));
  return *number * 1'000'000'000;
}

// Uses lstat, so a symbolic link to a folder does not count. A missing path or any other failure
// also gives false, which callers treat as nothing to do.
bool targets_real_folder(const fs::path& path) {
  struct ::stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The names in a folder, "." and ".." left out; an error of the listing or of an entry.
Result<std::vector<std::string>> targets_list(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(targets_io(targets_errno()));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // start at zero.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may change errno.
  const int failure = errno;
  ::closedir(dir);
  if (failure != 0) return std::unexpected(targets_io({failure, std::system_category()}));
  return names;
}

// A path that is already gone is not an error, and symbolic links inside are removed without being
// followed.
Result<void> targets_remove_all(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) return std::unexpected(targets_io(error));
  return {};
}

// Whether a ".cargo-lock" in `folder` lets this folder be pruned: the open, locked
// file, an empty handle when there is none, none when a Cargo holds it.
Result<std::optional<platform::Fd>> targets_cargo_lock(const fs::path& folder) {
  const fs::path path = folder / ".cargo-lock";
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::optional<platform::Fd>(platform::Fd());
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a named
  // pipe. The type check below then looks at the opened descriptor, so it judges the very file
  // that gets locked.
  const int raw = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return std::unexpected(targets_io(targets_errno()));
  platform::Fd file(raw);
  struct ::stat opened {};
  if (::fstat(file.get(), &opened) != 0) return std::unexpected(targets_io(targets_errno()));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(Error::unsafe_path());
  auto locked = platform::locked_file::try_lock(file.get());
  // An error from the lock attempt counts the same as a held lock: the folder is left alone rather
  // than pruned without the lock.
  if (!locked || !*locked) return std::optional<platform::Fd>();
  return std::optional<platform::Fd>(std::move(file));
}

// Deletes regular files directly in `deps` whose modification second is below `since`. With since
// = 1000, a file stamped 999 goes and one stamped 1000 stays. Subfolders and symbolic links are
// left alone, and the first failure stops the pass with earlier deletions already done.
Result<void> targets_prune_deps(const fs::path& deps, std::uint64_t since) {
  auto names = targets_list(deps);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    const fs::path file = deps / name;
    struct ::stat info {};
    if (::lstat(file.c_str(), &info) != 0) return std::unexpected(targets_io(targets_errno()));
    if (!S_ISREG(info.st_mode)) continue;
    // The sign is tested first because a negative time cast to unsigned would become huge and make
    // a very old file look new.
    const bool older = info.st_mtim.tv_sec < 0 || static_cast<std::uint64_t>(info.st_mtim.tv_sec) < since;
    if (older) {
      if (::unlink(file.c_str()) != 0) return std::unexpected(targets_io(targets_errno()));
    }
  }
  return {};
}

// Every ".cargo-lock" under a slot, outside the folders Cargo keeps products in.
Result<std::vector<fs::path>> targets_cargo_locks(const fs::path& slot) {
  std::vector<fs::path> found;
  // An explicit stack replaces recursion. Since lstat is used below, linked folders are not
  // entered and the walk cannot leave the slot or loop.
  std::vector<fs::path> stack{slot};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    auto names = targets_list(folder);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const std::string& name : *names) {
      const fs::path entry = folder / name;
      if (name == ".cargo-lock") {
        found.push_back(entry);
        continue;
      }
      if (name == "deps" || name == "build" || name == "incremental" || name == ".fingerprint") continue;
      struct ::stat info {};
      if (::lstat(entry.c_str(), &info) != 0) return std::unexpected(targets_io(targets_errno()));
      if (S_ISDIR(info.st_mode)) stack.push_back(entry);
    }
  }
  return found;
}

Result<std::uint64_t> targets_measure(const fs::path& slot) {
  auto bytes = background::view::slot_bytes(slot);
  if (!bytes) return std::unexpected(targets_io(bytes.error()));
  return *bytes;
}

// A closed status alone is not enough: checks must not be running, and a task that had a run also
// needs a result with `group_clear` set. A run without a result keeps the task unfinished, and so
// protects its folder from cleanup.
bool targets_task_finished(const Task& task) {
  if (task.status != Status::finished && task.status != Status::cancelled) return false;
  if (task.checks == Checks::running) return false;
  if (!task.run) return true;
  return task.run->result && task.run->result->group_clear;
}

struct TargetsUse {
  fs::path path;
  // Stays zero when the lock file cannot be examined, which sorts the slot as the oldest.
  struct ::timespec last_use {};
};

// Removes "debug/incremental" and then the whole slot while the total is over the cap.
Result<void> targets_shrink(const TargetsUse& slot, std::uint64_t& total) {
  // Kept until return, so no lease can start in this slot while it is measured and deleted. A slot
  // in use is skipped and `total` stays as it was.
  auto locked = lock(slot.path);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) return {};
  if (!targets_real_folder(slot.path)) return {};
  auto cargo_locks = targets_cargo_locks(slot.path);
  if (!cargo_locks) return std::unexpected(std::move(cargo_locks.error()));
  // Covers Cargo processes that work in the slot without holding the slot lock. All the lock files
  // found must be taken together; otherwise nothing is removed. The handle lives to the end of the
  // function.
  auto held = background::inuse::Held::take(*cargo_locks);
  if (!held) return {};
  auto before = targets_measure(slot.path);
  if (!before) return std::unexpected(std::move(before.error()));
  // Both levels are checked because a linked "debug" would otherwise lead the removal outside the
  // slot.
  if (targets_real_folder(slot.path / "debug") && targets_real_folder(slot.path / "debug" / "incremental")) {
    if (auto removed = targets_remove_all(slot.path / "debug" / "incremental"); !removed) return removed;
  }
  auto after = targets_measure(slot.path);
  if (!after) return std::unexpected(std::move(after.error()));
  // Clamped because the folder could have grown between the two measurements. With before = 30,
  // after = 22 and total = 100, freed is 8 and total becomes 92; with after = 35, freed is 0.
  const std::uint64_t freed = *before > *after ? *before - *after : 0;
  total = total > freed ? total - freed : 0;
  if (total > total_cap_bytes) {
    auto size = targets_measure(slot.path);
    if (!size) return std::unexpected(std::move(size.error()));
    // The lock file sits beside the slot, not in it, so the lock and the build history outlast
    // this removal.
    if (auto removed = targets_remove_all(slot.path); !removed) return removed;
    total = total > *size ? total - *size : 0;
  }
  return {};
}

// The installed settings loader; none until the program installs it.
std::mutex targets_settings_mutex;
// Callers must hold targets_settings_mutex while they use the returned reference. The
// function-local static is built on first use, so it does not depend on initialization order
// between source files.
SettingsLoader& targets_settings_loader() {
  static SettingsLoader loader;
  return loader;
}

}  // namespace

// Works only through `lookup`, so the source of the values can be swapped. Defaults are 3 builds,
// a 25 GB cap and 10 GB of free space; the first bad value ends the read with an error.
Result<Policy> Policy::read(const Lookup& lookup) {
  Policy out;
  auto keep = targets_whole_number(lookup, "VELQUARINE_SLOT_KEEP_BUILDS", 3);
  if (!keep) return std::unexpected(std::move(keep.error()));
  // The lower bound matters beyond input checking: remember_build trims its list to this many
  // entries and then reads the first one, which needs at least one entry left.
  if (*keep < 1 || *keep > 100) {
    return std::unexpected(Error::invalid_command("slot retention must be between 1 and 100 builds"));
  }
  out.keep_builds = *keep;
  auto cap = targets_gigabytes(lookup, "VELQUARINE_SLOT_CAP_GB", 25);
  if (!cap) return std::unexpected(std::move(cap.error()));
  out.cap_bytes = *cap;
  auto free = targets_gigabytes(lookup, "VELQUARINE_SLOT_FREE_GB", 10);
  if (!free) return std::unexpected(std::move(free.error()));
  out.free_bytes = *free;
  return out;
}

// Takes effect for later Policy::from_env calls; one already past its copy of the loader keeps the
// old one.
void use_settings(SettingsLoader loader) {
  std::lock_guard guard(targets_settings_mutex);
  targets_settings_loader() = std::move(loader);
}

Result<Policy> Policy::from_env() {
  SettingsLoader loader;
  {
    std::lock_guard guard(targets_settings_mutex);
    // Copied under the lock and called after it is released, so a slow loader blocks nobody and
    // one that calls use_settings does not deadlock.
    loader = targets_settings_loader();
  }
  // Loaded once per call, on the first variable that falls back to it.
  std::optional<std::optional<SlotSettings>> loaded;
  // The outer optional says whether loading has happened, the inner one whether there were
  // settings. Keeping them apart stops an empty answer from being loaded again for the second
  // variable.
  auto settings = [&]() -> const std::optional<SlotSettings>& {
    if (!loaded) {
      if (loader) {
        loaded = loader();
      } else {
        const auto path = quorb_lease::limits::settings_path();
        loaded = SlotSettings{quorb_lease::limits::settings_number(path, "slot_cap_gb"),
                              quorb_lease::limits::settings_number(path, "slot_free_gb")};
      }
    }
    return *loaded;
  };
  return read([&](std::string_view name) -> std::optional<std::string> {
    auto value = user_home::env_lookup(name);
    // A value that is not valid UTF-8 is treated as if the variable were unset.
    if (value && platform::text::is_utf8(*value)) return value;
    // Only the two sizes can come from settings; the number of builds to keep goes straight from
    // the environment to its default.
    if (name != "VELQUARINE_SLOT_CAP_GB" && name != "VELQUARINE_SLOT_FREE_GB") return std::nullopt;
    const auto& sizes = settings();
    if (!sizes) return std::nullopt;
    const auto& number = name == "VELQUARINE_SLOT_CAP_GB" ? sizes->cap_gb : sizes->free_gb;
    if (!number) return std::nullopt;
    // Turned back into text so that a settings number passes the same parsing and overflow check
    // as an environment value.
    return std::to_string(*number);
  });
}

// The readable part comes from the project's parent folder and the key from the whole project
// path. For /work/app/x and n = 0 the result is "app-", 12 hex digits, then "-slot-0"; another
// project under a different "app" gets another key. A parent without a name, as for "/x", gives
// "project". Callers must pass one consistent spelling of the path, because a different spelling
// gives a different key.
fs::path slot_folder(const fs::path& targets, const fs::path& project, unsigned n) {
  const fs::path parent = project.parent_path();
  std::string name = parent.has_filename() ? platform::text::utf8_lossy(parent.filename().string()) : "";
  if (name.empty()) name = "project";
  return targets / fmt::format("{}-slot-{}", fmt::format("{}-{}", name, targets_short_key(project.string())), n);
}

// Appends to the text instead of using the path operator, so the file lands next to the slot
// folder and not inside it.
fs::path lock_path(const fs::path& slot) { return fs::path(slot.string() + ".lock"); }

// Does not wait. The outer Result carries failures, an empty optional means someone else holds the
// slot, and a handle means the caller owns it for as long as that handle stays open.
Result<std::optional<platform::Fd>> lock(const fs::path& slot) {
  const fs::path path = lock_path(slot);
  struct ::stat info {};
  // A lock path that does not exist yet passes this check; an existing link, folder or device is
  // refused before it is opened.
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return std::unexpected(Error::unsafe_path());
  auto file = platform::locked_file::open_shared_file(path, 0600);
  if (!file) {
    if (file.error() == std::errc::too_many_symbolic_link_levels || file.error() == std::errc::invalid_argument) {
      return std::unexpected(Error::unsafe_path());
    }
    return std::unexpected(targets_io(file.error()));
  }
  auto locked = platform::locked_file::try_lock(file->get());
  if (!locked) return std::unexpected(targets_io(locked.error()));
  if (!*locked) return std::optional<platform::Fd>();
  return std::optional<platform::Fd>(std::move(*file));
}

// Expects the descriptor that lock returned. Text that is not a JSON array gives an empty history,
// so a new or damaged file does not block builds, while a read failure or invalid UTF-8 is an
// error.
Result<std::vector<std::uint64_t>> history(int lock_file) {
  auto bytes = platform::locked_file::read_from(lock_file, std::size_t{1} << 20);
  if (!bytes) return std::unexpected(targets_io(bytes.error()));
  if (!platform::text::is_utf8(*bytes))
    return std::unexpected(targets_io(std::make_error_code(std::errc::illegal_byte_sequence)));
  std::vector<std::uint64_t> out;
  auto value = platform::json::read_text(*bytes);
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    // One bad item discards the whole list: [5,-1] gives an empty history, not [5], because a
    // partial list could yield a wrong cutoff.
    if (!item.is_number_unsigned() && !(item.is_number_integer() && item.get<std::int64_t>() >= 0))
      return std::vector<std::uint64_t>();
    out.push_back(item.get<std::uint64_t>());
  }
  return out;
}

// Call it with the slot lock held, since it reads, changes and rewrites the file in separate
// steps. The result is the oldest build still kept, which becomes the cutoff for pruning. With
// keep_builds = 3, [10,20,30] and a build at 40, the file becomes [20,30,40] and 20 is returned.
Result<std::uint64_t> remember_build(int lock_file, std::uint64_t keep_builds, const platform::clock::Clock& clock) {
  auto builds = history(lock_file);
  if (!builds) return std::unexpected(std::move(builds.error()));
  builds->push_back(background::paths::now(clock));
  if (builds->size() > keep_builds)
    builds->erase(builds->begin(), builds->end() - static_cast<std::ptrdiff_t>(keep_builds));
  std::string text = "[";
  for (std::size_t i = 0; i < builds->size(); ++i) {
    if (i > 0) text.push_back(',');
    text += std::to_string((*builds)[i]);
  }
  text.push_back(']');
  if (auto written = platform::locked_file::rewrite(lock_file, text); !written) {
    return std::unexpected(targets_io(written.error()));
  }
  return builds->front();
}

// Does nothing unless the slot is over its cap or the volume is short of space; either one is
// enough. The caller must hold the slot lock. It does not stop once the slot is small enough: it
// makes one full pass over the tree.
Result<void> prune(const fs::path& slot, std::uint64_t cap_bytes, std::uint64_t free_bytes, std::uint64_t since,
                   const background::volume::Volumes& volumes) {
  if (!targets_real_folder(slot)) return {};
  auto size = targets_measure(slot);
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size <= cap_bytes) {
    auto space = volumes.space(slot);
    if (!space) return std::unexpected(targets_io(space.error()));
    if (*space >= free_bytes) return {};
  }
  std::vector<fs::path> stack{slot};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    // The handle lives until this round of the loop ends, so the lock covers the removals done
    // directly under this folder. When a Cargo holds it, the folders below are not reached either,
    // because they are never pushed.
    auto cargo = targets_cargo_lock(folder);
    if (!cargo) return std::unexpected(std::move(cargo.error()));
    if (!*cargo) continue;  // a running Cargo holds it
    auto names = targets_list(folder);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const std::string& name : *names) {
      const fs::path entry = folder / name;
      struct ::stat info {};
      if (::lstat(entry.c_str(), &info) != 0) return std::unexpected(targets_io(targets_errno()));
      if (!S_ISDIR(info.st_mode)) continue;
      // Incremental data goes whole whatever its age, while `deps` loses only files older than the
      // cutoff. Folders named ".fingerprint" and "build" are neither changed nor entered.
      if (name == "incremental") {
        if (auto removed = targets_remove_all(entry); !removed) return removed;
      } else if (name == "deps") {
        if (auto pruned = targets_prune_deps(entry, since); !pruned) return pruned;
      } else if (name != ".fingerprint" && name != "build") {
        stack.push_back(entry);
      }
    }
  }
  return {};
}

// Slots locked by a running build are passed over, but a real error ends the loop and leaves the
// remaining slots unpruned.
Result<void> maintain(const fs::path& targets, std::uint64_t cap_bytes, std::uint64_t free_bytes,
                      const background::volume::Volumes& volumes, const platform::clock::Clock& clock) {
  for (const auto& slot : background::view::slots(targets)) {
    auto locked = lock(slot.path);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) continue;
    auto builds = history((*locked)->get());
    if (!builds) return std::unexpected(std::move(builds.error()));
    // With no recorded build the cutoff is the present moment, so files in `deps` from before it
    // count as old.
    const std::uint64_t since = builds->empty() ? background::paths::now(clock) : builds->front();
    if (auto pruned = prune(slot.path, cap_bytes, free_bytes, since, volumes); !pruned) return pruned;
  }
  return {};
}

// Names the folder that belongs to one workspace, in the same parent as the slots but without a
// slot number. The key uses the path as given, so cleanup finds a folder only if the task recorded
// the same spelling.
fs::path legacy(const fs::path& store, const fs::path& workspace) {
  std::string name = workspace.has_filename() ? platform::text::utf8_lossy(workspace.filename().string()) : "";
  if (name.empty()) name = "workspace";
  return background::task_paths::task_targets(store) /
         fmt::format("{}-{}", name, targets_short_key(workspace.string()));
}

// Goes from narrow to broad: folders of finished tasks first, then pruning inside each slot, then
// shrinking whole slots until the total fits. Each stage can free space that spares the next one
// work. The first error ends it.
Result<void> cleanup(const fs::path& store, const background::volume::Volumes& volumes,
                     const platform::clock::Clock& clock) {
  std::vector<Task> tasks;
  {
    // The inner scope closes the store before the slow disk work begins, so other users of the
    // store need not wait for it.
    auto opened = Store::open_waiting(store, std::chrono::seconds(5));
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto listed = opened->list();
    if (!listed) return std::unexpected(std::move(listed.error()));
    tasks = std::move(*listed);
  }
  // Filled in a complete pass before anything is deleted, because several tasks can share a
  // workspace: a finished task must not remove the folder that an unfinished one still uses,
  // whatever their order in the list.
  std::set<fs::path> in_use;
  for (const Task& task : tasks) {
    if (!targets_task_finished(task)) in_use.insert(legacy(store, task.intent.workspace.path).lexically_normal());
  }
  for (const Task& task : tasks) {
    if (!targets_task_finished(task)) continue;
    const fs::path folder = legacy(store, task.intent.workspace.path);
    if (in_use.contains(folder.lexically_normal())) continue;
    if (targets_real_folder(folder)) {
      if (auto removed = targets_remove_all(folder); !removed) return removed;
    }
  }
  auto policy = Policy::from_env();
  if (!policy) return std::unexpected(std::move(policy.error()));
  const fs::path targets = background::task_paths::task_targets(store);
  if (auto maintained = maintain(targets, policy->cap_bytes, policy->free_bytes, volumes, clock); !maintained) {
    return maintained;
  }
  if (!targets_real_folder(targets)) return {};
  auto names = targets_list(targets);
  if (!names) return std::unexpected(std::move(names.error()));
  std::uint64_t total = 0;
  std::vector<TargetsUse> uses;
  for (const std::string& name : *names) {
    const fs::path entry = targets / name;
    if (!background::view::slot_name(platform::text::utf8_lossy(name)) || !targets_real_folder(entry)) continue;
    auto size = targets_measure(entry);
    if (!size) return std::unexpected(std::move(size.error()));
    total = platform::saturating::add(total, *size);
    TargetsUse use{entry, {}};
    struct ::stat info {};
    // This time is stamped when a lease ends, so it stands for the slot's last use even if files
    // inside have other dates.
    if (::stat(lock_path(entry).c_str(), &info) == 0) use.last_use = info.st_mtim;
    uses.push_back(std::move(use));
  }
  // Least recently used first; equal times fall back to the path so that the order is the same on
  // each run.
  std::sort(uses.begin(), uses.end(), [](const TargetsUse& a, const TargetsUse& b) {
    if (a.last_use.tv_sec != b.last_use.tv_sec) return a.last_use.tv_sec < b.last_use.tv_sec;
    if (a.last_use.tv_nsec != b.last_use.tv_nsec) return a.last_use.tv_nsec < b.last_use.tv_nsec;
    return a.path < b.path;
  });
  for (const TargetsUse& use : uses) {
    // Tested before each slot, so the most recently used ones survive once the total fits. A slot
    // that is locked frees nothing and the loop moves on to the next.
    if (total <= total_cap_bytes) break;
    if (auto shrunk = targets_shrink(use, total); !shrunk) return shrunk;
  }
  return {};
}

Result<Lease> Lease::acquire(const fs::path& store, const fs::path& project, Seams seams) {
  // A null seam means the real system; the destructor makes the same choice again from the stored
  // seams.
  const background::volume::Volumes& volumes = seams.volumes ? *seams.volumes : background::volume::system_volumes();
  const platform::clock::Clock& clock = seams.clock ? *seams.clock : platform::clock::real();
  auto policy = Policy::from_env();
  if (!policy) return std::unexpected(std::move(policy.error()));
  std::error_code error;
  // Resolves links and relative parts, so different routes to one project share its slots. It
  // fails when the project does not exist.
  const fs::path canonical = fs::canonical(project, error);
  if (error) return std::unexpected(targets_io(error));
  const fs::path targets = background::task_paths::task_targets(store);
  if (auto made = platform::files::ensure_dir(targets, 0777, platform::files::Links::follow); !made) {
    return std::unexpected(targets_io(made.error()));
  }
  auto space = volumes.space(targets);
  if (!space) return std::unexpected(targets_io(space.error()));
  // Low space gets one rescue attempt: maintain prunes the slots that nobody holds, then the space
  // is measured again. Only if it is still short does the build get refused.
  if (*space < policy->free_bytes) {
    if (auto maintained = maintain(targets, policy->cap_bytes, policy->free_bytes, volumes, clock); !maintained) {
      return std::unexpected(std::move(maintained.error()));
    }
    space = volumes.space(targets);
    if (!space) return std::unexpected(targets_io(space.error()));
    if (*space < policy->free_bytes) return std::unexpected(Error::build_disk_low(*space, policy->free_bytes));
  }
  // Four slots allow four leases at once for a project; a fifth gets busy. Starting at 0 each time
  // favors low numbers, so builds that follow one another reuse the same warm folder.
  for (unsigned n = 0; n < 4; ++n) {
    const fs::path slot = slot_folder(targets, canonical, n);
    auto locked = lock(slot);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) continue;
    struct ::stat info {};
    // Checked with lstat under the lock, before ensure_dir, which is told to follow links and
    // could otherwise accept a linked slot. A slot that does not exist yet passes.
    if (::lstat(slot.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return std::unexpected(Error::unsafe_path());
    if (auto made = platform::files::ensure_dir(slot, 0777, platform::files::Links::follow); !made) {
      return std::unexpected(targets_io(made.error()));
    }
    auto oldest = remember_build((*locked)->get(), policy->keep_builds, clock);
    if (!oldest) return std::unexpected(std::move(oldest.error()));
    // The handle moves into the Lease, so the lock lasts until the Lease is destroyed; on the
    // error returns above it is released at once.
    return Lease(slot, store, std::move(**locked), *oldest, *policy, seams);
  }
  return std::unexpected(Error::busy());
}

Lease::~Lease() {
  // Without a lock file this object owns no slot, so there is nothing to stamp, prune or release.
  if (!lock_file_) return;
  const platform::clock::Clock& clock = seams_.clock ? *seams_.clock : platform::clock::real();
  const background::volume::Volumes& volumes = seams_.volumes ? *seams_.volumes : background::volume::system_volumes();
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall().time_since_epoch()).count();
  // Leaves the access time alone and sets the modification time, which cleanup later reads as the
  // last use. Nanoseconds are split in two: 1,500,000,000 gives 1 second and 500,000,000
  // nanoseconds.
  const struct ::timespec times[2] = {{0, UTIME_OMIT}, {wall / 1'000'000'000, wall % 1'000'000'000}};
  (void)::futimens(lock_file_.get(), times);
  // A destructor must not throw: what cannot be pruned or cleaned up now is left
  // to the next lease.
  try {
    if (auto pruned = prune(slot_, policy_.cap_bytes, policy_.free_bytes, oldest_, volumes); !pruned) {
      (void)platform::stream::write(
          stderr, fmt::format("quorb: cannot prune build slot {}: {}\n", slot_.string(), pruned.error().message()));
    }
  } catch (...) {
  }
  (void)platform::locked_file::unlock(lock_file_.get());
  // The lock has to be gone before cleanup, which locks each slot itself and skips those it finds
  // held; otherwise this slot would be left out.
  lock_file_.reset();
  try {
    (void)cleanup(store_, volumes, clock);
  } catch (...) {
  }
}

// Both an unset priority and one that cannot be read end up as owner.
quorb_lease::table::Priority task_priority() {
  auto priority = quorb_lease::table::priority_from_env();
  if (priority && *priority) return **priority;
  return quorb_lease::table::Priority::owner;
}

// Empty when the shims are not enabled, in which case the run needs no lease variables. Without an
// explicit root, leases live beside the store: /data/tasks gives /data/leases. A bare relative
// store has no parent, so they go inside it.
std::optional<RunLeases> RunLeases::for_store(const fs::path& store) {
  auto shims = quorb_lease::shim::enabled();
  if (!shims) return std::nullopt;
  RunLeases out;
  out.shims = *shims;
  if (auto root = user_home::explicit_value(user_home::env_lookup("VELQUARINE_LEASE_ROOT"))) {
    out.root = *root;
  } else {
    const fs::path parent = store.parent_path();
    out.root = (parent.empty() ? store : parent) / "leases";
  }
  out.bin = quorb_lease::shim::enabled_bin();
  return out;
}

std::vector<std::pair<std::string, std::string>> RunLeases::environment(std::optional<std::string_view> path,
                                                                        quorb_lease::table::Priority priority) const {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("PATH", quorb_lease::shim::path_with(shims, path));
  if (bin) out.emplace_back("VELQUARINE_LEASE_BIN", bin->string());
  out.emplace_back("VELQUARINE_LEASE_ROOT", root.string());
  // If the limits cannot be read, the variable is left out and the rest of the environment is
  // still returned.
  if (auto limits = quorb_lease::limits::Limits::from_env()) {
    out.emplace_back("VELQUARINE_BUILD_LEASES", std::to_string(limits->build_leases));
  }
  out.emplace_back("VELQUARINE_LEASE_PRIORITY", std::string(quorb_lease::table::to_string(priority)));
  return out;
}

// Removes each name that `leases` sets, including repeated entries, before appending. Afterwards
// the run cannot pick up an inherited value for one of those names.
void apply_run_leases(std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::pair<std::string, std::string>>& leases) {
  std::erase_if(env, [&](const auto& pair) {
    return std::any_of(leases.begin(), leases.end(), [&](const auto& lease) { return lease.first == pair.first; });
  });
  env.insert(env.end(), leases.begin(), leases.end());
}

void enable_lease_shims() {
  std::optional<fs::path> bin;
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    // The running program is used if it has this name; otherwise a regular file of that name in
    // the same folder is. On Linux the link of a replaced binary ends in " (deleted)", so that
    // case also takes the second branch and finds the new file. With neither, `bin` stays empty.
    if (exe.filename() == "velquarine") {
      bin = exe;
    } else if (exe.has_parent_path()) {
      struct ::stat info {};
      const fs::path beside = exe.parent_path() / "velquarine";
      if (::stat(beside.c_str(), &info) == 0 && S_ISREG(info.st_mode)) bin = beside;
    }
  }
  quorb_lease::shim::enable_from_env_when_asked(bin);
  quorb_lease::scratch::enable_from_env_when_asked();
}

}  // namespace quorb::task::targets
