#pragma once
// Private store files and locks: the few operations through which every file of a
// task store, and every file other Quorb components keep beside it, is touched.
//
// A private file is a regular file named directly by its path (never through a
// symbolic link), with exactly one hard link and no permission bits for group or
// others; a private directory is a real directory (not a link to one) with no
// permission bits for group or others. New files get mode 0600, new directories
// 0700. Every check is made on the path (without following links) and on the open
// handle, and the two must be the same file (device and inode), so a file swapped
// in between the open and the check is refused. The owner of a file is not
// compared with the running user.
//
// Errors: an operating-system failure is `Io` with the system's error kept whole
// (not found, already exists, a full disk stay visible); every refused kind of
// entry, link, link count, permission or identity mismatch is `UnsafePath`, never
// saying which test failed; a lock that stays held is `Busy`. Nothing is deleted
// on failure: a partly written temporary file stays until the next `write_new` of
// its path removes it.
//
// Every byte written and every flush goes through the `Writer` given (the system's
// by default), so tests can give short writes, a full disk or a failing flush; a
// flush is the platform's full flush to stable storage, of files and directories
// alike. Lock waits poll every 2 ms on the clock given.
//
// These operations coordinate processes, not threads: mutual exclusion comes only
// from the exclusive `flock` locks on lock files, which belong to the open handle
// (two openings in one process exclude each other too) and are released when it is
// closed. The functions hold no state; any thread may call them.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "quorb/task/error.h"

namespace quorb::task {

// A lock wait: seconds and nanoseconds.
using Wait = std::chrono::nanoseconds;

// What a store's disk writes and waits run on: the system's writer and clock unless
// a test hands in its own. Copies share the same writer and clock.
struct Seams {
  std::shared_ptr<platform::files::Writer> writer;  // none: the system's
  std::shared_ptr<platform::clock::Clock> clock;    // none: the system's

  platform::files::Writer& disk() const;
  const platform::clock::Clock& time() const;
};

// Opens a private file without following a link: with `create`, a new file (mode
// 0600; any entry at the path, a dangling link included, fails as already exists);
// else an existing one, a path that is not a regular file refused before anything
// is opened (a pipe is never opened). `write` opens for reading and writing.
Result<platform::Fd> private_open(const std::filesystem::path& path, bool create, bool write);

// A lock file: created private, or the existing private file when another process
// (or an earlier run) made it first. Its contents are never read or written.
Result<platform::Fd> open_lock(const std::filesystem::path& path);

// Takes the exclusive lock on an open lock file, trying every 2 ms until `wait` has
// passed since the first try (`Busy`); a wait of zero tries once.
Result<void> take_lock(int fd, Wait wait, const platform::clock::Clock& clock = platform::clock::real());

// Writes `bytes` as a new private file, removing an existing regular file there
// first (anything else there is `UnsafePath`, and nothing is written), then flushes
// it. Not atomic: only for a temporary file that no reader looks at.
Result<void> write_new(const std::filesystem::path& path, std::string_view bytes,
                       platform::files::Writer& writer = platform::files::system_writer());

// Replaces `directory`/`name` whole: writes "." + name + ".tmp" with `write_new`,
// renames it onto the target (a regular file or nothing; anything else is
// `UnsafePath` and the temporary file stays) and flushes the directory. A reader
// sees the old file or the new one, and the new one is durable on return.
Result<void> replace_file(const std::filesystem::path& directory, std::string_view name, std::string_view bytes,
                          platform::files::Writer& writer = platform::files::system_writer());

// Opens the directory (following a link), flushes it and closes it: after an entry
// in it was created, renamed or removed.
Result<void> sync_directory(const std::filesystem::path& path,
                            platform::files::Writer& writer = platform::files::system_writer());

// `sync_directory` of the absolute path, then of each parent up to the root; stops
// at the first failure.
Result<void> sync_directory_ancestry(const std::filesystem::path& path,
                                     platform::files::Writer& writer = platform::files::system_writer());

// True for a regular file, false when nothing is there, `UnsafePath` for anything
// else (a link included).
Result<bool> regular_or_absent(const std::filesystem::path& path);

// The path still names the private file held open as `fd`: after taking a lock, to
// be sure the lock file was not removed and replaced meanwhile.
Result<void> verify_same_file(const std::filesystem::path& path, int fd);

// Checks an existing private directory (changing nothing), or creates the missing
// directory and its missing parents with mode 0700, top-most first, flushing each
// new directory's parent. The existing ancestor need not be private.
Result<void> prepare_directory(const std::filesystem::path& path,
                               platform::files::Writer& writer = platform::files::system_writer());

// The store's "task" folder: created (mode 0700, the store directory flushed) when
// missing; it must be a private real directory.
Result<std::filesystem::path> task_directory(const std::filesystem::path& store,
                                             platform::files::Writer& writer = platform::files::system_writer());

// The whole content of an open file: `LimitExceeded` when its size, or what it
// holds by the time it is read, is above `limit` (an oversized file is refused
// before it is read).
Result<std::string> read_bounded(int fd, std::size_t limit);

// `Io` with errno's error.
Error io_from_errno();

}  // namespace quorb::task
