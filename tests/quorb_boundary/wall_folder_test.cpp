// A run's own folder left by a killed run: the next folder made beside it takes it
// away with the mount points it made, as root and as an unprivileged user, and with
// it what the killed run left of every other folder a run holds there; a folder a
// live run holds, another account's and anything not a private folder stay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_parts.h"
#include "support/killed_child.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorb_boundary::wall::Folder;
using quorb_boundary::wall::MountPoint;

// Makes a wall folder in `parent` in a child process that is then killed with
// SIGKILL, as a killed run ends: its mount points listed, a copy of a login and a
// read-only folder in it. Gives the folder's path (empty when the child failed).
fs::path killed_run_folder(const fs::path& parent, const std::vector<MountPoint>& points) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto folder = Folder::make(parent);
    if (!folder || !quorb_boundary::wall::wall_hold_made(folder->path(), points)) ::_exit(1);
    std::ofstream(folder->path() / "copied") << "a copy of the agent's login\n";
    const fs::path layer = folder->path() / "home-layer" / "sealed";
    fs::create_directories(layer);
    std::ofstream(layer / "auth.json") << "{}";
    ::chmod(layer.c_str(), 0500);
    ::chmod(layer.parent_path().c_str(), 0500);
    const std::string path = folder->path().string();
    if (::write(ends[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  ::close(ends[1]);
  std::string path;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) path.append(buffer, got);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return {};
  return path;
}

// The sweep of one killed run in `parent`: 0 when the folder and its empty mount
// points went and the rest stayed, else the number of the first check that failed.
int sweep_of_a_killed_run(const fs::path& parent) {
  const fs::path point_folder = parent / "point-folder";
  const fs::path point_file = parent / "point-file";
  const fs::path written_file = parent / "written-file";
  fs::create_directory(point_folder);
  std::ofstream(point_file).flush();
  std::ofstream(written_file) << "the person's own bytes";
  const fs::path left = killed_run_folder(parent, {{MountPoint::Kind::folder, point_folder},
                                                   {MountPoint::Kind::file, point_file},
                                                   {MountPoint::Kind::file, written_file}});
  if (left.empty()) return 1;
  if (!fs::exists(left / "copied")) return 2;
  auto next = Folder::make(parent);
  if (!next) return 3;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(left, ec))) return 4;
  if (fs::exists(fs::symlink_status(point_folder, ec)) || fs::exists(fs::symlink_status(point_file, ec))) return 5;
  if (!fs::exists(written_file)) return 6;
  if (!fs::is_directory(next->path())) return 7;
  return 0;
}

TEST(WallFolderSweep, AKilledRunsFolderGoesWithTheNextWithItsMountPoints) {
  test_support::TempDir dir;
  EXPECT_EQ(sweep_of_a_killed_run(dir.path()), 0);
}

TEST(WallFolderSweep, AKilledRunsFolderGoesWithTheNextAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as uid 65534";
  test_support::TempDir dir;
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(sweep_of_a_killed_run(shared));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WallFolderSweep, FoldersALiveRunHoldsOrThatAreNotTheAccountsOwnStay) {
  test_support::TempDir dir;
  const fs::path parent = dir / "parent";
  fs::create_directory(parent);
  auto live = Folder::make(parent);
  ASSERT_TRUE(live);
  // A folder whose lock is free, but not this account's private folder.
  const auto unheld = [](const fs::path& folder, fs::perms mode) {
    fs::create_directories(folder);
    std::ofstream(folder / std::string(platform::files::held_folder_lock)).flush();
    std::ofstream(folder / "copied") << "kept";
    fs::permissions(folder, mode);
    return folder;
  };
  std::vector<fs::path> stay = {
      live->path(),
      unheld(parent / "pellumbrix-wall-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec),
      // One of a build before the locks, made now: its run may still be going.
      [&] {
        fs::create_directory(parent / "pellumbrix-wall-older");
        fs::permissions(parent / "pellumbrix-wall-older", fs::perms::owner_all);
        std::ofstream(parent / "pellumbrix-wall-older" / "copied") << "kept";
        return parent / "pellumbrix-wall-older";
      }(),
  };
  const fs::path target = unheld(dir / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(target, parent / "pellumbrix-wall-link");
  stay.push_back(target);
  if (::geteuid() == 0) {
    const fs::path other = unheld(parent / "pellumbrix-wall-other", fs::perms::owner_all);
    for (const fs::path& path : {other, other / std::string(platform::files::held_folder_lock), other / "copied"}) {
      ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    }
    stay.push_back(other);
  }
  auto next = Folder::make(parent);
  ASSERT_TRUE(next);
  for (const fs::path& folder : stay) {
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder))) << folder;
    if (folder != live->path()) EXPECT_TRUE(fs::exists(folder / "copied")) << folder;
  }
  EXPECT_TRUE(fs::is_symlink(parent / "pellumbrix-wall-link"));
}

// A killed run's folders of every kind a run holds in the temporary folder go with
// the next run's first wall there, though that run makes none of most kinds (a run
// without git's programs, without a commit message or an install prefix); the same
// kinds a live run holds stay, and so do the walls' lock folder and a benchmark's
// scratch folders, which the benchmark run's own sweep takes down with their
// environments.
TEST(WallFolderSweep, WhatAKilledRunLeftOfEveryKindGoesWithTheNextRunsWall) {
  test_support::TempDir dir;
  const fs::path parent = dir / "parent";
  fs::create_directory(parent);
  const std::vector<std::string_view> kinds = {"quorb-hook-1-0-",      "quorb-bounded-",     "quorb-profile-",
                                               "quorb-no-hooks-",      "quorb-git-outside-", "quorb-git-wall-",
                                               "quorb-message-",       "quorb-base-",        "quorb-acp-",
                                               "quorb-installs-1-2-0", "login-shell-"};
  std::vector<platform::files::HeldFolder> live;
  for (std::string_view kind : kinds) {
    auto made = platform::files::make_held_temporary_dir(parent, kind);
    ASSERT_TRUE(made);
    live.push_back(std::move(*made));
  }
  ASSERT_TRUE(test_support::killed_after([&] {
    for (std::string_view kind : kinds) {
      auto made = platform::files::make_held_temporary_dir(parent, kind);
      if (!made) return false;
      std::ofstream(made->path / "left") << "what the killed run wrote\n";
      (void)made->held.release();
    }
    auto compose = platform::files::make_held_temporary_dir(parent, "pellumbrix-compose-");
    return compose && compose->held.release() >= 0;
  }));
  std::vector<fs::path> killed = test_support::entries_named(parent, "");
  std::erase_if(killed, [&live](const fs::path& folder) {
    return std::any_of(live.begin(), live.end(), [&](const auto& held) { return held.path == folder; });
  });
  ASSERT_EQ(killed.size(), kinds.size() + 1);
  fs::create_directory(parent / "pellumbrix-walls-0");
  fs::permissions(parent / "pellumbrix-walls-0", fs::perms::owner_all);

  auto next = Folder::make(parent);
  ASSERT_TRUE(next);
  for (const fs::path& left : killed) {
    const bool compose = left.filename().native().starts_with("pellumbrix-compose-");
    EXPECT_EQ(fs::exists(left), compose) << left;
  }
  for (const platform::files::HeldFolder& held : live) EXPECT_TRUE(fs::is_directory(held.path)) << held.path;
  EXPECT_TRUE(fs::is_directory(parent / "pellumbrix-walls-0"));
}

}  // namespace
