// The wall's part for the workspace's Git: the run's own copy of the repository's
// common Git folder, in its place inside the wall.
#include "quorb_boundary/wall_git.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include "platform/files.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "quorb_boundary/private_places.h"
#include "quorb_boundary/wall_git_config.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

// The common folder's own folders that the copy holds copies of; every other one of
// its folders (but `objects` and `worktrees`) is borrowed read-only.
constexpr std::string_view wall_git_copied[] = {"refs", "logs", "info", "hooks"};

bool wall_git_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

bool wall_git_copied_folder(const fs::path& name) {
  for (std::string_view copied : wall_git_copied) {
    if (name == copied) return true;
  }
  return false;
}

// Git LFS's folder in a Git folder, and its store in it. The copy's is its own, for
// the objects the agent's git-lfs stores; git-lfs reads the repository's from the
// store beside an alternate's objects (`{alternate}/../lfs/objects`), which inside
// the copy's object store is a folder the repository's store is bound to, read-only.
constexpr std::string_view wall_git_lfs = "lfs";
fs::path wall_git_lfs_objects(const fs::path& folder) { return folder / std::string(wall_git_lfs) / "objects"; }

// Copies the folder `from` into the new folder `to` (`platform::files::copy_folder`:
// its folders, regular files and links), without git's sample hooks, which it never
// runs.
std::error_code wall_git_copy(const fs::path& from, const fs::path& to) {
  const auto sample_hook = [](const fs::path& path) {
    return path.extension() == ".sample" && path.parent_path().filename() == "hooks";
  };
  auto copied = platform::files::copy_folder(from, to, sample_hook);
  return copied ? std::error_code() : copied.error();
}

// A new object store whose alternates name the repository's objects where the wall
// binds them: inside the copy, at the common folder's own path.
std::error_code wall_git_objects(const fs::path& copy, const GitFolders& folders) {
  const fs::path objects = copy / "objects";
  std::error_code error;
  for (const fs::path& folder : {objects, objects / "info", objects / "pack", objects / std::string(base_objects)}) {
    fs::create_directory(folder, error);
    if (error) return error;
  }
  if (wall_git_folder(wall_git_lfs_objects(folders.common))) {
    for (const fs::path& folder : {objects / std::string(wall_git_lfs), wall_git_lfs_objects(objects)}) {
      fs::create_directory(folder, error);
      if (error) return error;
    }
  }
  // A scratch file of the run's folder, which goes with it: no sync.
  const std::string line = (folders.common / "objects" / std::string(base_objects)).string() + "\n";
  if (auto written = platform::files::write_new(copy / alternates_file.path, line, 0644,
                                                platform::files::unsynced_writer());
      !written) {
    return written.error();
  }
  return {};
}

// The configuration files of a Git folder: its own and its worktree's.
constexpr std::string_view wall_git_configs_of_folder[] = {"config", "config.worktree"};

bool wall_git_config_file(const fs::path& name) {
  return std::find(std::begin(wall_git_configs_of_folder), std::end(wall_git_configs_of_folder), name.native()) !=
         std::end(wall_git_configs_of_folder);
}

// Writes in the copy `to` the configuration files of the Git folder `from`, without
// credentials (`filter_git_config`: a link followed, one that cannot be read an empty
// one), as regular files in place of whatever copy is there.
std::error_code wall_git_config_copy(const fs::path& from, const fs::path& to, std::span<const fs::path> homes) {
  for (std::string_view name : wall_git_configs_of_folder) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(from / name, error))) continue;
    const GitConfigFiltered filtered = filter_git_config(from / name, homes);
    fs::remove(to / name, error);
    // A scratch file of the run's folder, which goes with it: no sync.
    if (auto written = platform::files::write_new(to / name, filtered.text, 0644, platform::files::unsynced_writer());
        !written) {
      return written.error();
    }
  }
  return {};
}

// Whether `folder` is a Git folder as git's own fetch takes one: a `HEAD` file, an
// `objects` and a `refs` folder (links followed, as git follows them).
bool wall_git_repository(const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(folder, error) && fs::is_regular_file(folder / "HEAD", error) &&
         fs::is_directory(folder / "objects", error) && fs::is_directory(folder / "refs", error);
}

// The first line of a Git pointer file (`.git`'s "gitdir: ...", a Git folder's
// `commondir`) as a path from `folder`; none where there is none.
std::optional<fs::path> wall_git_pointed(const fs::path& file, std::string_view lead, const fs::path& folder) {
  auto text = platform::files::read_file(file, 4096, platform::files::Links::refuse, platform::files::Wipe::never);
  if (!text) return std::nullopt;
  std::string_view line = *text;
  line = line.substr(0, line.find('\n'));
  if (!line.starts_with(lead)) return std::nullopt;
  line = platform::text::trim_white_space(line.substr(lead.size()));
  if (line.empty()) return std::nullopt;
  const fs::path named{std::string(line)};
  return named.is_absolute() ? named : folder / named;
}

}  // namespace

std::optional<GitFolders> checkout_git_folders(const fs::path& checkout) {
  std::error_code error;
  const fs::path at = fs::canonical(checkout, error);
  if (error) return std::nullopt;
  fs::path own = at / ".git";
  if (!wall_git_folder(own)) {
    const auto pointed = wall_git_pointed(own, "gitdir:", at);
    if (!pointed) return std::nullopt;
    own = *pointed;
  }
  fs::path common = wall_git_pointed(own / "commondir", "", own).value_or(own);
  own = fs::canonical(own, error);
  if (error) return std::nullopt;
  common = fs::canonical(common, error);
  if (error) return std::nullopt;
  return GitFolders{common, own, at};
}

std::expected<std::string, std::error_code> steering_digest(const fs::path& path) {
  platform::Sha256 hash;
  auto read = platform::files::read_pieces(path, [&hash](std::string_view piece) { hash.update(piece); });
  if (!read) {
    if (read.error() == std::errc::no_such_file_or_directory || read.error() == std::errc::not_a_directory) {
      return std::string();
    }
    return std::unexpected(read.error());
  }
  return platform::hex::encode_lower(hash.finish());
}

std::expected<std::optional<fs::path>, boundary::Error> origin_place(const fs::path& origin,
                                                                     const std::optional<GitFolders>& folders,
                                                                     std::span<const fs::path> homes) {
  const fs::path named = origin.lexically_normal();
  std::optional<fs::path> found;
  for (const fs::path& candidate :
       {named / ".git", named, fs::path(named.string() + ".git") / ".git", fs::path(named.string() + ".git")}) {
    if (!wall_git_repository(candidate)) continue;
    std::error_code error;
    found = fs::canonical(candidate, error);
    if (error) found.reset();
    if (found) break;
  }
  if (!found) {
    return std::unexpected(boundary::Error::setting(
        fmt::format("the repository's origin {} is not a Git repository, so the run's sandbox cannot give it to the "
                    "agent: point the remote at one (`git remote set-url origin PATH`) or remove it (`git remote "
                    "remove origin`)",
                    origin.string())));
  }
  if (folders && boundary::within(*found, folders->common)) return std::nullopt;
  for (const fs::path& home : homes) {
    for (const privacy::Place& place : privacy::places()) {
      if (place.shape == privacy::Shape::holder) continue;
      const fs::path held = home / place.path;
      // (By its real path too: a private place that is a link into a dotfiles folder.)
      std::error_code error;
      const fs::path real = fs::canonical(held, error);
      if (boundary::within(*found, held) || boundary::within(named, held) ||
          (!error && boundary::within(*found, real))) {
        return std::unexpected(boundary::Error::setting(
            fmt::format("the repository's origin {} lies in the private place {}, which the run's sandbox gives no "
                        "agent: move the repository out of it and point the remote there (`git remote set-url "
                        "origin PATH`), or remove the remote (`git remote remove origin`)",
                        origin.string(), held.string())));
      }
    }
  }
  return found;
}

std::optional<GitFolders> git_folders(const std::optional<fs::path>& workspace, const source::Guard* guard) {
  if (guard && !guard->git_folder().empty()) {
    return GitFolders{guard->common_folder(), guard->git_folder(), guard->worktree()};
  }
  if (!workspace) return std::nullopt;
  std::error_code error;
  const fs::path folder = fs::canonical(*workspace / ".git", error);
  if (error || !wall_git_folder(*workspace / ".git")) return std::nullopt;
  const fs::path root = fs::canonical(*workspace, error);
  if (error) return std::nullopt;
  return GitFolders{folder, folder, root};
}

fs::path own_git(const fs::path& own) { return own / "git" / "repository"; }

std::expected<void, boundary::Error> keep_own_git(const fs::path& own, const GitFolders& folders,
                                                  std::span<const fs::path> homes) {
  const fs::path made = own_git(own);
  if (wall_git_folder(made)) return {};
  // Made beside its place and renamed into it, so that a copy cut short is never taken
  // for the run's.
  const fs::path making = own / "git" / "repository.making";
  std::error_code error;
  fs::create_directory(own / "git", error);
  if (!error) fs::remove_all(making, error);
  if (!error) fs::create_directory(making, error);
  const fs::path& common = folders.common;
  for (fs::directory_iterator entry(common, error), end; !error && entry != end; entry.increment(error)) {
    const fs::path name = entry->path().filename();
    const fs::path target = making / name;
    const fs::file_status status = entry->symlink_status(error);
    if (error) break;
    // The object store is the run's own, made below, whatever the repository's is;
    // the folders the copy holds are copies of what they hold (a link the person made
    // there followed), never a link back to the repository's.
    if (name == "objects") continue;
    // (The configuration is written as the wall gives it, below: without credentials.)
    if (wall_git_config_file(name)) continue;
    if (wall_git_copied_folder(name)) {
      if (wall_git_folder(entry->path()) || fs::is_directory(entry->path(), error)) {
        error = wall_git_copy(entry->path(), target);
      }
    } else if (name == "worktrees") {
      if (!folders.linked()) continue;
      fs::create_directory(target, error);
      if (!error) error = wall_git_copy(folders.own, target / folders.own.filename());
      if (!error) error = wall_git_config_copy(folders.own, target / folders.own.filename(), homes);
    } else if (fs::is_regular_file(status)) {
      // The main checkout's index is no file of the agent's worktree; a lock is
      // another git's, at work now.
      if ((folders.linked() && name == "index") || name.extension() == ".lock") continue;
      fs::copy_file(entry->path(), target, error);
    } else if (fs::is_symlink(status)) {
      fs::copy_symlink(entry->path(), target, error);
    } else if (fs::is_directory(status)) {
      fs::create_directory(target, error);
    }
  }
  if (!error) error = wall_git_config_copy(common, making, homes);
  if (!error) error = wall_git_objects(making, folders);
  if (!error) fs::rename(making, made, error);
  if (error) {
    std::error_code ignored;
    fs::remove_all(making, ignored);
    return std::unexpected(boundary::Error::io(error));
  }
  return {};
}

GitPlaces git_places(const std::optional<GitFolders>& folders, const fs::path& own) {
  GitPlaces out;
  if (!folders) return out;
  // The worktree's pointers stay as they are: the person's `.git` file, and in the
  // copy the Git folder's own pointers back to the worktree and the common folder.
  if (folders->linked()) out.sealed.push_back(folders->workspace / ".git");
  const fs::path copy = own.empty() ? fs::path() : own_git(own);
  if (copy.empty() || !wall_git_folder(copy)) return out;
  out.copy.emplace(folders->common, copy);
  out.borrowed.emplace_back(folders->common / "objects" / std::string(base_objects), folders->common / "objects");
  std::error_code error;
  // The repository's LFS store, where the copy's object store holds a place for it.
  if (wall_git_folder(wall_git_lfs_objects(copy / "objects")) &&
      wall_git_folder(wall_git_lfs_objects(folders->common))) {
    out.borrowed.emplace_back(wall_git_lfs_objects(folders->common / "objects"), wall_git_lfs_objects(folders->common));
  }
  for (fs::directory_iterator entry(copy, error), end; !error && entry != end; entry.increment(error)) {
    const fs::path name = entry->path().filename();
    if (name == "objects" || name == "worktrees" || name == wall_git_lfs || wall_git_copied_folder(name)) continue;
    if (!wall_git_folder(entry->path()) || !wall_git_folder(folders->common / name)) continue;
    out.borrowed.emplace_back(folders->common / name, folders->common / name);
  }
  if (folders->linked()) {
    for (const char* pointer : {"commondir", "gitdir"}) out.sealed.push_back(folders->own / pointer);
  }
  return out;
}

}  // namespace quorb_boundary::wall
