#pragma once
// Whether a linked task worktree can be removed without losing work (nothing
// uncommitted beyond what was published, no commit found nowhere else, no stash
// made on it, no ignored file but build outputs and caches), its removal, and its
// re-creation from the `Undo` the check gave. Every answer is read fresh from git,
// run by the `Runner` given (by default `run_git`: the `git` program through the
// supervisor with the inherited environment) with GIT_TERMINAL_PROMPT=0 and
// GIT_OPTIONAL_LOCKS=0 added; failures are message texts. A caller that keeps an
// agent's worktree under its own git runner (hooks off, its git folders pinned)
// hands that runner in. No state; any thread may call these. The worktree's own
// index is never touched.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "background/records.h"

namespace background::git {

struct Local {
  std::filesystem::path worktree;
  std::string head;
  std::string published;
  std::filesystem::path common_dir;
  std::optional<std::string> branch;
};

using Message = std::string;
using Environment = std::vector<std::pair<std::string, std::string>>;

// How one git call went: whether it started (else why not), whether it succeeded,
// and its two streams.
struct Ran {
  bool started = false;
  std::string failure;
  bool success = false;
  std::string out;
  std::string err;
};
// Runs `git -C folder args...` with the variables added to its environment.
using Runner = std::function<Ran(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                 const Environment& env)>;
Ran run_git(const std::filesystem::path& folder, const std::vector<std::string>& args, const Environment& env);

// `git -C folder args...`: its output without trailing white space, or
// "git: {}" / "git {}: {}" (first argument, trimmed standard error).
std::expected<std::string, Message> git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                        const Runner& runner = run_git);
std::expected<Local, Message> local_state(const std::filesystem::path& worktree,
                                          const std::optional<std::string>& published, const Runner& runner = run_git);
// A tree of the worktree's current content, built in a private index file.
std::expected<std::string, Message> content_tree(const std::filesystem::path& worktree, const Runner& runner = run_git);
// True when a component of the path is a build output or cache folder name.
bool disposable(std::string_view path);
std::expected<std::set<std::string>, Message> unpushed(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& revisions,
                                                       const Runner& runner = run_git);
std::expected<records::Undo, Message> finish(const Local& local, std::string_view stash_list);
std::expected<records::Undo, Message> removable_with(const std::filesystem::path& worktree,
                                                     const std::optional<std::string>& published,
                                                     const Runner& runner = run_git);
std::expected<records::Undo, Message> removable(const std::filesystem::path& worktree, const Runner& runner = run_git);
std::expected<void, Message> remove(const records::Undo& undo, const Runner& runner = run_git);
std::expected<void, Message> remove_published(const records::Undo& undo, const Runner& runner = run_git);
std::expected<void, Message> restore(const records::Undo& undo, const Runner& runner = run_git);

}  // namespace background::git
