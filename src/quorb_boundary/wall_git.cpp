// The wall's part for the workspace's Git: its read-only files and the run's own
// copy of a linked worktree's refs and reflogs.
#include "quorb_boundary/wall_git.h"

#include <system_error>

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

// Copies the folder `from` into the new folder `to`: its folders, regular files and
// links, leaving `skip` (a folder below `from`) an empty folder.
std::error_code wall_git_copy(const fs::path& from, const fs::path& to, const fs::path& skip) {
  std::error_code error;
  fs::create_directory(to, error);
  if (error) return error;
  if (from == skip) return {};
  for (fs::directory_iterator entry(from, error), end; !error && entry != end; entry.increment(error)) {
    const fs::path target = to / entry->path().filename();
    const fs::file_status status = entry->symlink_status(error);
    if (error) return error;
    if (fs::is_symlink(status)) {
      fs::copy_symlink(entry->path(), target, error);
    } else if (fs::is_directory(status)) {
      error = wall_git_copy(entry->path(), target, skip);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(entry->path(), target, error);
    }
    if (error) return error;
  }
  return error;
}

bool wall_git_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

bool wall_git_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

fs::path private_refs(const fs::path& own) { return own / "git" / "refs"; }
fs::path private_logs(const fs::path& own) { return own / "git" / "logs"; }

std::expected<void, boundary::Error> keep_private_refs(const fs::path& own, const source::Guard& guard) {
  if (guard.git_folder().empty()) return {};
  const fs::path made = own / "git";
  if (wall_git_folder(made)) return {};
  const fs::path& common = guard.common_folder();
  // Made beside its place and renamed into it, so that a copy cut short is never taken
  // for the run's.
  const fs::path making = own / "git.making";
  std::error_code error;
  fs::remove_all(making, error);
  if (!error) fs::create_directory(making, error);
  if (!error) error = wall_git_copy(common / "refs", making / "refs", common / "refs" / "remotes");
  if (!error && wall_git_folder(common / "logs")) {
    error = wall_git_copy(common / "logs", making / "logs", common / "logs" / "refs" / "remotes");
  }
  if (!error) fs::rename(making, made, error);
  if (error) {
    std::error_code ignored;
    fs::remove_all(making, ignored);
    return std::unexpected(boundary::Error::io(error));
  }
  return {};
}

GitPlaces git_places(const std::optional<fs::path>& workspace, const source::Guard* guard, const fs::path& own) {
  GitPlaces out;
  const auto keep = [&out](const fs::path& path, bool folder, bool writable_parent) {
    if (!writable_parent || wall_git_exists(path)) {
      out.sealed.push_back(path);
    } else {
      (folder ? out.missing_folders : out.missing_files).push_back(path);
    }
  };
  const auto repository = [&keep](const fs::path& common, bool writable) {
    keep(common / "config", false, writable);
    keep(common / "config.worktree", false, writable);
    keep(common / "hooks", true, writable);
  };
  // What makes git read objects or history from elsewhere, sealed where it is.
  const auto elsewhere = [&out](std::initializer_list<fs::path> paths) {
    for (const fs::path& path : paths) {
      if (wall_git_exists(path)) out.sealed.push_back(path);
    }
  };
  if (guard && !guard->git_folder().empty()) {
    const fs::path& common = guard->common_folder();
    out.sealed.push_back(guard->worktree() / ".git");
    for (const char* name : {"commondir", "gitdir"}) out.sealed.push_back(guard->git_folder() / name);
    keep(guard->git_folder() / "config.worktree", false, true);
    repository(common, false);
    // The common folder is read-only but for its objects: its grafts and shallow
    // file stay as they are without a mount.
    elsewhere({common / "objects" / "info" / "alternates"});
    if (!own.empty() && wall_git_folder(private_refs(own))) {
      out.replaced.emplace_back(common / "refs", private_refs(own));
      out.writable.push_back(common / "refs");
      if (wall_git_folder(private_logs(own)) && wall_git_folder(common / "logs")) {
        out.replaced.emplace_back(common / "logs", private_logs(own));
        out.writable.push_back(common / "logs");
      }
    }
  } else if (workspace) {
    const fs::path folder = *workspace / ".git";
    if (wall_git_folder(folder)) {
      out.anchored = folder;
      repository(folder, true);
      elsewhere({folder / "objects" / "info" / "alternates", folder / "info" / "grafts", folder / "shallow"});
    }
  }
  return out;
}

}  // namespace quorb_boundary::wall
