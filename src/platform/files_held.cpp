// The folders a run holds for its lifetime (a part of `files`), and the sweep that
// takes away what a killed run left of them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/locked_file.h"

namespace platform::files {
namespace {

// How long a folder with no lock file stays: one a build before the locks made,
// whose run may still be going.
constexpr std::chrono::hours kUnheldFolderAge{24};

// How often a folder is made again when a sweep took the one just made.
constexpr int kHeldFolderAttempts = 8;

// Whether the file open at `fd` is still the one at `path`.
bool held_still_at(int fd, const std::filesystem::path& path) {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// Empties the folder open at `folder` (on device `device`) and removes it from
// `parent` as `name`: entries are never followed through a link, a folder on another
// device is left, and a folder without the owner's full access is given it first.
void remove_held_tree(int parent, const char* name, dev_t device) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlinkat(parent, name, 0);
    return;
  }
  if (st.st_dev != device) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmodat(parent, name, st.st_mode | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
    return;
  }
  const int opened = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return;
  DIR* listing = ::fdopendir(opened);
  if (listing == nullptr) {
    ::close(opened);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  for (const std::string& entry_name : names) remove_held_tree(::dirfd(listing), entry_name.c_str(), device);
  ::closedir(listing);
  (void)::unlinkat(parent, name, AT_REMOVEDIR);
}

// The exclusive lock of the lock file in `folder`, made where missing; none when
// another holds it or a sweep took the folder before it was held.
std::expected<std::optional<Fd>, std::error_code> hold_lock_in(const std::filesystem::path& folder) {
  const std::filesystem::path lock = folder / std::string(held_folder_lock);
  auto held = locked_file::open_shared_file(lock);
  if (!held) return std::unexpected(held.error());
  auto locked = locked_file::try_lock(held->get());
  if (!locked) return std::unexpected(locked.error());
  if (!*locked || !held_still_at(held->get(), lock)) return std::optional<Fd>();
  return std::optional<Fd>(std::move(*held));
}

void remove_held_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return;
  const std::filesystem::path parent = folder.parent_path();
  Fd parent_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return;
  remove_held_tree(parent_fd.get(), folder.filename().c_str(), st.st_dev);
}

}  // namespace

void sweep_held_folders(const std::filesystem::path& parent, std::string_view kind,
                        const std::function<void(const std::filesystem::path&)>& before_removal) {
  sweep_held_folders(parent, std::span<const std::string_view>(&kind, 1), before_removal);
}

void sweep_held_folders(const std::filesystem::path& parent, std::span<const std::string_view> kinds,
                        const std::function<void(const std::filesystem::path&)>& before_removal) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(parent, error), end; !error && entry != end; entry.increment(error)) {
    const std::filesystem::path folder = entry->path();
    const std::string name = folder.filename().native();
    if (std::none_of(kinds.begin(), kinds.end(), [&name](std::string_view kind) { return name.starts_with(kind); })) {
      continue;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      continue;
    }
    const std::filesystem::path lock = folder / std::string(held_folder_lock);
    Fd held(::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!held) {
      if (errno != ENOENT) continue;
      const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec));
      if (std::chrono::system_clock::now() - changed < kUnheldFolderAge) continue;
    } else {
      struct stat lock_st {};
      if (::fstat(held.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode)) continue;
      auto free = locked_file::try_lock(held.get());
      if (!free || !*free || !held_still_at(held.get(), lock)) continue;
    }
    // Removed while the lock is held, so that no other sweep takes it half removed.
    if (before_removal) before_removal(folder);
    remove_held_folder(folder);
  }
}

std::expected<HeldFolder, std::error_code> make_held_temporary_dir(
    const std::filesystem::path& parent, std::string_view prefix, std::string_view kind,
    const std::function<void(const std::filesystem::path&)>& before_removal) {
  const std::string_view swept = kind.empty() ? prefix : kind;
  return make_held_temporary_dir(parent, prefix, std::span<const std::string_view>(&swept, 1), before_removal);
}

std::expected<HeldFolder, std::error_code> make_held_temporary_dir(
    const std::filesystem::path& parent, std::string_view prefix, std::span<const std::string_view> kinds,
    const std::function<void(const std::filesystem::path&)>& before_removal) {
  sweep_held_folders(parent, kinds, before_removal);
  for (int attempt = 0; attempt < kHeldFolderAttempts; ++attempt) {
    auto made = make_temporary_dir(parent, prefix);
    if (!made) return std::unexpected(made.error());
    auto held = hold_lock_in(*made);
    if (!held) {
      remove_held_folder(*made);
      return std::unexpected(held.error());
    }
    if (*held) return HeldFolder{std::move(*made), std::move(**held)};
    // A sweep took it before it was held: it goes, and another is made.
    remove_held_folder(*made);
  }
  return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

std::expected<Fd, std::error_code> hold_private_dir(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < kHeldFolderAttempts; ++attempt) {
    if (auto made = ensure_private_dir(path); !made) return std::unexpected(made.error());
    auto held = hold_lock_in(path);
    if (!held) return std::unexpected(held.error());
    // Another process holds it, or a sweep took it meanwhile: asked again, it is
    // made anew or still another's.
    if (*held) return std::move(**held);
  }
  return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace platform::files
