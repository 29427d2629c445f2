/*
 * Reads, writes, copies and creates files and folders, returning failures as error codes.
 * `write_atomic` and `write_new` fill a temporary file beside the target, then rename or link it
 * into place and sync the folder so that the new name lasts. Their writes, mode changes and file
 * flushes go through a `Writer`, which a caller may replace. The readers share one open step that
 * accepts regular files only and judges the opened descriptor, not the path.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/fd.h"
#include "platform/json_text.h"
#include "platform/product_folder.h"
#include "platform/wipe.h"

namespace platform::files {
namespace {

std::error_code files_errno() { return {errno, std::system_category()}; }

class FilesCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "files"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::write_zero: return "failed to write whole buffer";
      case Errc::not_regular_file: return "not a regular file";
      case Errc::poisoned: return "an append failed and could not be cut back; the file takes no more appends";
    }
    return "unknown file error";
  }
};

class SystemWriter final : public Writer {
 public:
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(files_errno());
    return static_cast<std::size_t>(n);
  }
  Result sync(int fd) override { return full_sync(fd); }
};

// The same writes, no flush.
class UnsyncedWriter final : public Writer {
 public:
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    return system_writer().write(fd, bytes);
  }
  Result sync(int) override { return {}; }
};

std::filesystem::path folder_holding(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// The process id separates processes, the counter separates calls within one, and the low 24 bits
// of the clock make a clash with an older leftover unlikely. "a.json" gives a name like
// ".a.json.tmp.812.0.52133". A clash is refused by the exclusive create.
std::string temporary_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return "." + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
         std::to_string(stamp & 0xffffff);
}

// An entry met on the way to a private folder: a folder is kept; a link is followed
// among the parents and refused as the folder itself.
Result check_existing_folder(const std::filesystem::path& partial, bool last) {
  // `lstat` shows a link as a link, so the last element can be refused; for a parent, `stat` then
  // looks at what the link leads to.
  struct stat st {};
  if (::lstat(partial.c_str(), &st) != 0) return std::unexpected(files_errno());
  if (S_ISDIR(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) {
    if (last) return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    if (::stat(partial.c_str(), &st) != 0) return std::unexpected(files_errno());
    if (S_ISDIR(st.st_mode)) return {};
  }
  return std::unexpected(std::make_error_code(std::errc::not_a_directory));
}

// The folder of `path`, open, and the file name in it.
std::expected<std::pair<Fd, std::string>, std::error_code> open_target_folder(const std::filesystem::path& path) {
  // "a/b/" has an empty file name and is refused. The folder stays open and later steps name
  // entries relative to it, so they act on the same folder even if its path is renamed meanwhile.
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  Fd dir(::open(folder_holding(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(files_errno());
  return std::pair<Fd, std::string>(std::move(dir), std::move(name));
}

// How `write_temporary` names and writes its file.
struct TemporaryFile {
  std::string_view chosen = {};  // the name to use; a fresh unique one when empty
  bool replace_chosen = true;    // an entry holding `chosen` is removed first (else EEXIST)
  Writer* writer = nullptr;      // the real system calls when null
};

// A new temporary file beside `name` in the open folder, holding `bytes`, synced
// and closed; its name. Nothing is left behind on failure.
std::expected<std::string, std::error_code> write_temporary(int dir, const std::string& name, std::string_view bytes,
                                                            mode_t mode, const TemporaryFile& how = {}) {
  Writer& writer = how.writer != nullptr ? *how.writer : system_writer();
  std::string tmp = how.chosen.empty() ? temporary_name(name) : std::string(how.chosen);
  // Removing a leftover lets a fixed name be used again. With `replace_chosen` off it stays, and
  // the exclusive create below fails with EEXIST.
  if (!how.chosen.empty() && how.replace_chosen && ::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(files_errno());
  }
  Fd file(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return std::unexpected(files_errno());
  auto fail = [&](std::error_code code) -> std::expected<std::string, std::error_code> {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(code);
  };
  // The umask cuts the mode given to `openat`; setting it on the descriptor gives the exact bits
  // before any content is written.
  if (auto r = writer.set_mode(file.get(), mode); !r) return fail(r.error());
  if (auto r = write_all(writer, file.get(), bytes); !r) return fail(r.error());
  if (auto r = writer.sync(file.get()); !r) return fail(r.error());
  // Closed by hand because some file systems report a failed write only at close; `release` comes
  // first so that the destructor does not close the number again.
  if (::close(file.release()) != 0) return fail(files_errno());
  return tmp;
}

// A name for a temporary file that `write_atomic` or `write_new` may take.
bool valid_temporary_name(std::string_view temporary, const std::string& name) {
  // Empty asks for a generated name. The target's own name is refused because `write_atomic` would
  // remove the target first; a "/" would lead out of the open folder, and a NUL would cut the name
  // short.
  return temporary.empty() ||
         !(temporary == "." || temporary == ".." || temporary == name ||
           temporary.find('/') != std::string_view::npos || temporary.find('\0') != std::string_view::npos);
}

}  // namespace

// Error categories are compared by address, so every code must carry this one instance.
const std::error_category& category() {
  static const FilesCategory instance;
  return instance;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

// Gives, for example, "No such file or directory (os error 2)". Both categories are tested because
// codes from `errno` are mostly system ones here, while `std::make_error_code` makes generic ones.
std::string io_error_text(const std::error_code& error) {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return error.message();
  }
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

Result Writer::set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return std::unexpected(files_errno());
  return {};
}

Writer& system_writer() {
  static SystemWriter instance;
  return instance;
}

Writer& unsynced_writer() {
  static UnsyncedWriter instance;
  return instance;
}

// Of 10 bytes, a write that takes 4 leaves the last 6 for the next round. After a failure, part of
// `bytes` may already be in the file.
Result write_all(Writer& writer, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = writer.write(fd, bytes);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(n.error());
    }
    // Without this, a writer that takes nothing would keep the loop running for ever.
    if (*n == 0) return std::unexpected(make_error_code(Errc::write_zero));
    // The `min` covers a writer that reports more than it was offered; removing more than the view
    // holds is undefined.
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  return {};
}

Result write_all(int fd, std::string_view bytes) { return write_all(system_writer(), fd, bytes); }

// Copies data ranges and skips holes, and returns the bytes written: where holes are reported, a 1
// MiB file with data only in its first 4096 bytes gives 4096. Skipped ranges are not zeroed, so
// `to` must start empty or its old bytes show through. Data appended after the `fstat` is left
// out.
std::expected<std::uint64_t, std::error_code> copy_sparse(int from, int to) {
  struct ::stat info {};
  if (::fstat(from, &info) != 0) return std::unexpected(files_errno());
  const off_t end = info.st_size;
  std::string buffer(std::size_t{1} << 18, '\0');
  std::uint64_t written = 0;
  for (off_t at = 0; at < end;) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    off_t hole = end;
    if (data < 0) {
      // Nothing but a hole from here on; a file system that cannot tell holds data.
      if (errno == ENXIO) break;
      if (errno != EINVAL) return std::unexpected(files_errno());
      data = at;
    } else {
      hole = ::lseek(from, data, SEEK_HOLE);
      if (hole < 0) return std::unexpected(files_errno());
    }
    hole = std::min(hole, end);
    if (::lseek(to, data, SEEK_SET) < 0) return std::unexpected(files_errno());
    for (off_t next = data; next < hole;) {
      const auto wanted = static_cast<std::size_t>(std::min<off_t>(hole - next, static_cast<off_t>(buffer.size())));
      const ssize_t n = ::pread(from, buffer.data(), wanted, next);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(files_errno());
      // The file was cut short while it was read: what is there is copied.
      if (n == 0) {
        hole = next;
        break;
      }
      if (auto put = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !put) {
        return std::unexpected(put.error());
      }
      next += n;
      written += static_cast<std::uint64_t>(n);
    }
    at = hole;
  }
  // Gives the copy its full size when the source ends in a hole, since no write has reached that
  // far.
  if (::ftruncate(to, end) != 0) return std::unexpected(files_errno());
  return written;
}

// Where F_FULLFSYNC exists, plain `fsync` may leave data in the drive's cache, so the full flush
// is tried first.
Result full_sync(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
    // Some file systems (network shares, FAT) refuse the full sync; fsync is the
    // strongest flush they have.
#endif
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return std::unexpected(files_errno());
  }
}

// A created, renamed or removed name is part of the folder, so flushing the file alone does not
// make it last.
Result sync_dir(const std::filesystem::path& dir) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(files_errno());
  return full_sync(folder.get());
}

// A reader of `path` sees the old content or the new, because the rename swaps in a complete file.
// A failure before the rename leaves the old file as it was; a failed folder sync is reported
// although the new file is already in place.
Result write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, std::string_view temporary,
                    Writer* writer) {
  auto target = open_target_folder(path);
  if (!target) return std::unexpected(target.error());
  auto& [dir, name] = *target;
  if (!valid_temporary_name(temporary, name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // A rename would replace a link itself and leave the file it points to unchanged, so a link is
  // refused.
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  auto tmp = write_temporary(dir.get(), name, bytes, mode, TemporaryFile{temporary, true, writer});
  if (!tmp) return std::unexpected(tmp.error());
  if (::renameat(dir.get(), tmp->c_str(), dir.get(), name.c_str()) != 0) {
    const std::error_code code = files_errno();
    ::unlinkat(dir.get(), tmp->c_str(), 0);
    return std::unexpected(code);
  }
  return full_sync(dir.get());
}

Result write_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Writer& writer) {
  auto written = write_new(path, bytes, NewFile{mode, {}, &writer});
  if (!written) return std::unexpected(written.error().code);
  return {};
}

// Creates `path` only if nothing holds the name: `linkat` fails with EEXIST for any entry, even a
// dangling link, so two callers racing for one path cannot both succeed. The step in the error
// tells how far the call came; with `sync_folder` the file is already in place.
std::expected<void, NewFileError> write_new(const std::filesystem::path& path, std::string_view bytes,
                                            const NewFile& how) {
  using Step = NewFileError::Step;
  auto failed = [](Step step, std::error_code code) { return std::unexpected(NewFileError{step, code}); };
  auto target = open_target_folder(path);
  if (!target) return failed(Step::write, target.error());
  auto& [dir, name] = *target;
  if (!valid_temporary_name(how.temporary, name)) {
    return failed(Step::write, std::make_error_code(std::errc::invalid_argument));
  }
  Writer& writer = how.writer != nullptr ? *how.writer : system_writer();
  auto tmp = write_temporary(dir.get(), name, bytes, how.mode, TemporaryFile{how.temporary, false, &writer});
  if (!tmp) return failed(Step::write, tmp.error());
  int linked = ::linkat(dir.get(), tmp->c_str(), dir.get(), name.c_str(), 0);
#ifdef RENAME_NOREPLACE
  // File systems without hard links can still refuse to replace on rename.
  if (linked != 0 && (errno == EPERM || errno == EOPNOTSUPP)) {
    // The temporary itself becomes the target, so nothing is left to unlink. If this fails too,
    // its `errno` is the one reported.
    if (::renameat2(dir.get(), tmp->c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
      if (auto synced = writer.sync(dir.get()); !synced) return failed(Step::sync_folder, synced.error());
      return {};
    }
  }
#endif
  // Saved before `unlinkat` can change `errno`. The temporary name goes either way: after a link
  // it is a second name of the same file. The folder sync comes later and so covers both changes.
  const std::error_code code = linked == 0 ? std::error_code() : files_errno();
  ::unlinkat(dir.get(), tmp->c_str(), 0);
  if (linked != 0) return failed(Step::install, code);
  if (auto synced = writer.sync(dir.get()); !synced) return failed(Step::sync_folder, synced.error());
  return {};
}

// With a mask of 022, a request of 0666 gives 0644. This matters where `fchmod` sets the mode,
// since that ignores the mask.
mode_t creation_mode(mode_t requested) {
  // The mask is the "Umask:" line of /proc/self/status; the usual 022 where that
  // cannot be read (umask(2) itself would change it for every thread meanwhile).
  mode_t mask = 022;
  if (auto status = read_file("/proc/self/status", 1 << 16, Links::refuse, Wipe::never)) {
    const std::size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      mode_t parsed = 0;
      bool digits = false;
      // The 7 characters passed over are the line break and "Umask:". The digits of "0022" build
      // up 0, 0, 2, 18, which is 022; an unexpected character leaves the usual mask.
      for (std::size_t i = at + 7; i < status->size() && (*status)[i] != '\n'; ++i) {
        const char c = (*status)[i];
        if (c == ' ' || c == '\t') continue;
        if (c < '0' || c > '7') {
          digits = false;
          break;
        }
        parsed = static_cast<mode_t>(parsed * 8 + static_cast<mode_t>(c - '0'));
        digits = true;
      }
      if (digits) mask = parsed;
    }
  }
  return requested & ~mask & 07777;
}

Result write_json_record(const std::filesystem::path& path, const nlohmann::ordered_json& value, bool final_newline) {
  std::string text = json::pretty(value);
  if (final_newline) text.push_back('\n');
  return write_atomic(path, text);
}

Result ensure_private_dir(const std::filesystem::path& path) { return ensure_dir(path, 0700, Links::refuse); }

// Unlike `ensure_private_dir`, this fails with EEXIST when the name is taken, so success means
// that this call made the folder. Missing parents are made first.
Result make_private_dir(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  while (!target.empty() && target.filename().empty() && target.has_relative_path()) target = target.parent_path();
  if (target.has_parent_path()) {
    if (auto parents = ensure_private_dir(target.parent_path()); !parents) return parents;
  }
  if (::mkdir(target.c_str(), 0700) != 0) return std::unexpected(files_errno());
  return sync_dir(folder_holding(target));
}

// `to` may already exist, but a file or link already in it makes the copy fail. Links are copied
// as links, and entries other than links, folders and regular files are passed over. What was
// copied before a failure stays.
Result copy_folder(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::function<bool(const std::filesystem::path&)>& leave_out) {
  std::error_code error;
  std::filesystem::create_directory(to, error);
  if (error) return std::unexpected(error);
  for (std::filesystem::directory_iterator entry(from, error), end; !error && entry != end; entry.increment(error)) {
    const std::filesystem::path target = to / entry->path().filename();
    const std::filesystem::file_status status = entry->symlink_status(error);
    if (error) break;
    if (leave_out && leave_out(entry->path())) continue;
    if (std::filesystem::is_symlink(status)) {
      std::filesystem::copy_symlink(entry->path(), target, error);
    } else if (std::filesystem::is_directory(status)) {
      if (auto copied = copy_folder(entry->path(), target, leave_out); !copied) return copied;
    } else if (std::filesystem::is_regular_file(status)) {
      std::filesystem::copy_file(entry->path(), target, error);
    }
    if (error) break;
  }
  if (error) return std::unexpected(error);
  return {};
}

std::filesystem::path temporary_folder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error || !folder.is_absolute()) return "/tmp";
  return folder;
}

// `mkdtemp` replaces the six X's inside `name` and makes the folder with mode 0700. `parent` must
// exist, and nothing here removes the folder again.
std::expected<std::filesystem::path, std::error_code> make_temporary_dir(const std::filesystem::path& parent,
                                                                         std::string_view prefix) {
  std::string name = (parent / std::string(prefix)).string() + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::filesystem::path(std::move(name));
}

std::expected<std::pair<Fd, std::filesystem::path>, std::error_code> make_temporary_file(
    const std::filesystem::path& parent, std::string_view prefix) {
  std::string name = (parent / std::string(prefix)).string() + "XXXXXX";
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::pair<Fd, std::filesystem::path>(std::move(fd), std::filesystem::path(std::move(name)));
}

Result ensure_dir(const std::filesystem::path& path, mode_t mode, Links links) {
  return ensure_dir(path, mode, links, system_writer());
}

// Makes the missing elements one at a time from the front. An empty path succeeds and makes
// nothing, and existing folders keep their mode.
Result ensure_dir(const std::filesystem::path& path, mode_t mode, Links links, Writer& writer) {
  // "a/b/" names the folder b: trailing empty elements name nothing new.
  std::filesystem::path target = path;
  while (!target.empty() && target.filename().empty() && target.has_relative_path()) target = target.parent_path();
  // A folder already there (not a link) is the usual case: its parents were found as
  // folders on the way to it, links among them followed, which is all the walk below
  // would ask of them.
  if (struct stat st{}; !target.empty() && ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::filesystem::path partial;
  for (auto part = target.begin(); part != target.end(); ++part) {
    partial /= *part;
    if (part->empty() || *part == "/") continue;
    const bool last = std::next(part) == target.end() && links == Links::refuse;
    struct stat st {};
    // Only ENOENT means that the element can be made; any other failure goes to the check, whose
    // own `lstat` reports it.
    if (::lstat(partial.c_str(), &st) == 0 || errno != ENOENT) {
      if (auto r = check_existing_folder(partial, last); !r) return r;
      continue;
    }
    const mode_t made_mode = part->native() == platform::product_folder_name ? 0700 : mode;
    if (::mkdir(partial.c_str(), made_mode) != 0) {
      if (errno != EEXIST) return std::unexpected(files_errno());
      // Another process made it first; it must be a folder all the same.
      if (auto r = check_existing_folder(partial, last); !r) return r;
      continue;
    }
    // The new name is flushed before anything is made inside it, so a lasting child does not end
    // up under a lost parent.
    Fd holding(::open(folder_holding(partial).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!holding) return std::unexpected(files_errno());
    if (auto r = writer.sync(holding.get()); !r) return r;
  }
  return {};
}

namespace {

// Opens a regular file for reading as the whole-file readers do: O_NONBLOCK keeps a
// FIFO at the path from blocking the open (it changes nothing for regular files),
// a folder is EISDIR and any other non-regular entry `not_regular_file`.
std::expected<Fd, std::error_code> open_regular_for_reading(const std::filesystem::path& path, Links links,
                                                            struct stat& st) {
  const int no_follow = links == Links::follow ? 0 : O_NOFOLLOW;
  Fd fd(::open(path.c_str(), O_RDONLY | no_follow | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(files_errno());
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(files_errno());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(Errc::not_regular_file));
  return fd;
}

}  // namespace

// Opened without O_TRUNC: the old content is cut only once the entry has proved to be a regular
// file and its mode is 0600, so a refused entry keeps its content.
std::expected<Fd, std::error_code> open_private_truncated(const std::filesystem::path& path) {
  // O_NONBLOCK makes a FIFO without a reader fail with ENXIO instead of waiting; it is taken off
  // again below.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) return std::unexpected(files_errno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(files_errno());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(Errc::not_regular_file));
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return std::unexpected(files_errno());
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(files_errno());
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(files_errno());
  return fd;
}

namespace {

// The whole-file read behind `read_file` and `read_head`; `size`, when given, gets
// the file's size as its metadata gives it when opened.
std::expected<std::string, std::error_code> read_opened(const std::filesystem::path& path, std::size_t limit,
                                                        Links links, Wipe wipe, Beyond beyond, std::uint64_t* size) {
  struct stat st {};
  auto opened = open_regular_for_reading(path, links, st);
  if (!opened) return std::unexpected(opened.error());
  const Fd fd = std::move(*opened);
  if (size != nullptr) *size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (beyond == Beyond::refuse && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::string out;
  auto failed = [&](std::error_code code) -> std::expected<std::string, std::error_code> {
    if (wipe == Wipe::on_failure) platform::wipe(out);
    return std::unexpected(code);
  };
  if (st.st_size > 0) out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit) + 1);
  char buf[65536];
  for (;;) {
    // Never more than one byte past the limit, however large the file has grown
    // (a cut read stops at the limit itself).
    const std::size_t room = limit - out.size();
    if (beyond == Beyond::cut && room == 0) break;
    // The extra byte tells a file that ends at the limit from a longer one. With a limit of 10 the
    // read asks for 11: getting 11 is `file_too_large`, while after 10 the next read, for 1, finds
    // the end. Under `cut` it asks for 10 and stops.
    const std::size_t want = room >= sizeof buf ? sizeof buf : (beyond == Beyond::cut ? room : room + 1);
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(files_errno());
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return failed(std::make_error_code(std::errc::file_too_large));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t limit, Links links,
                                                      Wipe wipe, Beyond beyond) {
  return read_opened(path, limit, links, wipe, beyond, nullptr);
}

Result read_pieces(const std::filesystem::path& path, const std::function<void(std::string_view)>& piece, Links links,
                   std::size_t piece_size) {
  return read_pieces_until(
      path,
      [&](std::string_view bytes) {
        piece(bytes);
        return true;
      },
      links, piece_size);
}

// Success means either the end of the file or a `piece` that returned false. The view is valid
// only during the call, as the next read overwrites the buffer.
Result read_pieces_until(const std::filesystem::path& path, const std::function<bool(std::string_view)>& piece,
                         Links links, std::size_t piece_size) {
  struct stat st {};
  auto opened = open_regular_for_reading(path, links, st);
  if (!opened) return std::unexpected(opened.error());
  // A size of 0 becomes 1, because reading 0 bytes returns 0 and would look like the end.
  std::string buffer(std::max<std::size_t>(piece_size, 1), '\0');
  for (;;) {
    const ssize_t n = ::read(opened->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files_errno());
    }
    if (n == 0 || !piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return {};
  }
}

// Compares spellings only; links and ".." are not resolved. A slash must follow the root, so
// "/a/b/c" lies under "/a/b" but "/a/bc" does not. "/" is handled apart because it already ends in
// that slash.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::string_view p = path.native();
  const std::string_view r = root.native();
  if (r == "/") return p.starts_with('/');
  return p.starts_with(r) && (p.size() == r.size() || p[r.size()] == '/');
}

// Opens the entry, following links, and asks the kernel for its name. O_PATH needs no read
// permission on the file and does not wait on a FIFO.
std::expected<std::filesystem::path, std::error_code> real_path(const std::filesystem::path& path) {
  const Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return std::unexpected(files_errno());
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(proc, target.data(), target.size());
  if (n > 0 && static_cast<std::size_t>(n) < target.size() && target[0] == '/') {
    target.resize(static_cast<std::size_t>(n));
    // An entry removed since the open is named with a " (deleted)" mark: ask again below.
    if (!target.ends_with(" (deleted)")) return std::filesystem::path(std::move(target));
  }
  // Also reached when the link text may have been cut, is no absolute path, or belongs to a file
  // whose real name ends in " (deleted)".
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(files_errno());
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

std::expected<Head, std::error_code> read_head(const std::filesystem::path& path, std::size_t limit, Links links) {
  Head head;
  auto bytes = read_opened(path, limit, links, Wipe::never, Beyond::cut, &head.size);
  if (!bytes) return std::unexpected(bytes.error());
  head.bytes = std::move(*bytes);
  return head;
}

// `piece` gets the very bytes written to the copy, so a digest of them describes the copy even if
// the file changes meanwhile. It may have been called before a failure, so what it gathered counts
// only on success.
std::expected<Fd, std::error_code> sealed_copy(const std::filesystem::path& path, std::size_t limit,
                                               const std::function<void(std::string_view)>& piece, Links links) {
#if defined(__linux__)
  struct stat st {};
  auto opened = open_regular_for_reading(path, links, st);
  if (!opened) return std::unexpected(opened.error());
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  Fd copy(::memfd_create("sealed-copy", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy) return std::unexpected(files_errno());
  std::string buffer(std::size_t{1} << 18, '\0');
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(opened->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files_errno());
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > limit) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
    if (auto written = write_all(copy.get(), bytes); !written) return std::unexpected(written.error());
    piece(bytes);
  }
  // The seals fix size and content, and F_SEAL_SEAL fixes the seals themselves. They come last
  // because they stop writing.
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(files_errno());
  }
  return copy;
#else
  (void)path, (void)limit, (void)piece, (void)links;
  return std::unexpected(std::make_error_code(std::errc::function_not_supported));
#endif
}

// Opening through `/proc` gives a separate offset starting at 0 and read access only; a `dup`
// would share the offset, which `sealed_copy` leaves at the end.
std::expected<Fd, std::error_code> reopen_sealed(const Fd& copy) {
  const std::string self = "/proc/self/fd/" + std::to_string(copy.get());
  Fd fresh(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fresh) return std::unexpected(files_errno());
  return fresh;
}

// Gives lines from last to first, without their breaks, until `line` returns false: "a\nb\n" gives
// "b", then "a". An empty file gives no call, and a lone line break gives one empty line. The view
// is valid only during the call, and lines appended after the open are not seen.
Result read_lines_backward(const std::filesystem::path& path, const std::function<bool(std::string_view)>& line,
                           Links links) {
  struct stat st {};
  auto opened = open_regular_for_reading(path, links, st);
  if (!opened) return std::unexpected(opened.error());
  constexpr std::size_t piece = std::size_t{1} << 16;
  std::string pending;  // the start of the file's unread part is before it
  off_t end = st.st_size;
  bool skipped_final_break = false;
  while (end > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end, static_cast<off_t>(piece)));
    std::string chunk(want, '\0');
    std::size_t have = 0;
    while (have < want) {
      const ssize_t n = ::pread(opened->get(), chunk.data() + have, want - have,
                                end - static_cast<off_t>(want) + static_cast<off_t>(have));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(files_errno());
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (have != want) return std::unexpected(files_errno());
    end -= static_cast<off_t>(want);
    // What is left in `pending` is the end of a line that starts in an earlier piece, so that
    // piece goes before it.
    pending.insert(0, chunk);
    if (!skipped_final_break) {
      // A line break that ends the file ends the last line; it starts none.
      if (!pending.empty() && pending.back() == '\n') pending.pop_back();
      skipped_final_break = true;
    }
    std::size_t cut;
    while ((cut = pending.rfind('\n')) != std::string::npos) {
      if (!line(std::string_view(pending).substr(cut + 1))) return {};
      pending.resize(cut);
    }
  }
  // The first line of the file has no break before it, so the loop above leaves it here.
  if (skipped_final_break) line(pending);
  return {};
}

}  // namespace platform::files
