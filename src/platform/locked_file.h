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
// Waiting for a lock has no time-out; the locks are whole-file `flock` locks, which
// also exclude two descriptors of one process from each other.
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

#include "platform/fd.h"

namespace platform::locked_file {

using Result = std::expected<void, std::error_code>;

// Opens `path` for reading and writing, creating it with `mode` when it is missing.
// The file is not truncated. A symbolic link at the path is refused (ELOOP), and so
// is anything that is not a regular file (EINVAL), without blocking on a FIFO.
std::expected<Fd, std::error_code> open_shared_file(const std::filesystem::path& path, mode_t mode = 0600);

enum class Lock { shared, exclusive };

// Waits for the lock on the open file, repeating the wait after interruptions. The
// lock is released when the last descriptor of this opening is closed.
Result lock(int fd, Lock kind);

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
