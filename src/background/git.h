#pragma once
// Whether a linked task worktree can be removed without losing work (nothing
// uncommitted beyond what was published, no commit found nowhere else, no stash
// made on it, no ignored file but build outputs and caches), its removal, and its
// re-creation from the `Undo` the check gave. Every answer is read fresh from the
// `git` program, run through the supervisor with the inherited environment plus
// GIT_TERMINAL_PROMPT=0 and GIT_OPTIONAL_LOCKS=0; failures are message texts.
// No state; any thread may call these. The worktree's own index is never touched.
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// `git -C folder args...`: its output without trailing white space, or
// "git: {}" / "git {}: {}" (first argument, trimmed standard error).
std::expected<std::string, Message> git(const std::filesystem::path& folder, const std::vector<std::string>& args);
std::expected<Local, Message> local_state(const std::filesystem::path& worktree,
                                          const std::optional<std::string>& published);
// A tree of the worktree's current content, built in a private index file.
std::expected<std::string, Message> content_tree(const std::filesystem::path& worktree);
// True when a component of the path is a build output or cache folder name.
bool disposable(std::string_view path);
std::expected<std::set<std::string>, Message> unpushed(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& revisions);
std::expected<records::Undo, Message> finish(const Local& local, std::string_view stash_list);
std::expected<records::Undo, Message> removable_with(const std::filesystem::path& worktree,
                                                     const std::optional<std::string>& published);
std::expected<records::Undo, Message> removable(const std::filesystem::path& worktree);
std::expected<void, Message> remove(const records::Undo& undo);
std::expected<void, Message> remove_published(const records::Undo& undo);
std::expected<void, Message> restore(const records::Undo& undo);

}  // namespace background::git
