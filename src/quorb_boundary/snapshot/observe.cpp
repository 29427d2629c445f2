/*
 * Walks a folder tree into a snapshot, hashing regular files on worker threads and reusing digests
 * remembered from earlier walks. The calling thread lists folders and records folders, links and
 * special files itself; a file with no remembered digest goes through a bounded queue to the
 * workers, which leave outcomes in `Shared` for the caller to merge after joining them. Names are
 * opened relative to an already open folder handle and without following links. The digest map is
 * shared by the whole process under a mutex, keyed by file status, and can be saved to and loaded
 * from a store file.
 */
#include "quorb_boundary/snapshot/observe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/queue.h"

namespace quorb_boundary::snapshot::observe {

namespace {

// O_NOFOLLOW makes the open fail if a link has taken the name's place. O_NONBLOCK keeps it from
// waiting for a writer if a fifo has.
constexpr int folder_flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr int file_flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t chunk_bytes = 65'536;
constexpr std::size_t job_capacity = 64;
constexpr std::size_t max_workers = 8;
constexpr std::size_t link_start = 1'024;
constexpr std::size_t link_bound = 65'536;
constexpr std::string_view opened_changed = "changed while it was being opened";
constexpr std::string_view read_changed = "changed while it was being read";

using SharedFd = std::shared_ptr<const platform::Fd>;

std::string os_text(int number) {
  return platform::files::io_error_text(std::error_code(number, std::generic_category()));
}

Time modified_of(const struct stat& status) {
#if defined(__APPLE__)
  return {static_cast<std::int64_t>(status.st_mtimespec.tv_sec),
          static_cast<std::int64_t>(status.st_mtimespec.tv_nsec)};
#else
  return {static_cast<std::int64_t>(status.st_mtim.tv_sec), static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
#endif
}

Time changed_of(const struct stat& status) {
#if defined(__APPLE__)
  return {static_cast<std::int64_t>(status.st_ctimespec.tv_sec),
          static_cast<std::int64_t>(status.st_ctimespec.tv_nsec)};
#else
  return {static_cast<std::int64_t>(status.st_ctim.tv_sec), static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
#endif
}

// A negative size becomes the largest count, so it trips the byte limit instead of passing as a
// small number.
std::uint64_t size_of(const struct stat& status) {
  return status.st_size < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(status.st_size);
}

// The status-change time is part of the key because a program can set a file's modification time
// back after rewriting it, but that very call moves the change time on.
Stamp stamp_of(const struct stat& status) {
  const Time modified = modified_of(status);
  const Time changed = changed_of(status);
  return Stamp{modified.seconds,
               modified.nanoseconds,
               changed.seconds,
               changed.nanoseconds,
               static_cast<std::int64_t>(status.st_dev),
               static_cast<std::uint64_t>(status.st_ino),
               size_of(status),
               static_cast<std::uint32_t>(status.st_mode)};
}

// Only the permission, set-id and sticky bits are kept in the mode; the file type is already held
// by `kind`.
Entry base_entry(Entry::Kind kind, const struct stat& status) {
  Entry entry;
  entry.kind = kind;
  entry.identity = std::pair<std::uint64_t, std::uint64_t>(static_cast<std::uint64_t>(status.st_dev),
                                                           static_cast<std::uint64_t>(status.st_ino));
  entry.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
  return entry;
}

Entry file_entry(const struct stat& status, const platform::Digest32& digest) {
  Entry entry = base_entry(Entry::Kind::File, status);
  entry.modified = modified_of(status);
  entry.size = size_of(status);
  entry.digest = digest;
  return entry;
}

// Same size, modification time and permission bits.
bool steady(const struct stat& before, const struct stat& after) {
  return size_of(before) == size_of(after) && modified_of(before) == modified_of(after) &&
         (before.st_mode & 07777) == (after.st_mode & 07777);
}

// Mixes in all eight stamp fields. The last shift folds high bits into the low ones, which matter
// most when a bucket is picked.
struct StampHash {
  std::size_t operator()(const Stamp& s) const {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint64_t part :
         {static_cast<std::uint64_t>(s.modified_seconds), static_cast<std::uint64_t>(s.modified_nanoseconds),
          static_cast<std::uint64_t>(s.changed_seconds), static_cast<std::uint64_t>(s.changed_nanoseconds),
          static_cast<std::uint64_t>(s.device), s.inode, s.size, static_cast<std::uint64_t>(s.mode)}) {
      h = (h ^ part) * 1099511628211ull;
    }
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// The mutex guards both the map and the flag, and each function that touches them takes it for its
// whole access.
struct Reuse {
  std::mutex mutex;
  std::unordered_map<Stamp, platform::Digest32, StampHash> digests;
  bool poisoned = false;  // an update failed half-way; nothing is trusted any more
};

// The map is never destroyed, so a thread still running at process exit can't find it gone.
Reuse& reuse() {
  static Reuse* map = new Reuse();  // lives as long as the process, used by every walk
  return *map;
}

// What hashing one file gives.
struct Failed {
  std::string message;
};
// The byte limit was passed, or the file was skipped because it had been passed already.
struct Limit {};
using Hashed = std::variant<Entry, Failed, Limit>;

// A job shares ownership of its folder's handle, so the folder stays open until the worker has
// opened the file, even after the listing has moved on.
struct Job {
  std::string path;
  std::string name;
  SharedFd folder;
};

// One walk's state, shared by the listing thread and the workers. `bytes` counts hashed content
// and the sizes of files whose digest was reused; `stop` only ever goes from false to true.
// `results` needs its mutex until the workers are joined.
struct Shared {
  std::uint64_t byte_limit = 0;
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> stop{false};
  const Seams* seams = nullptr;
  std::mutex results_mutex;
  std::vector<std::pair<std::string, Hashed>> results;
};

// Adds to the byte counter; true when it now exceeds the limit.
bool count_bytes(Shared& shared, std::uint64_t bytes) {
  // The addition is atomic, so each caller judges its own running total. With a limit of 100,
  // going from 90 to 100 passes and going from 90 to 101 doesn't. A sum that wraps counts as the
  // largest value.
  const std::uint64_t before = shared.bytes.fetch_add(bytes);
  const std::uint64_t after = before + bytes < before ? std::numeric_limits<std::uint64_t>::max() : before + bytes;
  return after > shared.byte_limit;
}

// Opens the name afresh and trusts only the status of that handle, since the file may have been
// replaced after it was listed. The status is taken before and after reading; a digest is returned
// only if the two agree.
Hashed hash_file(int folder, const std::string& name, const std::string& path, Shared& shared) {
  platform::Fd fd(::openat(folder, name.c_str(), file_flags));
  if (!fd) return Failed{os_text(errno)};
  struct stat first {};
  if (::fstat(fd.get(), &first) != 0) return Failed{os_text(errno)};
  if (!S_ISREG(first.st_mode)) return Failed{std::string(opened_changed)};
  const Stamp stamp = stamp_of(first);
  // The file's stamp may have become known since the listing looked, for instance through another
  // hard link or a walk on another thread.
  if (auto digest = reused(stamp)) {
    // A reused digest costs its full size against the limit, so a tree doesn't fit merely because
    // its digests were remembered.
    if (count_bytes(shared, size_of(first))) return Limit{};
    return file_entry(first, *digest);
  }
  // Taken before the first read, because `settled` must judge the file's times against the moment
  // reading began.
  const auto started = shared.seams && shared.seams->now ? shared.seams->now() : std::chrono::system_clock::now();
  platform::Sha256 hash;
  std::unique_ptr<char[]> buffer(new char[chunk_bytes]);
  for (;;) {
    if (shared.seams && shared.seams->before_read) shared.seams->before_read(path);
    const ssize_t got = ::read(fd.get(), buffer.get(), chunk_bytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failed{os_text(errno)};
    }
    if (got == 0) break;
    // Counted as the data arrives, not from the status size, so a file that grows while it is read
    // still runs into the limit.
    if (count_bytes(shared, static_cast<std::uint64_t>(got))) return Limit{};
    hash.update(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
  }
  struct stat last {};
  if (::fstat(fd.get(), &last) != 0) return Failed{os_text(errno)};
  // A difference means the digest may mix old and new content, so the file becomes a fault instead
  // of an entry.
  if (!steady(first, last) || !(stamp_of(last) == stamp)) return Failed{std::string(read_changed)};
  const platform::Digest32 digest = hash.finish();
  // A file changed very recently could be changed again within the same clock tick and keep its
  // stamp. Its digest is good for this snapshot but is not remembered.
  if (stamp.settled(started)) keep(stamp, digest);
  return file_entry(first, digest);
}

void hash_and_report(const Job& job, Shared& shared) {
  // Once the walk has stopped, jobs still in the queue are answered without opening their files,
  // so the queue drains quickly.
  Hashed outcome = shared.stop.load() ? Hashed(Limit{}) : hash_file(job.folder->get(), job.name, job.path, shared);
  if (std::holds_alternative<Limit>(outcome)) shared.stop.store(true);
  std::lock_guard lock(shared.results_mutex);
  shared.results.emplace_back(job.path, std::move(outcome));
}

// The root's path is empty, so its children get no leading slash: "" and "a" give "a", then "a"
// and "b" give "a/b".
std::string joined(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string path = folder;
  path += '/';
  path += name;
  return path;
}

// The state of one walk, owned by the calling thread.
class Walk {
 public:
  Walk(std::size_t entry_limit, std::uint64_t byte_limit) : entry_limit_(entry_limit), byte_limit_(byte_limit) {}

  // Faults past the bound are dropped, so the earliest ones are kept. The list still isn't empty,
  // which is what marks the snapshot incomplete.
  void fault(Fault fault) {
    if (faults.size() < fault_limit) faults.push_back(std::move(fault));
  }
  void read(const std::string& path, int number) { fault(Fault::read(path, os_text(number))); }

  std::vector<Fault> faults;
  std::map<std::string, Entry, ComponentLess> entries;
  // Starts at 1 because the root counts as an entry: a limit of 3 admits the root and two names.
  std::size_t seen = 1;
  bool byte_limit_reached = false;
  std::size_t entry_limit_;
  std::uint64_t byte_limit_;
};

// A folder found but not yet opened. The device and inode come from listing its parent and are
// checked again once it is open. Holding the parent's handle lets it be opened by name alone.
struct Pending {
  std::string path;
  std::string name;  // empty for the root
  SharedFd parent;   // the root's own handle for the root
  dev_t device = 0;
  ino_t inode = 0;
};

// Reads a link's text inside the folder; none after recording a fault.
std::optional<std::string> link_text(Walk& walk, int folder, const std::string& name, const std::string& path) {
  for (std::size_t size = link_start;; size *= 2) {
    std::string buffer(size, '\0');
    const ssize_t got = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
    if (got < 0) {
      walk.read(path, errno);
      return std::nullopt;
    }
    // readlinkat cuts a long text short without an error, so only a result smaller than the buffer
    // is known to be whole. A text of exactly 1,024 bytes fills the first buffer and is read again
    // with 2,048.
    if (static_cast<std::size_t>(got) < size) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer;
    }
    if (size >= link_bound) {
      walk.fault(Fault::read(path, "a link target exceeded the read bound"));
      return std::nullopt;
    }
  }
}

// These words become the entry's `other_kind`, which goes into the snapshot digest and decides
// whether a change counts as retyped.
std::string_view special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISCHR(mode)) return "char device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "other";
}

// The names of a folder, through a duplicate of its handle; none after a fault.
std::optional<std::vector<std::string>> folder_names(Walk& walk, int folder, const std::string& path) {
  // fdopendir takes over the handle it gets and closedir closes it, so the shared folder handle
  // must not be passed itself. The duplicate shares its read position with the original, which is
  // fine because a folder handle is listed once.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    walk.read(path, errno);
    return std::nullopt;
  }
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    // Saved first, because close may overwrite errno.
    const int number = errno;
    ::close(copy);
    walk.read(path, number);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int number = errno;
  ::closedir(listing);
  if (number != 0) {
    walk.read(path, number);
    // Names read before the error are discarded, so a folder is listed in full or not at all.
    return std::nullopt;
  }
  return names;
}

// Lists the tree from the root; `hash` takes each file whose digest is not known.
template <class Hash>
void list_tree(Walk& walk, SharedFd root, Shared& shared, Hash&& hash) {
  // An explicit stack keeps deep trees off the call stack. The folder found last is listed first;
  // the entry map restores a fixed order.
  std::vector<Pending> stack;
  stack.push_back(Pending{"", "", root, 0, 0});
  while (!stack.empty()) {
    if (shared.stop.load()) return;
    Pending pending = std::move(stack.back());
    stack.pop_back();
    SharedFd folder = pending.parent;
    // The root has no name and is already open, and its entry was made by `walk`; other folders
    // are opened here through their parent's handle.
    if (!pending.name.empty()) {
      platform::Fd opened(::openat(pending.parent->get(), pending.name.c_str(), folder_flags));
      if (!opened) {
        walk.read(pending.path, errno);
        continue;
      }
      struct stat status {};
      if (::fstat(opened.get(), &status) != 0) {
        walk.read(pending.path, errno);
        continue;
      }
      // Another folder may have taken the name since the parent was listed. A different device or
      // inode gives a fault, and nothing beneath it is listed.
      if (!S_ISDIR(status.st_mode) || status.st_dev != pending.device || status.st_ino != pending.inode) {
        walk.fault(Fault::read(pending.path, std::string(opened_changed)));
        continue;
      }
      walk.entries.emplace(pending.path, base_entry(Entry::Kind::Directory, status));
      folder = std::make_shared<const platform::Fd>(std::move(opened));
    }
    // Keeps the subtraction below from wrapping, as it would with a limit of 0 and the root
    // already counted as 1.
    if (walk.seen > walk.entry_limit_) {
      walk.fault(Fault::entries(walk.entry_limit_));
      return;
    }
    auto names = folder_names(walk, folder->get(), pending.path);
    if (!names) continue;
    // Gives up before looking at a single name if the folder can't fit: with a limit of 10 and 4
    // seen, 7 names are too many. `stop` isn't set, so files already queued are still hashed.
    if (names->size() > walk.entry_limit_ - walk.seen) {
      walk.fault(Fault::entries(walk.entry_limit_));
      return;
    }
    for (const std::string& name : *names) {
      if (++walk.seen > walk.entry_limit_) {
        walk.fault(Fault::entries(walk.entry_limit_));
        return;
      }
      const std::string path = joined(pending.path, name);
      struct stat status {};
      if (::fstatat(folder->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        walk.read(path, errno);
        continue;
      }
      if (S_ISDIR(status.st_mode)) {
        // Only stacked here; the folder's entry is added once it has been opened and checked, so
        // one that can't be opened leaves a fault and no entry.
        stack.push_back(Pending{path, name, folder, status.st_dev, status.st_ino});
      } else if (S_ISLNK(status.st_mode)) {
        if (auto text = link_text(walk, folder->get(), name, path)) {
          Entry entry = base_entry(Entry::Kind::Symlink, status);
          entry.target = std::move(*text);
          walk.entries.emplace(path, std::move(entry));
        }
      } else if (!S_ISREG(status.st_mode)) {
        Entry entry = base_entry(Entry::Kind::Other, status);
        entry.other_kind = std::string(special_kind(status.st_mode));
        walk.entries.emplace(path, std::move(entry));
      } else if (auto digest = reused(stamp_of(status))) {
        // A remembered digest for this exact status spares opening the file, but its size still
        // counts towards the byte limit.
        if (count_bytes(shared, size_of(status))) {
          shared.stop.store(true);
          walk.byte_limit_reached = true;
          return;
        }
        walk.entries.emplace(path, file_entry(status, *digest));
      } else {
        // `hash` returns false when the job could not be queued. `stop` is checked as well because
        // hashing on this thread may just have hit the limit.
        if (!hash(Job{path, name, folder}) || shared.stop.load()) return;
      }
    }
  }
}

// Opens the canonical root one component at a time, never through a link.
std::expected<platform::Fd, std::string> open_root(const std::filesystem::path& canonical) {
  if (!canonical.is_absolute()) return std::unexpected(std::string("snapshot root must be absolute"));
  // The path was resolved beforehand, so a link met on the way down was put there since, and
  // O_NOFOLLOW makes that step fail. For a root of "/" there are no further names and this handle
  // is the result.
  platform::Fd folder(::open("/", folder_flags));
  if (!folder) return std::unexpected(os_text(errno));
  std::vector<std::string> names;
  bool leading = true;
  for (const std::filesystem::path& part : canonical) {
    if (leading) {
      leading = false;
      if (part == "/") continue;
    }
    names.push_back(part.string());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return std::unexpected(std::string("snapshot root is not canonical"));
    }
    // The root itself is opened without insisting on a folder, so that a root that
    // is a file is reported as "not a directory" by its status.
    const int flags = i + 1 == names.size() ? (folder_flags & ~O_DIRECTORY) : folder_flags;
    platform::Fd next(::openat(folder.get(), name.c_str(), flags));
    if (!next) return std::unexpected(os_text(errno));
    folder = std::move(next);
  }
  return folder;
}

}  // namespace

// Both times must lie more than two seconds before the moment. For 100.5 s the bound is 98.5 s: a
// time of 98.4 s passes, 98.5 s itself doesn't.
bool Stamp::settled(std::chrono::system_clock::time_point moment) const {
  const auto limit = moment - std::chrono::seconds(2);
  const auto since = limit.time_since_epoch();
  // A moment less than two seconds after the epoch settles nothing. From here on the value isn't
  // negative, so the split into seconds and nanoseconds needs no sign handling.
  if (since.count() < 0) return false;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const std::int64_t seconds = whole.count();
  const std::int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count();
  const auto before = [&](std::int64_t s, std::int64_t n) { return s < seconds || (s == seconds && n < nanoseconds); };
  return before(modified_seconds, modified_nanoseconds) && before(changed_seconds, changed_nanoseconds);
}

// A C string ends at its first NUL, so a name such as "a", NUL, "b" would open "a" instead.
std::expected<std::string, std::string> cstring(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("a name containing NUL cannot be opened"));
  }
  return std::string(name);
}

std::optional<platform::Digest32> reused(const Stamp& stamp) {
  Reuse& map = reuse();
  std::lock_guard lock(map.mutex);
  // A poisoned map answers like an empty one, so files are simply hashed again.
  if (map.poisoned) return std::nullopt;
  auto found = map.digests.find(stamp);
  if (found == map.digests.end()) return std::nullopt;
  return found->second;
}

void keep(const Stamp& stamp, const platform::Digest32& digest) {
  Reuse& map = reuse();
  std::lock_guard lock(map.mutex);
  if (map.poisoned) return;
  try {
    // A full map is emptied rather than trimmed entry by entry; the cost is hashing those files
    // again in later walks.
    if (map.digests.size() > reuse_limit - 1) map.digests.clear();
    map.digests.insert_or_assign(stamp, digest);
  } catch (...) {
    // Forgetting a digest only costs time, so the failure is not passed on and the walk continues
    // without reuse.
    map.poisoned = true;
  }
}

std::size_t remembered() {
  Reuse& map = reuse();
  std::lock_guard lock(map.mutex);
  return map.poisoned ? 0 : map.digests.size();
}

void forget() {
  Reuse& map = reuse();
  std::lock_guard lock(map.mutex);
  // A poisoned map stays poisoned.
  map.digests.clear();
}

namespace {

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads from the last byte down so that the first ends up lowest: the bytes 02 01 give 0x0102. The
// cast stops bytes above 0x7F from spreading their sign into the value.
std::uint64_t get_le(std::string_view bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

// Adds a store's records to the process's map and returns how many it read. An unreadable,
// oversized or malformed store counts as empty, since losing it only means hashing again.
std::size_t recall(const std::filesystem::path& store) {
  auto bytes = platform::files::read_file(store, store_header.size() + store_record * reuse_limit,
                                          platform::files::Links::refuse, platform::files::Wipe::never);
  if (!bytes) return 0;
  const std::string_view data = *bytes;
  // The size is checked first, so the record reads below stay inside the data and a truncated
  // store is refused as a whole.
  if (data.size() < store_header.size() || (data.size() - store_header.size()) % store_record != 0 ||
      !data.starts_with(store_header)) {
    return 0;
  }
  const std::size_t count = (data.size() - store_header.size()) / store_record;
  if (count > reuse_limit) return 0;
  Reuse& map = reuse();
  std::lock_guard lock(map.mutex);
  if (map.poisoned) return 0;
  try {
    // If both sets don't fit, the loaded records replace the ones held. Otherwise they are merged,
    // and a loaded digest wins for an equal stamp.
    if (!map.digests.empty() && map.digests.size() + count > reuse_limit) map.digests.clear();
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t at = store_header.size() + store_record * k;
      Stamp stamp;
      // The offsets mirror the order in which `remember` writes: three 8-byte fields, the 4-byte
      // mode at 24, four 8-byte times from 28, then the digest at 60. Change both functions
      // together.
      stamp.device = static_cast<std::int64_t>(get_le(data, at, 8));
      stamp.inode = get_le(data, at + 8, 8);
      stamp.size = get_le(data, at + 16, 8);
      stamp.mode = static_cast<std::uint32_t>(get_le(data, at + 24, 4));
      stamp.modified_seconds = static_cast<std::int64_t>(get_le(data, at + 28, 8));
      stamp.modified_nanoseconds = static_cast<std::int64_t>(get_le(data, at + 36, 8));
      stamp.changed_seconds = static_cast<std::int64_t>(get_le(data, at + 44, 8));
      stamp.changed_nanoseconds = static_cast<std::int64_t>(get_le(data, at + 52, 8));
      platform::Digest32 digest{};
      std::memcpy(digest.data(), data.data() + at + 60, digest.size());
      map.digests.insert_or_assign(stamp, digest);
    }
  } catch (...) {
    map.poisoned = true;
    return 0;
  }
  return count;
}

std::expected<void, std::string> remember(const std::filesystem::path& store) {
  std::string buffer;
  {
    // The lock covers only building the buffer, so other walks don't wait for the disk.
    Reuse& map = reuse();
    std::lock_guard lock(map.mutex);
    if (map.poisoned) return std::unexpected(std::string("the digest store is poisoned"));
    buffer.reserve(store_header.size() + store_record * map.digests.size());
    buffer.append(store_header);
    for (const auto& [stamp, digest] : map.digests) {
      put_le(buffer, static_cast<std::uint64_t>(stamp.device), 8);
      put_le(buffer, stamp.inode, 8);
      put_le(buffer, stamp.size, 8);
      put_le(buffer, stamp.mode, 4);
      put_le(buffer, static_cast<std::uint64_t>(stamp.modified_seconds), 8);
      put_le(buffer, static_cast<std::uint64_t>(stamp.modified_nanoseconds), 8);
      put_le(buffer, static_cast<std::uint64_t>(stamp.changed_seconds), 8);
      put_le(buffer, static_cast<std::uint64_t>(stamp.changed_nanoseconds), 8);
      buffer.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
  }
  std::filesystem::path temporary = store.filename();
  // The process number keeps two processes saving the same store from sharing a temporary file:
  // "digests.bin" in process 4321 gives "digests.tmp-4321".
  temporary.replace_extension(fmt::format("tmp-{}", static_cast<long>(::getpid())));
  if (auto written = platform::files::write_atomic(store, buffer, 0600, temporary.string()); !written) {
    return std::unexpected(platform::files::io_error_text(written.error()));
  }
  return {};
}

Snapshot walk(const std::filesystem::path& root, std::size_t entry_limit, std::uint64_t byte_limit,
              const Seams& seams) {
  Snapshot snapshot;
  std::error_code error;
  // Resolves links in the given path once; `open_root` then follows none. It also fails for a root
  // that doesn't exist.
  const std::filesystem::path canonical = std::filesystem::canonical(root, error);
  if (error) {
    snapshot.root = root;
    snapshot.faults.push_back(Fault::root(root, platform::files::io_error_text(error)));
    return snapshot;
  }
  auto opened = open_root(canonical);
  struct stat status {};
  std::string failure;
  if (!opened) {
    failure = opened.error();
  } else if (::fstat(opened->get(), &status) != 0) {
    failure = os_text(errno);
  } else if (!S_ISDIR(status.st_mode)) {
    failure = "not a directory";
  }
  // Without an open root there is nothing to list, so the snapshot carries this one fault, no
  // entries, and the path as the caller gave it.
  if (!failure.empty()) {
    snapshot.root = root;
    snapshot.faults.push_back(Fault::root(canonical, std::move(failure)));
    return snapshot;
  }
  Walk state(entry_limit, byte_limit);
  // The status comes from the open handle, so the entry describes the very folder that gets
  // listed.
  state.entries.emplace("", base_entry(Entry::Kind::Directory, status));
  SharedFd root_fd = std::make_shared<const platform::Fd>(std::move(*opened));

  Shared shared;
  shared.byte_limit = byte_limit;
  shared.seams = &seams;
  platform::queue::Bounded<Job> jobs(job_capacity);
  std::vector<std::thread> workers;
  const unsigned parallel = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; one worker is used then.
  const std::size_t wanted = parallel == 0 ? 1 : std::min<std::size_t>(parallel, max_workers);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      workers.emplace_back([&jobs, &shared] {
        while (std::optional<Job> job = jobs.pop()) hash_and_report(*job, shared);
      });
    } catch (const std::system_error&) {
      break;  // no more threads: the ones started (or the calling thread) hash
    }
  }
  // With no worker to empty the queue, files are hashed on this thread as they are found.
  if (workers.empty()) {
    list_tree(state, root_fd, shared, [&shared](Job job) {
      hash_and_report(job, shared);
      return true;
    });
  } else {
    list_tree(state, root_fd, shared,
              [&jobs](Job job) { return jobs.push(std::move(job)) == platform::queue::Pushed::Queued; });
  }
  // Closing lets the workers' loops end; joining first would wait forever. They refer to `jobs`
  // and `shared` on this stack frame, so they must finish before it goes.
  jobs.close_sender();
  for (std::thread& worker : workers) worker.join();

  std::vector<std::pair<std::string, std::string>> failures;
  // The workers are gone, so the results can be read without the mutex.
  for (auto& [path, outcome] : shared.results) {
    if (Entry* entry = std::get_if<Entry>(&outcome)) {
      state.entries.emplace(path, std::move(*entry));
    } else if (Failed* failed = std::get_if<Failed>(&outcome)) {
      failures.emplace_back(path, std::move(failed->message));
    } else {
      state.byte_limit_reached = true;
    }
  }
  // Workers finish in no fixed order. Sorting by path before the fault bound applies makes the
  // kept faults, and the digest over them, independent of thread timing.
  std::stable_sort(failures.begin(), failures.end(),
                   [](const auto& a, const auto& b) { return ComponentLess()(a.first, b.first); });
  for (auto& [path, message] : failures) state.fault(Fault::read(path, std::move(message)));
  // However many files were skipped, the limit is reported once, after the read faults.
  if (state.byte_limit_reached || shared.stop.load()) state.fault(Fault::bytes(byte_limit));
  snapshot.root = canonical;
  snapshot.faults = std::move(state.faults);
  snapshot.entries = std::move(state.entries);
  return snapshot;
}

}  // namespace quorb_boundary::snapshot::observe
