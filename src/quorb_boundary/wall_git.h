#pragma once
// The wall's part for the workspace's Git (a part of `wall`): which of its Git files
// stay read-only inside, and, for a linked worktree, the run's own copy of the
// repository's refs and reflogs.
//
// A linked worktree's common Git folder is read-only inside the wall (the source
// guard's rules), but for the objects and the remote-tracking refs with their logs.
// So that the agent can still commit on its branch, make branches and tags and keep
// their reflogs, the common folder's `refs` and `logs` are copies of the run's own
// (`keep_private_refs`, in the run's own folder), bound in their place; the remote-
// tracking refs and their logs inside them stay the repository's own. What the agent
// writes there moves no branch of the repository: the run takes the task's branch
// from the copy itself (`private_refs`), checked, through its own Git, and whatever
// else the agent made (its branches, its tags, a stash) stays in the copy, the
// run's own, and goes with the run's folder. `git branch -d` and `git tag -d` are
// refused inside: git rewrites the repository's shared `packed-refs` for them.
//
// A checkout whose Git folder is inside it keeps that folder writable as it is.
//
// `keep_private_refs` copies files; the rest looks at the file system only. Any
// thread may call them, one run's copy being made by one thread at a time.
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "quorb_boundary/boundary.h"
#include "quorb_boundary/source.h"

namespace quorb_boundary::wall {

// Where the run's own copy of the common folder's `refs` and `logs` lies in the
// run's own folder (`Folder::path`, `Reach::own`).
std::filesystem::path private_refs(const std::filesystem::path& own);
std::filesystem::path private_logs(const std::filesystem::path& own);

// Makes the run's own copy of the refs and reflogs of the guard's linked worktree
// (its common folder's `refs` and `logs`, but the remote-tracking ones, whose folders
// stay empty there as their mount points) in `own`, unless it was made before:
// whole or not at all. Regular files, folders and links are copied; nothing else.
// Nothing for a guard of no linked worktree. `Io` when the copy cannot be made.
std::expected<void, boundary::Error> keep_private_refs(const std::filesystem::path& own, const source::Guard& guard);

// What the layout does for the workspace's Git: the paths sealed read-only, the
// missing ones filled with the run's own empty file or an empty folder, a Git folder
// bound in its own place, the folders replaced by the run's own copies (path,
// copy), and the writable places those copies add.
struct GitPlaces {
  std::vector<std::filesystem::path> sealed;
  std::vector<std::filesystem::path> missing_files;
  std::vector<std::filesystem::path> missing_folders;
  std::optional<std::filesystem::path> anchored;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> replaced;
  std::vector<std::filesystem::path> writable;
};

// Git's pointers, configuration and hooks of the workspace, and what makes git read
// objects or history from elsewhere, which stay read-only though they lie inside
// writable places: for a linked worktree the worktree's `.git` file, its Git
// folder's `commondir`, `gitdir` and `config.worktree`, the common folder's
// `config`, `config.worktree` and `hooks`, and its `objects/info/alternates` when
// there is one; for a checkout whose Git folder is inside it, that folder's
// `config`, `config.worktree` and `hooks`, its `objects/info/alternates`,
// `info/grafts` and `shallow` when there are, and the folder itself bound in its
// place (writable), so that it cannot be moved away for a `.git` file that points
// elsewhere. Where the folder that holds a configuration or the hooks is writable
// (the linked worktree's Git folder, the checkout's Git folder) and it is missing,
// the run's own empty file or an empty folder takes its place, so that it cannot be
// made there: git would read a `config.worktree` made later once the repository
// turns worktree configuration on, and run a hook made later. (A missing alternates,
// grafts or shallow file is left so: the run's own Git holds them to what they were,
// and a stand-in would stay behind in the repository.) For a linked worktree with
// its copy in `own` (`keep_private_refs`), the common folder's `refs` and `logs`
// are replaced by it.
GitPlaces git_places(const std::optional<std::filesystem::path>& workspace, const source::Guard* guard,
                     const std::filesystem::path& own);

}  // namespace quorb_boundary::wall
