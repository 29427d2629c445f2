#pragma once
// Durable append-only files: the building blocks of every log that grows line by
// line (trajectory logs, identity logs).
//
// `create_new` makes a new private file for appending (never through a symbolic
// link, never over an existing entry, mode exact from the first moment) and syncs
// its folder; `append_durable` adds bytes at the end of the file and makes them
// durable before it returns, or, when a write or the sync fails, cuts the file back
// to its old length so that the bytes are wholly present or wholly absent and the
// caller may retry. `read_all` reads such a file back: regular files only, never
// blocking on a FIFO.
//
// Errors keep the operating system's error code, so callers can tell a full disk
// (ENOSPC) or an exhausted quota (EDQUOT) from other failures. Two failures have no
// system number and use this layer's own category (`Errc`).
//
// The system calls that write and sync go through a `Writer`, so tests can produce
// a full disk or a failing sync that a real machine cannot produce on demand.
//
// A `File` owns its descriptor and belongs to one thread at a time; the free
// functions hold no state and any thread may call them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

#include "platform/fd.h"

namespace platform::append {

using Result = std::expected<void, std::error_code>;

// Failures of this layer that the operating system has no number for.
enum class Errc {
  write_zero = 1,    // "failed to write whole buffer": a write accepted no byte
  not_regular_file,  // "not a regular file": a FIFO, socket or device where a file was expected
};
const std::error_category& category();
std::error_code make_error_code(Errc e);

// An open descriptor, closed when the value goes away.
using File = platform::Fd;

// The calls that put bytes on disk. `system_writer()` makes the real ones.
class Writer {
 public:
  virtual ~Writer() = default;
  // One write(2): the number of bytes accepted (0 included), or the error.
  virtual std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) = 0;
  // The full flush of the file's data and metadata to stable storage.
  virtual Result sync(int fd) = 0;
};
Writer& system_writer();

// Creates `dir` and each missing ancestor with `mode` (before the umask). Existing
// folders, and symbolic links to folders, are kept as they are; the parent of each
// new folder is synced. An empty path is the current folder and succeeds.
Result create_dirs(const std::filesystem::path& dir, mode_t mode = 0700);

// Creates a new file, write-only in append mode, close-on-exec, refusing an existing
// entry of any kind (EEXIST) and a symbolic link; its permission bits are `mode`
// from creation on (set again after creation, so a strict umask cannot leave the
// owner without write access). The folder is synced so that the new name survives
// a crash.
std::expected<File, std::error_code> create_new(const std::filesystem::path& path, mode_t mode = 0600);

// Opens an existing regular file for appending; a symbolic link (ELOOP) or anything
// but a regular file is refused.
std::expected<File, std::error_code> open_existing(const std::filesystem::path& path);

// Writes every byte, repeating writes cut short or interrupted by a signal. A write
// that accepts no byte fails with Errc::write_zero.
Result write_all(Writer& writer, int fd, std::string_view bytes);

// The strongest flush the platform offers: F_FULLFSYNC on macOS (fsync where the
// file system lacks it), fsync elsewhere.
Result full_sync(int fd);

// Syncs a folder, so that entries created, renamed or removed in it survive a crash.
Result sync_dir(const std::filesystem::path& dir);

// Appends `bytes` at the current end of the file and syncs it. On failure the file
// is cut back to the length it had before, and the write or sync error is returned.
Result append_durable(const File& file, std::string_view bytes, Writer& writer = system_writer());

// Reads a whole regular file. A symbolic link (ELOOP), a folder (EISDIR) and any
// other kind of entry (Errc::not_regular_file) are refused without blocking.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path);

}  // namespace platform::append

template <>
struct std::is_error_code_enum<platform::append::Errc> : std::true_type {};
