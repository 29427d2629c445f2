#pragma once
// Files: the one place that writes, syncs and reads whole files and makes private
// folders.
//
// `write_atomic` is the one way records are written: the bytes go to a new
// temporary file beside the target (mode 0600 from its creation, never through a
// symbolic link), are synced, renamed over the target, and the folder is synced.
// Readers see either the old file or the new one, never a mix; a crash leaves at
// most a stray temporary file, never a torn record. A symbolic link at the target
// is refused (ELOOP) rather than replaced or followed.
//
// `read_file` is the one whole-file reader: regular files only (a FIFO never
// blocks it), a byte bound, links refused unless asked, the bytes read so far wiped
// when it fails. `ensure_private_dir` is the one folder maker. `write_all`,
// `full_sync` and `sync_dir` are the loops and flushes every writer here uses.
//
// Errors keep the operating system's error code, so callers can tell a full disk
// (ENOSPC) from a missing folder; `io_error_text` gives the display form. Failures
// the system has no number for use this layer's own category (`Errc`).
//
// The system calls that write, sync and set permission bits go through a `Writer`,
// so tests can produce a full disk or a failing sync that a real machine cannot
// produce on demand. The functions hold no state; any thread may call them, but two
// writers of one path race like any two renames (the last one wins, both files are
// whole).
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/fd.h"

namespace platform::files {

using Result = std::expected<void, std::error_code>;

// Failures of this layer that the operating system has no number for.
enum class Errc {
  write_zero = 1,    // "failed to write whole buffer": a write accepted no byte
  not_regular_file,  // "not a regular file": a FIFO, socket or device where a file was expected
  poisoned,          // an append failed and its partial bytes could not be cut off
};
const std::error_category& category();
std::error_code make_error_code(Errc e);

// "No such file or directory (os error 2)": the description, then the number.
// Errors of this layer's own category, and of any category other than the
// system's and the generic one, are their description alone.
std::string io_error_text(const std::error_code& error);

// The system calls that put bytes on disk. `system_writer()` makes the real ones.
class Writer {
 public:
  virtual ~Writer() = default;
  // One write(2): the number of bytes accepted (0 included), or the error.
  virtual std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) = 0;
  // The full flush of the file's data and metadata to stable storage.
  virtual Result sync(int fd) = 0;
  // Sets the permission bits of an open file (fchmod).
  virtual Result set_mode(int fd, mode_t mode);
};
Writer& system_writer();
// The real writes without the flushes, for files that need not outlive a crash (a
// run's own copies, thrown away with it): the writers above stay whole-or-nothing
// for other processes, without the cost of a sync.
Writer& unsynced_writer();

// Writes every byte, repeating writes cut short or interrupted by a signal. A write
// that accepts no byte fails with Errc::write_zero.
Result write_all(Writer& writer, int fd, std::string_view bytes);
Result write_all(int fd, std::string_view bytes);

// Copies the open regular file `from`, from its first byte to its end, into the open
// empty regular file `to`, keeping its holes: only the stretches the file system holds
// data for are read and written (SEEK_DATA and SEEK_HOLE; the whole file where the
// file system cannot tell), and `to` is then sized to `from`'s length, so that a hole
// stays a hole and takes no disk. The bytes of data written, or the first error.
std::expected<std::uint64_t, std::error_code> copy_sparse(int from, int to);

// The strongest flush the platform offers: F_FULLFSYNC on macOS (fsync where the
// file system lacks it), fsync elsewhere; an interrupted flush is repeated.
Result full_sync(int fd);

// Syncs a folder, so that entries created, renamed or removed in it survive a crash.
Result sync_dir(const std::filesystem::path& dir);

// `temporary`, when not empty, names the temporary file instead of a fresh unique
// name, for formats whose staging names others rely on: a bare file name in the
// target's folder, not the target's own (EINVAL otherwise). An entry already holding
// that name (a crashed writer's leftover, a link) is removed first, never followed or
// written through. `writer`, when given, makes the system calls that write and sync
// the temporary file (tests give one that fails).
Result write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                    std::string_view temporary = {}, Writer* writer = nullptr);

// Creates `path` holding `bytes`, whole or not at all, and never over an existing
// entry of any kind (EEXIST, a dangling symbolic link included): the bytes go to a
// temporary file beside the target and are synced, the temporary file is linked to
// the target name (which fails when the name exists), its own name is removed and
// the folder is synced. A crash leaves at most a stray temporary file, and a full
// disk none. The bytes go through `writer`.
Result write_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                 Writer& writer = system_writer());

// `requested` less this process's file-creation mask (read from the system, not
// changed, so other threads are never affected), for the writers above when a
// shared file takes the mode that creating it by hand would give it.
mode_t creation_mode(mode_t requested);

// How `write_new` below makes its file.
struct NewFile {
  mode_t mode = 0600;
  // When not empty, the temporary file's name instead of a fresh unique one: a bare
  // file name in the target's folder, not the target's own (EINVAL otherwise). It is
  // created exclusively: an entry already holding the name fails with EEXIST and is
  // left as it is.
  std::string_view temporary = {};
  // The system calls that write and sync the file and sync the folder; the real ones
  // when null.
  Writer* writer = nullptr;
};

// Where `write_new` stopped: before the target name existed (writing or syncing the
// temporary file, or opening the folder), at the link that creates the target name
// (EEXIST when the name is taken), or at the folder sync after the target was
// installed, which then stays.
struct NewFileError {
  enum class Step { write, install, sync_folder };
  Step step = Step::write;
  std::error_code code;
};

// `write_new` with its steps told apart.
std::expected<void, NewFileError> write_new(const std::filesystem::path& path, std::string_view bytes,
                                            const NewFile& how);

// A record as pretty JSON (two-space indentation), with or without a final line break.
Result write_json_record(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                         bool final_newline = false);

// Creates the folder and each missing parent with mode 0700, syncing the folder that
// receives each new one, so that the new folders survive a crash. An existing folder
// is kept as it is. A symbolic link at `path` itself is refused (ELOOP), also when
// it leads to a folder; links among the parents are followed. A non-folder in the
// way is refused (ENOTDIR). An empty path is the current folder and succeeds.
Result ensure_private_dir(const std::filesystem::path& path);
// The same for a folder that must be new: its missing parents are made as above,
// and `path` itself is made by this call, with mode 0700, or refused (EEXIST for
// any entry already there, a symbolic link included).
Result make_private_dir(const std::filesystem::path& path);

// Copies the folder `from` into `to`, a new folder: its folders, regular files and
// symbolic links (as links); nothing else (a socket, a FIFO, a device) is there in
// the copy, nor an entry `leave_out` names. A link at `from` itself is followed.
Result copy_folder(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::function<bool(const std::filesystem::path&)>& leave_out = {});

// This process's temporary folder: the one TMPDIR names where it is an absolute
// path to a folder, else "/tmp". Never fails.
std::filesystem::path temporary_folder();

// Creates a new folder with a fresh name, `prefix` followed by six random
// characters, inside `parent`, with mode 0700; never an existing entry. Gives its path.
std::expected<std::filesystem::path, std::error_code> make_temporary_dir(const std::filesystem::path& parent,
                                                                         std::string_view prefix);

// A run's folder made by `make_held_temporary_dir`: its path, and the open lock file
// in it (`held_folder_lock`) whose exclusive lock says that a live run has it.
// Closing `held` lets the lock go: the owner removes the folder first.
struct HeldFolder {
  std::filesystem::path path;
  Fd held;
};

// The name of the lock file in a folder made by `make_held_temporary_dir`.
inline constexpr std::string_view held_folder_lock = ".held";

// Makes a folder for a run's lifetime as `make_temporary_dir` does, and holds the
// exclusive lock of a new lock file in it until `held` is closed. First it sweeps
// what killed runs left in `parent`: each folder named `kind` and more (`prefix`
// when `kind` is empty) that is this account's own (a real folder, not a link, no
// permission bits for group or others) and that no live run holds, its lock free,
// or, for a folder with no lock file (made before folders held one), whose status
// last changed more than a day ago. `before_removal` is given each such folder
// first (a run's leftovers outside it to take away), then the folder goes with all
// it holds, read-only folders in it made writable to be emptied; no link is
// followed and no other file system entered. Another account's folders, and one a
// live run holds, stay. Any thread may call it.
std::expected<HeldFolder, std::error_code> make_held_temporary_dir(
    const std::filesystem::path& parent, std::string_view prefix, std::string_view kind = {},
    const std::function<void(const std::filesystem::path&)>& before_removal = {});
// The same, sweeping first the folders of every kind of `kinds` in one listing.
std::expected<HeldFolder, std::error_code> make_held_temporary_dir(
    const std::filesystem::path& parent, std::string_view prefix, std::span<const std::string_view> kinds,
    const std::function<void(const std::filesystem::path&)>& before_removal = {});

// Holds the folder at `path` for a run's lifetime, as `make_held_temporary_dir`
// holds one of a fresh name: makes it as `ensure_private_dir` does (an existing
// folder kept, a link refused) and takes the exclusive lock of its lock file until
// the descriptor given is closed, so that no sweep takes it meanwhile. The sweep is
// the caller's (`sweep_held_folders`). `resource_unavailable_try_again` when another
// process holds it.
std::expected<Fd, std::error_code> hold_private_dir(const std::filesystem::path& path);

// The sweep `make_held_temporary_dir` does first, on its own: takes away what killed
// runs left in `parent` of the folders named `kind` and more, as said there.
void sweep_held_folders(const std::filesystem::path& parent, std::string_view kind,
                        const std::function<void(const std::filesystem::path&)>& before_removal = {});
// The same for the folders of every kind of `kinds`, in one listing of `parent`.
void sweep_held_folders(const std::filesystem::path& parent, std::span<const std::string_view> kinds,
                        const std::function<void(const std::filesystem::path&)>& before_removal = {});

// Creates a new empty file with a fresh name, `prefix` followed by six random
// characters, inside `parent`, with mode 0600, open for writing (close-on-exec);
// never an existing entry. Gives the open file and its path.
std::expected<std::pair<Fd, std::filesystem::path>, std::error_code> make_temporary_file(
    const std::filesystem::path& parent, std::string_view prefix);

enum class Links { refuse, follow };

// The same for folders others may read: new folders get `mode` (before the umask),
// but one named `platform::product_folder_name` gets 0700; with `follow` a symbolic
// link to a folder at `path` itself is taken as the folder (a knowledge base kept
// elsewhere and linked in, say).
Result ensure_dir(const std::filesystem::path& path, mode_t mode, Links links);
// The same, each folder made synced through `writer` (`unsynced_writer()` for the
// folders of a run's own, thrown away with it).
Result ensure_dir(const std::filesystem::path& path, mode_t mode, Links links, Writer& writer);
// Opens a private file for writing from its start: created 0600 when missing, an
// existing one emptied and set to 0600. A symbolic link at the path is refused
// (ELOOP), a folder EISDIR and any other entry that is not a regular file
// `not_regular_file`, without blocking on a FIFO. The descriptor is close-on-exec.
std::expected<Fd, std::error_code> open_private_truncated(const std::filesystem::path& path);

enum class Wipe { on_failure, never };
// What `read_file` does with a file longer than its limit: refuse it, or read its
// first `limit` bytes only.
enum class Beyond { refuse, cut };

// Reads a whole regular file. A symbolic link at the path is refused (ELOOP) unless
// `links` is `follow` (key files are often mounted through links); a folder is
// refused with EISDIR and any other entry that is not a regular file with
// Errc::not_regular_file, without blocking (a FIFO without a writer included); a
// file of more than `limit` bytes is refused with EFBIG. Unless `wipe` is `never`,
// the bytes read so far are wiped on failure, since the file may hold a secret.
// With `beyond` set to `cut`, a longer file gives its first `limit` bytes instead.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t limit = SIZE_MAX,
                                                      Links links = Links::refuse, Wipe wipe = Wipe::on_failure,
                                                      Beyond beyond = Beyond::refuse);

// Reads a regular file piece by piece without holding it, for files too large to
// keep: opened as `read_file` opens (a link refused unless `links` is `follow`, a
// folder EISDIR, any other non-regular entry `not_regular_file`, never blocking),
// then each piece read is handed to `piece` in order, until the end or an error.
// Pieces are at most `piece_size` bytes, read into one buffer of that size.
Result read_pieces(const std::filesystem::path& path, const std::function<void(std::string_view)>& piece,
                   Links links = Links::refuse, std::size_t piece_size = std::size_t{1} << 18);
// The same, until `piece` answers false: the rest of the file is not read.
Result read_pieces_until(const std::filesystem::path& path, const std::function<bool(std::string_view)>& piece,
                         Links links = Links::refuse, std::size_t piece_size = std::size_t{1} << 18);

// The absolute form of an existing entry's path with every symbolic link
// resolved, as the system resolved it on opening the entry (O_PATH: nothing is
// read or changed, a FIFO never blocks); realpath(3) where /proc is not mounted.
// The open's error (ENOENT, ENOTDIR, EACCES, ELOOP, ...) when the entry cannot be
// reached.
std::expected<std::filesystem::path, std::error_code> real_path(const std::filesystem::path& path);

// Whether the absolute, normalised `path` is `root` or lies below it, compared
// component by component as text ("/a/bc" is not under "/a/b").
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The start of a regular file: at most `limit` bytes from its beginning, and its
// size as its metadata gives it when opened. Opened as `read_file` opens (a link
// refused unless `links` is `follow`, a folder EISDIR, any other non-regular entry
// `not_regular_file`, never blocking on a FIFO); nothing is wiped.
struct Head {
  std::string bytes;
  std::uint64_t size = 0;
};
std::expected<Head, std::error_code> read_head(const std::filesystem::path& path, std::size_t limit,
                                               Links links = Links::refuse);

// Reads a regular file once, opened as `read_file` opens, into a new in-memory file
// that is then sealed (no write, growth, shrink or further seal can change it), and
// hands each piece read to `piece` too: what a caller measures through `piece` is
// exactly what the copy holds, whatever happens to the file afterwards. A file of
// more than `limit` bytes is refused with EFBIG. The descriptor is close-on-exec;
// `reopen_sealed` gives a fresh read-only descriptor of it, read from its start.
// Linux only: elsewhere ENOSYS.
std::expected<Fd, std::error_code> sealed_copy(const std::filesystem::path& path, std::size_t limit,
                                               const std::function<void(std::string_view)>& piece,
                                               Links links = Links::refuse);
std::expected<Fd, std::error_code> reopen_sealed(const Fd& copy);

// Reads a regular file's lines from the last to the first, opened as `read_file`
// opens, handing each line (without its "\n"; a "\r" before it is the caller's) to
// `line` until it answers false or the first line was handed. Only as much of the
// end of the file is read as the lines handed need.
Result read_lines_backward(const std::filesystem::path& path, const std::function<bool(std::string_view)>& line,
                           Links links = Links::refuse);

}  // namespace platform::files

template <>
struct std::is_error_code_enum<platform::files::Errc> : std::true_type {};
