/*
 * Decides whether a Git worktree can be removed without losing work, removes it, and can create it
 * again later. `removable_with` leads the checks: `local_state` looks at the files, `unpushed` at
 * the commits and `finish` at the stashes, and the first objection ends the check with its
 * message. What passes becomes a `records::Undo`, which the removing functions and `restore` work
 * from. Git is reached through the `Runner` handed in, whose calls `run_git` can serve with a real
 * process.
 */
#include "background/git.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "supervise/job.h"

namespace background::git {

namespace {

// Ignored files under a component with one of these names do not stop a removal, so a name belongs
// here only if its contents can be made again. The array size has to follow the list: too small
// does not compile, too large leaves empty names.
constexpr std::array<std::string_view, 17> git_disposable_names = {
    "dist",        "build",       ".next",        "target",        ".build",       ".turbo",
    ".cache",      ".gradle",     ".DS_Store",    ".svelte-kit",   "DerivedData",  "__pycache__",
    ".mypy_cache", ".ruff_cache", "node_modules", ".parcel-cache", ".pytest_cache"};

// Only the end of the output is trimmed, because leading spaces can carry meaning: a status record
// such as " M a.cpp" starts with one. Messages name just the subcommand, the first argument.
std::expected<std::string, Message> git_result(const Ran& run, const std::vector<std::string>& args) {
  if (!run.started) return std::unexpected(fmt::format("git: {}", run.failure));
  if (!run.success) {
    return std::unexpected(fmt::format("git {}: {}", args.empty() ? std::string() : args.front(),
                                       platform::text::trim_white_space(run.err)));
  }
  return std::string(platform::text::trim_end_white_space(run.out));
}

// A final line feed adds no empty line: "a\nb\n" and "a\nb" both give "a" and "b". Blank lines in
// between are kept, so callers that index the result can rely on positions.
std::vector<std::string> git_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<void, Message> git_remove_worktree(const records::Undo& undo, bool force, const Runner& runner) {
  std::vector<std::string> args{"worktree", "remove"};
  if (force) args.emplace_back("--force");
  args.push_back(platform::text::utf8_lossy(undo.worktree.string()));
  // Git runs in the repository, not in the folder that is about to disappear. The prune afterwards
  // is only tidying, so its result does not turn a finished removal into a failure.
  if (auto removed = git(undo.repository, args, runner); !removed) return std::unexpected(removed.error());
  (void)git(undo.repository, {"worktree", "prune"}, runner);
  return {};
}

}  // namespace

Ran run_git(const std::filesystem::path& folder, const std::vector<std::string>& args, const Environment& env) {
  platform::process::Command command("git");
  command.inherit_env();
  command.arg("-C").arg(folder.string());
  command.args(args);
  for (const auto& [name, value] : env) command.env(name, value);
  supervise::job::Job job(std::move(command));
  // `within` replaces the whole limits object, so the output limit has to be set after it.
  job.limits = supervise::Limits::within(std::chrono::minutes(10));
  job.limits.output = std::size_t{256} << 20;
  const supervise::Ended ended = job.run();
  Ran run;
  // Only an ending of kind `Failed` leaves `started` false, with the reason in `failure`. Any
  // other ending fills `out` and `err`, and `success` tells whether git was content; `git_result`
  // words the two cases differently.
  if (ended.ending.kind() == supervise::Ending::Kind::Failed) {
    run.failure = ended.ending.text();
    return run;
  }
  run.started = true;
  run.success = ended.ending.success();
  run.out = ended.out.text;
  run.err = ended.err.text;
  return run;
}

// With the prompt off, git fails instead of waiting for credentials nobody can type. With optional
// locks off, a mere `status` does not take the index lock and disturb another git at work in the
// same worktree.
std::expected<std::string, Message> git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                        const Runner& runner) {
  return git_result(runner(folder, args, {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}}), args);
}

// One matching component anywhere is enough: "web/node_modules/x.js" is disposable, "builder/x" is
// not, since names match whole. Only ".cargo-target" matches as a prefix, so ".cargo-target-2"
// passes too. The empty part after a trailing slash, as in "logs/", is skipped.
bool disposable(std::string_view path) {
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) {
      if (part.starts_with(".cargo-target")) return true;
      for (std::string_view name : git_disposable_names) {
        if (part == name) return true;
      }
    }
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// Gives the id of the tree that a commit of everything in the worktree would have, ignored files
// left out. `GIT_INDEX_FILE` points git at a throwaway index, so the worktree's real index and
// what is staged there stay as they are.
std::expected<std::string, Message> content_tree(const std::filesystem::path& worktree, const Runner& runner) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Process id and time together keep concurrent checks from sharing one index file.
  const std::filesystem::path index = platform::files::temporary_folder() /
                                      fmt::format("velquarine-removable-{}-{}.index", ::getpid(), nanos);
  const Environment env = {{"GIT_INDEX_FILE", index.string()}, {"GIT_TERMINAL_PROMPT", "0"}};
  std::expected<std::string, Message> tree = std::unexpected(Message());
  // The order matters: HEAD fills the empty index, `add -A` brings in changed, new and deleted
  // files, and `write-tree` prints the id. `tree` ends up with the last step's output or the first
  // failure.
  const std::vector<std::vector<std::string>> steps = {{"read-tree", "HEAD"}, {"add", "-A", "--", "."}, {"write-tree"}};
  for (const auto& step : steps) {
    // The runner is called directly because `git` passes a fixed environment without the index
    // file.
    tree = git_result(runner(worktree, step, env), step);
    if (!tree) break;
  }
  // Runs after success and failure alike; a git that was stopped midway can leave the lock file
  // behind. Errors are ignored so that cleaning up cannot hide the result.
  std::error_code ignored;
  std::filesystem::remove(index, ignored);
  std::filesystem::remove(index.string() + ".lock", ignored);
  if (!tree) return tree;
  return std::string(platform::text::trim_white_space(*tree));
}

std::expected<Local, Message> local_state(const std::filesystem::path& worktree,
                                          const std::optional<std::string>& published, const Runner& runner) {
  struct ::stat info {};
  // In a linked worktree `.git` is a regular file that points to the repository; in a full
  // checkout it is a folder. `lstat` does not follow a symbolic link, so a linked `.git` is
  // refused as well.
  if (::lstat((worktree / ".git").c_str(), &info) != 0) return std::unexpected("not a Git worktree");
  if (!S_ISREG(info.st_mode)) return std::unexpected("a full checkout, not a worktree");
  // With `-z` the records end in a NUL and paths are not quoted, so names with spaces or line
  // feeds come through intact.
  auto status = git(worktree, {"status", "--porcelain", "--untracked-files=all", "--ignored=matching", "-z"}, runner);
  if (!status) return std::unexpected(status.error());
  std::vector<std::string> ignored;
  bool changed = false;
  std::string_view rest = *status;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    if (!piece.empty()) {
      if (piece.starts_with("!! ")) {
        ignored.emplace_back(piece.substr(3));
      } else {
        changed = true;
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Uncommitted changes are acceptable only when the worktree's content is exactly that of the
  // published commit. Trees are compared rather than commits, so HEAD need not be the published
  // commit.
  if (changed) {
    if (!published) return std::unexpected("uncommitted changes");
    auto published_tree = git(worktree, {"rev-parse", "--verify", *published + "^{tree}"}, runner);
    if (!published_tree) return std::unexpected("its published commit is not in this repository");
    auto current = content_tree(worktree, runner);
    if (!current) return std::unexpected(current.error());
    if (*current != platform::text::trim_white_space(*published_tree)) {
      return std::unexpected("uncommitted changes since it was published");
    }
  }
  // This check also applies when the content matches the published commit, because `content_tree`
  // does not see ignored files.
  std::erase_if(ignored, [](const std::string& path) { return disposable(path); });
  if (!ignored.empty()) {
    std::string names;
    // At most three paths are named: five files read "a, b, c and 2 more".
    for (std::size_t i = 0; i < ignored.size() && i < 3; ++i) {
      if (i > 0) names += ", ";
      names += ignored[i];
    }
    if (ignored.size() > 3) names += fmt::format(" and {} more", ignored.size() - 3);
    return std::unexpected(fmt::format("holds ignored files: {}", names));
  }
  // The answers come in the order asked: the shared Git folder, the commit of HEAD, then the full
  // name of its branch. `--symbolic-full-name` affects only the HEAD after it, so the two must not
  // change places.
  auto state = git(worktree,
                   {"rev-parse", "--path-format=absolute", "--git-common-dir", "HEAD", "--symbolic-full-name", "HEAD"},
                   runner);
  if (!state) return std::unexpected(state.error());
  const auto lines = git_lines(*state);
  if (lines.size() < 2) return std::unexpected("git rev-parse: unexpected output");
  Local local;
  local.worktree = worktree;
  local.common_dir = lines[0];
  local.head = lines[1];
  // "refs/heads/" is 11 characters long, so "refs/heads/fix/a" gives the branch "fix/a". A
  // detached HEAD prints "HEAD" instead and leaves `branch` unset.
  if (lines.size() > 2 && lines[2].size() > 11 && lines[2].starts_with("refs/heads/"))
    local.branch = lines[2].substr(11);
  // Falling back to HEAD lets the later checks use `published` without asking whether one was
  // given.
  local.published = published.value_or(local.head);
  return local;
}

// Lists the commits reachable from `revisions` but from no remote-tracking branch. The answer
// rests on what the repository last fetched or pushed, as nothing is fetched here.
std::expected<std::set<std::string>, Message> unpushed(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& revisions,
                                                       const Runner& runner) {
  std::vector<std::string> args{"rev-list"};
  args.insert(args.end(), revisions.begin(), revisions.end());
  args.emplace_back("--not");
  args.emplace_back("--remotes");
  auto listed = git(folder, args, runner);
  if (!listed) return std::unexpected(listed.error());
  std::set<std::string> out;
  for (auto& line : git_lines(*listed)) {
    if (!line.empty()) out.insert(std::move(line));
  }
  return out;
}

std::expected<records::Undo, Message> finish(const Local& local, std::string_view stash_list) {
  // All worktrees of a repository share one stash list, so each line has to be matched to this
  // worktree. A line holds the stash's parents, then its subject, for instance "WIP on main: ..."
  // or "On main: ..."; lower case covers both forms, and the colon keeps "main" from matching
  // "main2".
  for (const auto& line : git_lines(stash_list)) {
    const std::string first = line.substr(0, line.find(' '));
    if (!local.branch) {
      if (first == local.published && line.find("(no branch)") != std::string::npos) {
        return std::unexpected("a stash was made on it");
      }
    } else if (platform::text::ascii_lower(line).find(
                   fmt::format("on {}:", platform::text::ascii_lower(*local.branch))) != std::string::npos) {
      return std::unexpected("a stash was made on it");
    }
  }
  records::Undo undo;
  // "/src/app/.git" gives "/src/app", while a bare repository such as "/src/app.git" is used as it
  // is.
  undo.repository = local.common_dir.filename() == ".git" ? local.common_dir.parent_path() : local.common_dir;
  undo.worktree = local.worktree;
  undo.commit = local.published;
  undo.branch = local.branch;
  return undo;
}

std::expected<records::Undo, Message> removable_with(const std::filesystem::path& worktree,
                                                     const std::optional<std::string>& published,
                                                     const Runner& runner) {
  auto local = local_state(worktree, published, runner);
  if (!local) return std::unexpected(local.error());
  auto commits = unpushed(worktree, {local->head, local->published}, runner);
  if (!commits) return std::unexpected(commits.error());
  // Looking at the two tips is enough: when a tip is reachable from a remote branch, so are all
  // its ancestors.
  if (commits->contains(local->head) || commits->contains(local->published)) {
    return std::unexpected("commits not on any remote");
  }
  auto stashes = git(worktree, {"stash", "list", "--format=%P %gs"}, runner);
  return finish(*local, stashes ? *stashes : std::string());
}

// Without a published commit, any uncommitted change is a refusal.
std::expected<records::Undo, Message> removable(const std::filesystem::path& worktree, const Runner& runner) {
  return removable_with(worktree, std::nullopt, runner);
}

// Without `--force` git itself refuses a worktree with modified or untracked files, which also
// catches changes made since the check.
std::expected<void, Message> remove(const records::Undo& undo, const Runner& runner) {
  return git_remove_worktree(undo, false, runner);
}

// A worktree accepted by its published content can still differ from its HEAD, and git removes
// such a one only with `--force`. Nothing is checked again here, so `undo` should come from a
// check made just before.
std::expected<void, Message> remove_published(const records::Undo& undo, const Runner& runner) {
  return git_remove_worktree(undo, true, runner);
}

// Brings back the folder at a commit or branch, not the ignored files it held. The prune comes
// before the add so that a stale record of the vanished folder does not block its path or branch.
std::expected<void, Message> restore(const records::Undo& undo, const Runner& runner) {
  struct ::stat info {};
  if (::stat(undo.worktree.c_str(), &info) == 0) {
    return std::unexpected(fmt::format("{} already exists", undo.worktree.string()));
  }
  (void)git(undo.repository, {"worktree", "prune"}, runner);
  const std::string path = platform::text::utf8_lossy(undo.worktree.string());
  std::expected<std::string, Message> added;
  // A branch that still exists is checked out where it stands now, which may be past
  // `undo.commit`; one that is gone is created again at that commit. Without a branch the worktree
  // comes back detached.
  if (!undo.branch) {
    added = git(undo.repository, {"worktree", "add", "--detach", path, undo.commit}, runner);
  } else if (git(undo.repository, {"rev-parse", "--verify", "-q", "refs/heads/" + *undo.branch}, runner)) {
    added = git(undo.repository, {"worktree", "add", path, *undo.branch}, runner);
  } else {
    added = git(undo.repository, {"worktree", "add", "-b", *undo.branch, path, undo.commit}, runner);
  }
  if (!added) return std::unexpected(added.error());
  return {};
}

}  // namespace background::git
