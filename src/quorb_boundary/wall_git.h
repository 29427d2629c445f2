#pragma once
// The wall's part for the workspace's Git (a part of `wall`): the agent's Git is its
// own.
//
// Inside the wall the repository's common Git folder is a copy of the run's own
// (`keep_own_git`, in the run's own folder), bound writable in its place: its
// configuration, hooks, HEAD, packed refs, refs and reflogs (the remote-tracking ones
// among them), its info folder and the worktree's own Git folder (HEAD, index, its
// reflog, the message and state files git writes there) are the run's copies, and
// its object store is a fresh one of the run's own whose alternates name the
// repository's objects, bound read-only inside it (`base_objects`). The agent commits,
// makes and deletes branches and tags, stashes, fetches and rewrites what it likes
// there; nothing of it reaches the repository, and nothing it writes there is a file
// the product's own git, outside the wall, reads or writes. Git LFS's folder is the
// copy's own too, where the agent's git-lfs stores the objects of what it stages,
// and the repository's LFS store is bound read-only inside the copy's object store,
// where git-lfs looks for an alternate's (`{alternate}/../lfs/objects`). The
// repository's other folders (its submodules' Git folders) are bound read-only in
// the copy. The run takes back the task's branch alone, as Git takes objects from a
// stranger (`quorb/task/take.h`), and the rest of the copy goes with the run's folder.
//
// The worktree's `.git` pointer stays the person's and read-only; for a checkout
// whose Git folder is inside it, that folder is the copy in its place, so that it
// cannot be moved away for a `.git` file that points elsewhere.
//
// The repository's origin, where its URL names a Git repository on this computer,
// is given to the agent read-only (`origin_place`), so that its fetch, pull and
// ls-remote of origin reach it; what the agent fetches lands in its own copy.
//
// `keep_own_git` copies files and runs git (to read the configuration); the rest
// looks at the file system only. Any thread
// may call them, one run's copy being made by one thread at a time.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "quorb_boundary/boundary.h"
#include "quorb_boundary/source.h"

namespace quorb_boundary::wall {

// The workspace's Git folders: the repository's common folder, the worktree's own Git
// folder (the common folder itself for a checkout whose Git folder is inside it) and
// the workspace, each canonical.
struct GitFolders {
  std::filesystem::path common;
  std::filesystem::path own;
  std::filesystem::path workspace;

  bool linked() const { return own != common; }
  friend bool operator==(const GitFolders&, const GitFolders&) = default;
};

// The Git folders of the guard's linked worktree, or of a workspace whose `.git` is a
// folder; none otherwise.
std::optional<GitFolders> git_folders(const std::optional<std::filesystem::path>& workspace,
                                      const source::Guard* guard);

// The Git folders of a checkout as git finds them from its `.git`: a folder (both the
// common folder and its own), or a file naming the worktree's own Git folder
// ("gitdir: PATH", relative to the checkout) whose `commondir` names the common one
// (relative to it; none: it is the common one too); the checkout as the workspace,
// each canonical. None where its `.git` is neither, or names a folder that is not
// there. Reads those two pointers alone.
std::optional<GitFolders> checkout_git_folders(const std::filesystem::path& checkout);

// Where the run's own copy of the common Git folder lies in the run's own folder
// (`Folder::path`, `Reach::own`), and the folder inside its object store where the
// repository's objects are bound read-only (named in its alternates).
std::filesystem::path own_git(const std::filesystem::path& own);
inline constexpr std::string_view base_objects = "pellumbrix-base";

// Makes the run's own copy of the repository's common Git folder in `own`, unless it
// was made before: whole or not at all. Its top-level files (the main checkout's
// index aside, for a linked worktree), `refs`, `logs`, `info`, `hooks` and the
// worktree's own Git folder are copied (regular files, folders and links; nothing
// else), but their configuration files (`config`, `config.worktree`), which are
// written without credentials (`wall_git_config.h`, `~/` in an include from one of
// `homes`); the object store is a new one with the alternates above; every other
// folder of the common folder is an empty folder, the mount point of the repository's
// own, read-only. `Io` when the copy cannot be made.
std::expected<void, boundary::Error> keep_own_git(const std::filesystem::path& own, const GitFolders& folders,
                                                  std::span<const std::filesystem::path> homes);

// What the layout does for the workspace's Git: the paths sealed read-only where they
// are, the run's own copy in the common folder's place (common folder, copy), the
// repository's folders bound read-only inside it (path inside, the repository's
// folder), and the folder the copy takes the place of, in which no other rule of the
// repository applies.
struct GitPlaces {
  std::vector<std::filesystem::path> sealed;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> copy;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> borrowed;
};

// The worktree's `.git` pointer sealed (a linked worktree's), and the run's copy in
// `own` (`keep_own_git`) in the common folder's place, with what it borrows; nothing
// of the copy before it is made.
GitPlaces git_places(const std::optional<GitFolders>& folders, const std::filesystem::path& own);

// ---- the files that make git read from elsewhere ----
//
// The files of a repository's common Git folder that make git read objects or history
// from elsewhere: its alternates (other object stores), its grafts (other parents)
// and its shallow file (where its history stops). The worktree's git pin holds each
// to the digest it had when the run started, a kept pin's record those it records
// (`quorb::task::local::GitPin`); the run's copy has its own (its alternates name the
// repository's objects, `base_objects`), and what the agent changed of them there is
// named when the run takes the task's branch back, never taken (`quorb/task/take.h`).
struct SteeringFile {
  std::string_view path;  // relative to the common Git folder
  std::string_view name;  // as a sentence names it; a kept pin's record keys its digest so
  bool recorded;          // whether a kept pin's record holds it
};
inline constexpr SteeringFile steering_files[] = {
    {"objects/info/alternates", "alternates", true},
    {"info/grafts", "grafts", true},
    {"shallow", "shallow file", false},
};
inline constexpr const SteeringFile& alternates_file = steering_files[0];
inline constexpr const SteeringFile& grafts_file = steering_files[1];
inline constexpr const SteeringFile& shallow_file = steering_files[2];

// The SHA-256 of such a file's bytes in lower-case hex, "" where there is none, of any
// size; the read's error where it cannot be read (a link, a folder, a FIFO: git would
// still follow it).
std::expected<std::string, std::error_code> steering_digest(const std::filesystem::path& path);

// ---- the repository's origin ----
//
// The Git folder the agent is given read-only for the repository's origin, whose URL
// names `origin` on this computer (absolute): the first of "{origin}/.git", "{origin}",
// "{origin}.git/.git" and "{origin}.git" that is a Git folder (a `HEAD` file, an
// `objects` and a `refs` folder), as git's own fetch looks for it. None where it is
// the workspace's common Git folder or lies in it (the agent's copy stands there).
// `Setting`, with the sentence and what to do, where it cannot be given: it is no
// Git repository, or it lies in a private place of one of `homes`
// (`privacy::places`), which no agent is given. Looks at the file system only.
std::expected<std::optional<std::filesystem::path>, boundary::Error> origin_place(
    const std::filesystem::path& origin, const std::optional<GitFolders>& folders,
    std::span<const std::filesystem::path> homes);

}  // namespace quorb_boundary::wall
