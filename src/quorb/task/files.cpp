/*
 * Opens, locks, writes, reads and creates private files and directories, refusing an entry that is
 * not of the expected kind. Opening a file goes through `private_open`, which compares the path
 * with the handle it got; `open_lock` and `write_new` build on it. `replace_file` runs
 * `write_new`, a rename and `sync_directory` in that order, and `prepare_directory` makes one
 * level at a time with a flush after each. A lock user calls `open_lock`, `take_lock` and then
 * `verify_same_file`. No state is kept between calls.
 */
#include "quorb/task/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/locked_file.h"

namespace quorb::task {

namespace fs = std::filesystem;

namespace {

enum class Look { found, absent, failed };

// lstat(2): found, absent (ENOENT) or failed with errno set.
Look look_without_following(const fs::path& path, struct stat& st) {
  // Only ENOENT counts as absent. Another failure, such as EACCES, must not pass for a missing
  // entry, because callers go on to create something when they hear "absent".
  if (::lstat(path.c_str(), &st) == 0) return Look::found;
  return errno == ENOENT ? Look::absent : Look::failed;
}

// The mask covers the group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is
// refused.
bool private_bits(const struct stat& st) { return (st.st_mode & 077) == 0; }

bool private_real_directory(const struct stat& st) { return S_ISDIR(st.st_mode) && private_bits(st); }

// The five conditions under which a path and an open handle are the same private file.
bool same_private_file(const struct stat& at_path, const struct stat& at_handle) {
  // Inode numbers are unique only within one device, so both are compared. A link count of 1
  // refuses a file with a second name, and also one already unlinked, whose count is 0.
  return private_bits(at_handle) && at_path.st_ino == at_handle.st_ino && S_ISREG(at_path.st_mode) &&
         S_ISREG(at_handle.st_mode) && at_handle.st_nlink == 1 && at_path.st_dev == at_handle.st_dev;
}

Error io_from(const std::error_code& error) { return Error::io(error); }

// `release` gives up ownership first, so the descriptor is not closed a second time by the `Fd`.
// EINTR counts as closed: retrying could close a descriptor that another thread has just been
// given.
Result<void> close_checked(platform::Fd fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(io_from_errno());
  return {};
}

}  // namespace

// The reference lives only as long as some copy of the seams still holds the writer, so it must
// not be kept beyond them.
platform::files::Writer& Seams::disk() const { return writer ? *writer : platform::files::system_writer(); }

const platform::clock::Clock& Seams::time() const { return clock ? *clock : platform::clock::real(); }

// Call this straight after the failing call, since a later one may overwrite errno. In a return
// statement the error is built before local handles are closed, so their closing cannot change it.
Error io_from_errno() { return Error::io(std::error_code(errno, std::system_category())); }

Result<platform::Fd> private_open(const fs::path& path, bool create, bool write) {
  struct stat st {};
  if (!create) {
    // An absent path is not reported here: the open below fails with the same ENOENT and returns
    // it as `Io`.
    const Look look = look_without_following(path, st);
    if (look == Look::failed) return std::unexpected(io_from_errno());
    if (look == Look::found && !S_ISREG(st.st_mode)) return std::unexpected(Error::unsafe_path());
  }
  // The entry may change between the look and the open: O_NOFOLLOW then fails on a link in the
  // last component, and O_NONBLOCK keeps the open from waiting on a pipe.
  int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (create) flags |= O_CREAT | O_EXCL;
  int raw = -1;
  do {
    raw = ::open(path.c_str(), flags, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(io_from_errno());
  platform::Fd fd(raw);
  struct stat at_handle {};
  // The path is looked at again after the open, because the first look says nothing about what was
  // actually opened. On refusal `fd` closes the handle as it goes out of scope.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_from_errno());
  if (::fstat(fd.get(), &at_handle) != 0) return std::unexpected(io_from_errno());
  if (!same_private_file(st, at_handle)) return std::unexpected(Error::unsafe_path());
  return fd;
}

Result<platform::Fd> open_lock(const fs::path& path) {
  auto created = private_open(path, true, true);
  // Only "already exists" leads to the second open; success and other errors return as they are.
  // If the file disappears between the two opens, the caller gets the not-found error, as there is
  // no further round.
  if (created || created.error().kind() != Error::Kind::Io || created.error().io_error() != std::errc::file_exists) {
    return created;
  }
  return private_open(path, false, true);
}

Result<void> take_lock(int fd, Wait wait, const platform::clock::Clock& clock) {
  auto taken = platform::locked_file::try_lock_within(fd, wait, clock);
  if (!taken) return std::unexpected(io_from(taken.error()));
  // An error and an expired wait are separate results: false means another handle kept the lock,
  // and only that becomes `Busy`.
  if (!*taken) return std::unexpected(Error::busy());
  return {};
}

Result<void> write_new(const fs::path& path, std::string_view bytes, platform::files::Writer& writer) {
  struct stat st {};
  switch (look_without_following(path, st)) {
    case Look::failed: return std::unexpected(io_from_errno());
    case Look::found:
      if (!S_ISREG(st.st_mode)) return std::unexpected(Error::unsafe_path());
      // `unlink` removes the name itself, and the exclusive create below then makes a fresh file.
      // An entry that appears between the two makes the create fail instead of being overwritten.
      if (::unlink(path.c_str()) != 0) return std::unexpected(io_from_errno());
      break;
    case Look::absent: break;
  }
  auto fd = private_open(path, true, true);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto written = platform::files::write_all(writer, fd->get(), bytes); !written) {
    return std::unexpected(io_from(written.error()));
  }
  // The flush covers the file's contents, not its directory entry; `replace_file` flushes the
  // directory itself after the rename.
  if (auto synced = writer.sync(fd->get()); !synced) return std::unexpected(io_from(synced.error()));
  return close_checked(std::move(*fd));
}

Result<void> replace_file(const fs::path& directory, std::string_view name, std::string_view bytes,
                          platform::files::Writer& writer) {
  // For the name "state" this is ".state.tmp". It sits in the target's directory so that the
  // rename stays within one file system. Writers of the same name share this path, so they must
  // exclude each other by a lock.
  const fs::path temporary = directory / ("." + std::string(name) + ".tmp");
  const fs::path target = directory / std::string(name);
  if (auto written = write_new(temporary, bytes, writer); !written) return written;
  struct stat st {};
  const Look look = look_without_following(target, st);
  if (look == Look::failed) return std::unexpected(io_from_errno());
  // A rename would silently replace a link or a pipe at the target, so these are refused first.
  if (look == Look::found && !S_ISREG(st.st_mode)) return std::unexpected(Error::unsafe_path());
  // The bytes were flushed before this step, so the target name never refers to unflushed
  // contents. If the directory flush after it fails, the caller gets an error although the new
  // file is already in place.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(io_from_errno());
  return sync_directory(directory, writer);
}

Result<void> sync_directory(const fs::path& path, platform::files::Writer& writer) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(io_from_errno());
  platform::Fd fd(raw);
  if (auto synced = writer.sync(fd.get()); !synced) return std::unexpected(io_from(synced.error()));
  return close_checked(std::move(fd));
}

Result<void> sync_directory_ancestry(const fs::path& path, platform::files::Writer& writer) {
  fs::path at = path;
  for (;;) {
    if (auto synced = sync_directory(at, writer); !synced) return synced;
    fs::path parent = at.parent_path();
    // For "/a/b" this flushes "/a/b", "/a" and "/", then stops because the parent of the root is
    // the root itself.
    if (parent.empty() || parent == at) return {};
    at = std::move(parent);
  }
}

Result<std::string> read_bounded(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_from_errno());
  // A size equal to `limit` passes. The file may still grow after this test, so the read is
  // bounded too and its "too large" error becomes the same `LimitExceeded`.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(Error::limit_exceeded());
  auto bytes = platform::locked_file::read_from(fd, limit);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large) return std::unexpected(Error::limit_exceeded());
    return std::unexpected(io_from(bytes.error()));
  }
  return std::move(*bytes);
}

Result<bool> regular_or_absent(const fs::path& path) {
  struct stat st {};
  switch (look_without_following(path, st)) {
    case Look::absent: return false;
    case Look::failed: return std::unexpected(io_from_errno());
    case Look::found: break;
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::unsafe_path());
  return true;
}

Result<void> verify_same_file(const fs::path& path, int fd) {
  struct stat at_path {};
  struct stat at_handle {};
  // A lock file that was removed gives a not-found `Io` here; one that was replaced has another
  // inode and gives `UnsafePath`.
  if (::lstat(path.c_str(), &at_path) != 0) return std::unexpected(io_from_errno());
  if (::fstat(fd, &at_handle) != 0) return std::unexpected(io_from_errno());
  if (!same_private_file(at_path, at_handle)) return std::unexpected(Error::unsafe_path());
  return {};
}

namespace {

// Private real directory at `path`, read without following a link.
Result<void> require_private_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_from_errno());
  if (!private_real_directory(st)) return std::unexpected(Error::unsafe_path());
  return {};
}

// The missing directories from `absolute` up to the first that exists, requested
// one first.
Result<std::vector<fs::path>> missing_directories(fs::path absolute) {
  std::vector<fs::path> missing;
  for (;;) {
    struct stat st {};
    const Look look = look_without_following(absolute, st);
    // With only "/a" present, "/a/b/c" yields "/a/b/c", "/a/b"; the caller walks the list
    // backwards so that parents are made first.
    if (look == Look::found) return missing;
    if (look == Look::failed) return std::unexpected(io_from_errno());
    missing.push_back(absolute);
    fs::path parent = absolute.parent_path();
    if (parent.empty() || parent == absolute) return std::unexpected(Error::unsafe_path());
    absolute = std::move(parent);
  }
}

}  // namespace

Result<void> prepare_directory(const fs::path& path, platform::files::Writer& writer) {
  struct stat st {};
  switch (look_without_following(path, st)) {
    case Look::found:
      if (!private_real_directory(st)) return std::unexpected(Error::unsafe_path());
      return {};
    case Look::failed: return std::unexpected(io_from_errno());
    case Look::absent: break;
  }
  fs::path absolute = path;
  // The climb needs a full chain of parents: a bare "a" has an empty parent and would be refused.
  if (absolute.is_relative()) {
    std::error_code error;
    fs::path here = fs::current_path(error);
    if (error) return std::unexpected(io_from(error));
    absolute = here / path;
  }
  // "a/b/" names "a/b": drop the empty last component.
  while (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  auto missing = missing_directories(absolute);
  if (!missing) return std::unexpected(std::move(missing.error()));
  for (auto at = missing->rbegin(); at != missing->rend(); ++at) {
    // Another process may create the directory first, so EEXIST is accepted; the check that
    // follows still refuses an entry that is not a private real directory.
    if (::mkdir(at->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_from_errno());
    if (auto checked = require_private_directory(*at); !checked) return checked;
    const fs::path parent = at->parent_path();
    if (parent.empty() || parent == *at) return std::unexpected(Error::unsafe_path());
    // The parent is flushed before the next level is made, so each new entry is on disk before
    // anything is created inside it.
    if (auto synced = sync_directory(parent, writer); !synced) return synced;
  }
  return require_private_directory(path);
}

Result<fs::path> task_directory(const fs::path& store, platform::files::Writer& writer) {
  const fs::path task = store / "task";
  struct stat st {};
  const Look look = look_without_following(task, st);
  if (look == Look::failed) return std::unexpected(io_from_errno());
  if (look == Look::absent) {
    // This makes one level only, so the store directory must already exist. The privacy check
    // below runs for a new folder and an old one alike.
    if (::mkdir(task.c_str(), 0700) != 0) return std::unexpected(io_from_errno());
    if (auto synced = sync_directory(store, writer); !synced) return std::unexpected(std::move(synced.error()));
  }
  if (auto checked = require_private_directory(task); !checked) return std::unexpected(std::move(checked.error()));
  return task;
}

}  // namespace quorb::task
