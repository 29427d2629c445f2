// The wall's part for the run's own folder (a part of `wall`): what `Folder` holds, the
// homes' layers, the mount points the wall made on this computer and the locks that
// keep a point until no run's sandbox has it.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/locked_file.h"
#include "platform/sha256.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_parts.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

// Which runs of this account use a mount point the wall made on this computer:
// each holds a shared lock on the point's lock file from before its sandbox starts
// until its own folder is dropped, and a point is removed only under the exclusive
// lock, when no other run's sandbox can have it mounted (a point removed while it is
// mounted in another sandbox takes that mount away there). The lock files are in
// "/tmp/pellumbrix-walls-UID", which no sandbox shows; where that folder is not this
// account's alone, nothing is locked and nothing removed. A point's lock file goes
// with the point, under the exclusive lock; a run that opened it meanwhile finds it
// gone once it holds its lock and opens it anew. Any thread may call these.
class WallPointLocks {
 public:
  static WallPointLocks& one() {
    static WallPointLocks locks;
    return locks;
  }

  // Takes the shared lock of each point for the run whose own folder is `own`.
  void take(const fs::path& own, const std::vector<MountPoint>& points) {
    if (points.empty()) return;
    const auto folder = lock_folder();
    if (!folder) return;
    std::vector<platform::Fd> taken;
    for (const MountPoint& point : points) {
      const fs::path file = lock_file(*folder, point.path);
      // A few tries: each one that fails lost its file to a run that removed it.
      for (int tries = 0; tries < 8; ++tries) {
        auto fd = platform::locked_file::open_shared_file(file);
        if (!fd || !platform::locked_file::lock(fd->get(), platform::locked_file::Lock::shared)) break;
        if (still_at(fd->get(), file)) {
          taken.push_back(std::move(*fd));
          break;
        }
      }
    }
    const std::lock_guard guard(mutex_);
    auto& held = held_[own.native()];
    for (platform::Fd& fd : taken) held.push_back(std::move(fd));
  }

  // Lets go of the run's locks, then hands each point (in the order given) whose
  // exclusive lock it gets to `remove`, holding that lock meanwhile.
  void release(const fs::path& own, const std::vector<MountPoint>& points,
               const std::function<void(const MountPoint&)>& remove) {
    {
      const std::lock_guard guard(mutex_);
      held_.erase(own.native());
    }
    const auto folder = lock_folder();
    if (!folder) return;
    for (const MountPoint& point : points) {
      const fs::path file = lock_file(*folder, point.path);
      auto fd = platform::locked_file::open_shared_file(file);
      if (!fd) continue;
      auto alone = platform::locked_file::try_lock(fd->get());
      if (!alone || !*alone || !still_at(fd->get(), file)) continue;
      remove(point);
      (void)::unlink(file.c_str());
    }
  }

 private:
  static std::optional<fs::path> lock_folder() {
    const fs::path folder = fs::path("/tmp") / fmt::format("pellumbrix-walls-{}", ::geteuid());
    if (!platform::files::ensure_private_dir(folder)) return std::nullopt;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      return std::nullopt;
    }
    return folder;
  }

  static fs::path lock_file(const fs::path& folder, const fs::path& point) {
    return folder / (platform::hex::encode_lower(platform::sha256(point.native())) + ".lock");
  }

  // Whether the lock file open at `fd` is still the one at `file`.
  static bool still_at(int fd, const fs::path& file) {
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::lstat(file.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<platform::Fd>> held_;
};

// Each mount point the wall made on this computer for the run whose own folder is
// `own` that is still as bubblewrap left it (an empty folder, an empty file, a
// link): removed, deepest first; anything else stays.
void wall_remove_made_in(const fs::path& own) {
  auto list = platform::files::read_file(Folder::made_in(own), 64ULL << 20, platform::files::Links::refuse,
                                         platform::files::Wipe::never);
  if (!list) return;
  std::vector<MountPoint> points;
  for (std::string_view rest = *list; !rest.empty();) {
    const std::size_t end = rest.find('\0');
    const std::string_view line = rest.substr(0, end);
    if (line.size() > 1) {
      const auto kind = line.front() == 'd'   ? MountPoint::Kind::folder
                        : line.front() == 'f' ? MountPoint::Kind::file
                                              : MountPoint::Kind::link;
      points.push_back({kind, fs::path(std::string(line.substr(1)))});
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const MountPoint& a, const MountPoint& b) { return wall_depth(a.path) > wall_depth(b.path); });
  WallPointLocks::one().release(own, points, [](const MountPoint& point) {
    struct stat st {};
    if (::lstat(point.path.c_str(), &st) != 0) return;
    if (point.kind == MountPoint::Kind::folder && S_ISDIR(st.st_mode)) {
      (void)::rmdir(point.path.c_str());
    } else if ((point.kind == MountPoint::Kind::file && S_ISREG(st.st_mode) && st.st_size == 0) ||
               (point.kind == MountPoint::Kind::link && S_ISLNK(st.st_mode))) {
      (void)::unlink(point.path.c_str());
    }
  });
}

}  // namespace

std::expected<std::vector<fs::path>, boundary::Error> wall_layers(const Scene& scene, const fs::path& own) {
  std::vector<fs::path> out;
  for (std::size_t at = 0; at < scene.homes.size(); ++at) {
    auto made = platform::files::make_temporary_dir(own, "home-");
    if (!made) return std::unexpected(boundary::Error::io(made.error()));
    out.push_back(std::move(*made));
  }
  return out;
}


std::expected<void, boundary::Error> wall_hold_made(const fs::path& own, const std::vector<MountPoint>& made) {
  if (made.empty()) return {};
  std::string lines;
  for (const MountPoint& point : made) {
    lines += point.kind == MountPoint::Kind::folder ? 'd' : point.kind == MountPoint::Kind::file ? 'f' : 'l';
    lines += point.path.string();
    lines += '\0';
  }
  if (auto listed = add_to_record(Folder::made_in(own), lines); !listed) return listed;
  WallPointLocks::one().take(own, made);
  return {};
}

std::expected<Folder, boundary::Error> Folder::make(const fs::path& parent) {
  // A killed run's folder goes with the next one made beside it, and the mount
  // points it made with it; the copies it took are not taken back (its run is gone).
  // What it left of the run's other folders goes with it.
  const std::string_view own_kind = run_folder_kinds.front();
  auto made = platform::files::make_held_temporary_dir(parent, own_kind, run_folder_kinds,
                                                       [own_kind](const fs::path& left) {
                                                         if (left.filename().native().starts_with(own_kind)) {
                                                           wall_remove_made_in(left);
                                                         }
                                                       });
  if (!made) return std::unexpected(boundary::Error::io(made.error()));
  Folder folder;
  folder.held_ = std::move(made->held);
  folder.folder_ = boundary::Temporary(std::move(made->path));
  if (auto tmp = platform::files::ensure_private_dir(folder.temporary()); !tmp) {
    return std::unexpected(boundary::Error::io(tmp.error()));
  }
  if (auto empty = platform::files::write_new(folder.empty_file(), {}, 0444); !empty) {
    return std::unexpected(boundary::Error::io(empty.error()));
  }
  return folder;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    take_back();
    remove_made();
    folder_ = std::move(other.folder_);
    held_ = std::move(other.held_);
  }
  return *this;
}

Folder::~Folder() {
  take_back();
  remove_made();
}

void Folder::remove_made() const {
  if (!path().empty()) wall_remove_made_in(path());
}

void Folder::take_back() const {
#if defined(__linux__)
  if (!path().empty()) wall_take_back(path());
#endif
}

}  // namespace quorb_boundary::wall
