// The objects of a take: the take's own folder and the copies of the agent's object
// files in it, the quarantine the fetch writes into, and the move of what git took
// into the repository's object store.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb/task/take.h"
#include "quorb_boundary/wall_git.h"

namespace quorb::task::take {

namespace {

namespace fs = std::filesystem;
using local::GitError;

// The take's own folder's HEAD.
constexpr std::string_view kTakeHead = "ref: refs/heads/take\n";
// The name a copy of an object file has until it is whole.
constexpr std::string_view kTakeCopying = "tmp-take-";

// Whether `name` is `digits` lower-case hexadecimal digits.
bool take_hex(std::string_view name, std::size_t digits) {
  return name.size() == digits &&
         std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A folder opened beneath the open folder `at` (or at the path, for AT_FDCWD), no
// link followed; an invalid descriptor when it is no folder.
platform::Fd take_folder(int at, const char* name) {
  return platform::Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in an open folder, "." and ".." aside.
std::vector<std::string> take_names(int folder) {
  std::vector<std::string> out;
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return out;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return out;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(listing);
  return out;
}

// The bytes free to this process on the disk of `folder`; none when it cannot say.
std::optional<std::uint64_t> take_free_bytes(const fs::path& folder) {
  struct ::statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(disk.f_bavail) * static_cast<std::uint64_t>(disk.f_frsize);
}

// The copies so far of one take, and the bytes still free for them.
struct TakeCopying {
  std::optional<std::uint64_t> free;
  std::string refused;
};

// Copies the regular file `name` of the open folder `from` (the agent's `shown`) to
// the new file `to`, as `copy_objects` copies (its holes kept, read-only, removed
// when cut short); nothing for an entry that is no regular file or a target there
// already.
std::error_code take_copy_file(int from, const std::string& name, const fs::path& shown, const fs::path& to,
                               TakeCopying& copying) {
  const platform::Fd source(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source) return {};
  struct ::stat info {};
  if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  std::error_code there;
  if (fs::exists(fs::symlink_status(to, there))) return {};
  // What the copy takes of the disk: the file's data, its holes aside.
  const std::uint64_t data = std::min(static_cast<std::uint64_t>(info.st_size),
                                      static_cast<std::uint64_t>(info.st_blocks) * 512);
  if (copying.free && data > *copying.free) {
    copying.refused = fmt::format(
        "cannot take the agent's objects: its object file {} holds {} bytes of data, more than the {} bytes free on "
        "the disk the run copies it to",
        shown.string(), data, *copying.free);
    return std::make_error_code(std::errc::file_too_large);
  }
  // The copy takes the object's name only once it is whole: a take killed in the
  // middle of it leaves a temporary file, which the next one removes, never a cut
  // object that git would find corrupt at every take after it.
  auto temporary = platform::files::make_temporary_file(to.parent_path(), kTakeCopying);
  if (!temporary) return temporary.error();
  const auto& [target, path] = *temporary;
  std::error_code ignored;
  auto copied = platform::files::copy_sparse(source.get(), target.get());
  if (!copied) {
    fs::remove(path, ignored);
    return copied.error();
  }
  if (::fchmod(target.get(), 0444) != 0 || (::link(path.c_str(), to.c_str()) != 0 && errno != EEXIST)) {
    const std::error_code error(errno, std::generic_category());
    fs::remove(path, ignored);
    return error;
  }
  fs::remove(path, ignored);
  if (copying.free) *copying.free -= std::min(*copying.free, *copied);
  return {};
}

// Removes what a take killed while it copied left in the open folder `folder`.
void take_remove_cut_copies(int folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name.starts_with(kTakeCopying)) (void)::unlinkat(folder, name.c_str(), 0);
  }
}

// `copy_objects` into `copying`: the first error.
std::error_code take_copy_store(const fs::path& objects, const fs::path& into, TakeCopying& copying) {
  const platform::Fd store = take_folder(AT_FDCWD, objects.c_str());
  if (!store) return std::make_error_code(std::errc::not_a_directory);
  std::error_code error;
  for (const std::string& fan : take_names(store.get())) {
    if (!take_hex(fan, 2)) continue;
    const platform::Fd folder = take_folder(store.get(), fan.c_str());
    if (!folder) continue;
    fs::create_directory(into / fan, error);
    if (error) return error;
    if (const platform::Fd copies = take_folder(AT_FDCWD, (into / fan).c_str())) {
      take_remove_cut_copies(copies.get(), take_names(copies.get()));
    }
    for (const std::string& name : take_names(folder.get())) {
      if (!take_hex(name, 38) && !take_hex(name, 62)) continue;
      if (auto copied = take_copy_file(folder.get(), name, objects / fan / name, into / fan / name, copying)) {
        return copied;
      }
    }
  }
  const platform::Fd packs = take_folder(store.get(), "pack");
  if (!packs) return {};
  fs::create_directory(into / "pack", error);
  if (error) return error;
  if (const platform::Fd copies = take_folder(AT_FDCWD, (into / "pack").c_str())) {
    take_remove_cut_copies(copies.get(), take_names(copies.get()));
  }
  const std::vector<std::string> names = take_names(packs.get());
  for (const std::string& name : names) {
    if (!name.starts_with("pack-") || !name.ends_with(".idx")) continue;
    const std::string pack = name.substr(0, name.size() - 4) + ".pack";
    if (std::ranges::find(names, pack) == names.end() || fs::exists(into / "pack" / name, error)) continue;
    if (auto copied = take_copy_file(packs.get(), pack, objects / "pack" / pack, into / "pack" / pack, copying)) {
      return copied;
    }
    if (!fs::exists(into / "pack" / pack, error)) continue;
    if (auto copied = take_copy_file(packs.get(), name, objects / "pack" / name, into / "pack" / name, copying)) {
      return copied;
    }
  }
  return {};
}

std::unexpected<GitError> take_import_failure(std::string text) {
  return std::unexpected(GitError{GitError::Kind::failed, std::move(text)});
}

// The take's own folder: a bare repository beside the copy, which the wall never
// binds, whose alternates name the repository's own objects; scratch of the run's
// folder, written without syncs.
std::expected<void, std::error_code> take_own_folder(const fs::path& take, const Into& into) {
  std::error_code error;
  const std::string alternates = (into.common / "objects").string() + "\n";
  // Made whole before: its folders there, and its files as a take writes them (one
  // killed while it made the folder left it without some of them).
  const auto holds = [&take](std::string_view name, std::string_view bytes) {
    auto read = platform::files::read_file(take / name, bytes.size() + 1, platform::files::Links::refuse,
                                           platform::files::Wipe::never);
    return read && *read == bytes;
  };
  if (fs::is_directory(fs::symlink_status(take / "refs" / "heads", error)) && holds("HEAD", kTakeHead) &&
      holds(quorb_boundary::wall::alternates_file.path, alternates) &&
      fs::is_regular_file(fs::symlink_status(take / "config", error))) {
    return {};
  }
  auto format = into.git({"rev-parse", "--show-object-format"}, {});
  const std::string_view object_format = format ? platform::text::trim_white_space(*format) : std::string_view("sha1");
  fs::remove_all(take, error);
  for (const fs::path& folder :
       {take, take / "objects", take / "objects" / "info", take / "refs", take / "refs" / "heads"}) {
    fs::create_directory(folder, error);
    if (error) return std::unexpected(error);
  }
  const std::string config =
      object_format == "sha1"
          ? "[core]\n\trepositoryformatversion = 0\n\tbare = true\n"
          : fmt::format("[core]\n\trepositoryformatversion = 1\n\tbare = true\n[extensions]\n\tobjectformat = {}\n",
                        object_format);
  // (HEAD last: it says the folder was made whole.)
  for (const auto& [name, bytes] :
       {std::pair<std::string_view, std::string_view>{"config", config},
        std::pair<std::string_view, std::string_view>{quorb_boundary::wall::alternates_file.path, alternates},
        std::pair<std::string_view, std::string_view>{"HEAD", kTakeHead}}) {
    if (auto written = platform::files::write_atomic(take / name, bytes, 0600, {}, &platform::files::unsynced_writer());
        !written) {
      return std::unexpected(written.error());
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> copy_objects(const fs::path& objects, const fs::path& into) {
  TakeCopying copying{.free = take_free_bytes(into), .refused = {}};
  if (auto error = take_copy_store(objects, into, copying)) {
    if (!copying.refused.empty()) return std::unexpected(std::move(copying.refused));
    return std::unexpected(
        fmt::format("cannot take the agent's objects (its object files): {}", platform::files::io_error_text(error)));
  }
  return {};
}

std::error_code migrate(const fs::path& from, const fs::path& into) {
  std::error_code error;
  std::vector<fs::path> indexes;
  const auto move = [&](const fs::path& file, const fs::path& target) {
    std::error_code there;
    if (fs::exists(fs::symlink_status(target, there))) return;
    fs::rename(file, target, error);
  };
  for (fs::directory_iterator entry(from, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!fs::is_directory(entry->symlink_status(error)) || error) continue;
    if (take_hex(name, 2)) {
      if (!fs::is_directory(fs::symlink_status(into / name, error))) fs::create_directory(into / name, error);
      for (fs::directory_iterator object(entry->path(), error); !error && object != end; object.increment(error)) {
        move(object->path(), into / name / object->path().filename());
      }
    } else if (name == "pack") {
      for (fs::directory_iterator file(entry->path(), error); !error && file != end; file.increment(error)) {
        if (file->path().extension() == ".idx") {
          indexes.push_back(file->path());
        } else {
          move(file->path(), into / "pack" / file->path().filename());
        }
      }
    }
    if (error) return error;
  }
  for (const fs::path& index : indexes) {
    move(index, into / "pack" / index.filename());
    if (error) return error;
  }
  return error;
}

std::expected<Quarantine, std::error_code> Quarantine::make(const fs::path& objects) {
  auto made = platform::files::make_held_temporary_dir(objects, quarantine_prefix);
  if (!made) return std::unexpected(made.error());
  return Quarantine(std::move(made->path), std::move(made->held));
}

Quarantine::Quarantine(Quarantine&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())), held_(std::move(other.held_)) {}

Quarantine::~Quarantine() {
  // Removed while still held, so that no sweep takes it half removed.
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
}

void sweep(const fs::path& objects) { platform::files::sweep_held_folders(objects, quarantine_prefix); }

std::expected<void, GitError> import_objects(const fs::path& copy, const std::string& commit, const Into& into) {
  const auto io = [](std::string_view what, std::error_code error) {
    return take_import_failure(
        fmt::format("cannot take the agent's objects ({}): {}", what, platform::files::io_error_text(error)));
  };
  const fs::path take = copy.parent_path() / "take.git";
  if (auto made = take_own_folder(take, into); !made) return io("its folder", made.error());
  if (auto copied = copy_objects(copy / "objects", take / "objects"); !copied) {
    return take_import_failure(std::move(copied.error()));
  }
  const std::string_view shallow = quorb_boundary::wall::shallow_file.path;
  if (auto bytes = platform::files::read_file(into.common / shallow, SIZE_MAX, platform::files::Links::refuse,
                                              platform::files::Wipe::never)) {
    if (auto written = platform::files::write_atomic(take / shallow, *bytes, 0600, {},
                                                     &platform::files::unsynced_writer());
        !written) {
      return io("its shallow file", written.error());
    }
  } else {
    std::error_code ignored;
    fs::remove(take / shallow, ignored);
  }
  if (auto written = platform::files::write_atomic(take / "refs" / "heads" / "take", commit + "\n", 0600, {},
                                                   &platform::files::unsynced_writer());
      !written) {
    return io("its branch", written.error());
  }
  // The fetch writes into a quarantine of its own beside the repository's objects
  // (borrowing them), whose files come into the repository only once git took them
  // whole: a fetch refused, cut short, out of disk or killed leaves nothing there.
  const fs::path objects = into.common / "objects";
  auto quarantine = Quarantine::make(objects);
  if (!quarantine) return io("its quarantine", quarantine.error());
  auto fetched = into.git(
      {"-c", "transfer.fsckObjects=true", "-c", "fetch.fsckObjects=true", "fetch", "--quiet", "--no-tags",
       "--no-write-fetch-head", "--no-recurse-submodules", "--no-auto-gc", take.string(), "refs/heads/take"},
      {{"GIT_OBJECT_DIRECTORY", quarantine->path().string()}, {"GIT_ALTERNATE_OBJECT_DIRECTORIES", objects.string()}});
  if (!fetched) {
    if (fetched.error().kind == GitError::Kind::not_runnable) return std::unexpected(std::move(fetched.error()));
    return take_import_failure(fmt::format("git refused the agent's commits: {}", fetched.error().text));
  }
  if (const std::error_code migrated = migrate(quarantine->path(), objects)) {
    return io("its move into the repository", migrated);
  }
  return {};
}

}  // namespace quorb::task::take
