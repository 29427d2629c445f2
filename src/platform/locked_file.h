#pragma once
// Files that several processes share and rewrite in place under an advisory lock:
// small books of state that every process of the user reads and changes.
//
// A writer opens the file with `open_shared_file` (created with its mode when
// missing, never truncated on opening, never through a symbolic link), takes the
// exclusive lock with `lock`, reads what is there with `read_from`, and replaces it
// with `rewrite` (truncate, write every byte from the start, full sync) before it
// closes the descriptor, which releases the lock. A reader uses `read_locked`,
// which holds the shared lock while it reads, so it never sees a rewrite half done.
// `lock` waits without a time-out; `try_lock` makes one attempt and `try_lock_within`
// polls every 2 ms until a deadline read off an injectable clock, for lock files
// whose holder may never let go. The locks are whole-file `flock` locks, one per
// open file description: two openings of one file in one process exclude each
// other like two processes do. A folder can be locked the same way through
// `open_folder`, for writers that share a folder but no file in it; such a lock
// needs no file of its own, so it works on a full disk and leaves nothing behind.
//
// Errors keep the operating system's error code. The functions hold no state; any
// thread may call them. A descriptor belongs to one thread at a time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

#include "platform/clock.h"
#include "platform/fd.h"

namespace platform::locked_file {

using Result = std::expected<void, std::error_code>;

// Opens `path` for reading and writing, creating it with `mode` when it is missing.
// The file is not truncated. A symbolic link at the path is refused (ELOOP), and so
// is anything that is not a regular file (EINVAL), without blocking on a FIFO.
std::expected<Fd, std::error_code> open_shared_file(const std::filesystem::path& path, mode_t mode = 0600);

// Opens the folder at `path` for locking (read-only, close-on-exec; a symbolic link
// to a folder is followed). ENOTDIR for anything that is not a folder.
std::expected<Fd, std::error_code> open_folder(const std::filesystem::path& path);

enum class Lock { shared, exclusive };

// Waits for the lock on the open file, repeating the wait after interruptions. The
// lock is released when the last descriptor of this opening is closed.
Result lock(int fd, Lock kind);

// One attempt at the exclusive lock, without blocking: true when it is now held
// through `fd`, false when another open file description holds it (another process,
// or another opening of the same file in this process). Interruptions are retried.
std::expected<bool, std::error_code> try_lock(int fd);

// The pause between two attempts of `try_lock_within`.
inline constexpr clock::Duration lock_poll_interval = std::chrono::milliseconds(2);

// Attempts the exclusive lock until it is held or `wait` has passed since the first
// attempt, sleeping `lock_poll_interval` on `clock` after each refusal: never blocks
// in the kernel, so the wait is kept to within one pause. A wait of zero (or less)
// makes exactly one attempt. False when the lock was still held elsewhere at the end.
std::expected<bool, std::error_code> try_lock_within(int fd, clock::Duration wait,
                                                     const clock::Clock& clock = clock::real());

// Releases the lock held through `fd` (shared or exclusive), keeping the file open.
Result unlock(int fd);

// The whole content of the open file from its first byte; EFBIG when it holds more
// than `limit` bytes.
std::expected<std::string, std::error_code> read_from(int fd, std::size_t limit = SIZE_MAX);

// Replaces the content of the open file with `bytes`: truncate to nothing, write
// every byte from the start, then flush data and metadata to stable storage.
Result rewrite(int fd, std::string_view bytes);

// Reads a whole existing regular file while holding the shared lock on it. A
// symbolic link is refused (ELOOP), anything but a regular file too (EINVAL), and a
// file of more than `limit` bytes (EFBIG).
std::expected<std::string, std::error_code> read_locked(const std::filesystem::path& path,
                                                        std::size_t limit = SIZE_MAX);

}  // namespace platform::locked_file
