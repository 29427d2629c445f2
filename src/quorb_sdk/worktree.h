#pragma once
// The worktree guard keeps a task session's file tools inside its own Git
// worktree: a file tool may not write outside it (or outside the extra writable
// folders of the task), may not write at all when the task may not change files,
// and, for a guard that confines reads too, may not read outside it. It judges a
// tool call's input only; shell commands are the shared-checkout fence's business.
//
// Paths are judged against the real file system: the existing part of a path is
// canonicalised, so a symbolic link that leaves the worktree is outside, and a
// file that does not exist yet is judged by its nearest existing folder. A path
// that changes while it is checked may be judged on either state. File-system
// errors never escape: a root that cannot be canonicalised is compared as given,
// a path whose existing part cannot be canonicalised is outside. A path beginning
// with "~" is never expanded and never inside.
//
// A guard is read-only once built; any thread may judge calls with it at once.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorb_sdk/registry.h"

namespace quorb_sdk::worktree {

inline constexpr std::string_view outside_text =
    "That path is outside the task's worktree. Work only inside the worktree.";
inline constexpr std::string_view tool_text = "That tool is not available in this task.";
inline constexpr std::string_view no_change_text = "This task may not change files.";

class Guard {
 public:
  std::filesystem::path root;                     // the task worktree, as given
  std::vector<std::filesystem::path> readable;    // extra folders "Read" may read
  std::vector<std::filesystem::path> writable;    // extra writable folders, resolved
  std::optional<std::vector<std::string>> tools;  // when set, the only tools allowed
  bool may_change_files = true;
  bool reads_anywhere = false;

  // Confines reads and writes to `root` (`new`).
  static Guard make(std::filesystem::path root);
  // Confines writes only.
  static Guard writes(std::filesystem::path root);
  // The same guard with one more writable folder (stored resolved).
  Guard writing(const std::filesystem::path& folder) &&;
  // The same guard with one more folder that "Read" may read.
  Guard reading(std::filesystem::path folder) &&;
  // The same guard allowing only `names` (an entry "x" also admits "x__anything").
  Guard only_tools(std::vector<std::string> names) &&;

  // The refusal for one tool call, or none when the call may go on.
  std::optional<std::string_view> refusal(std::string_view tool, const nlohmann::ordered_json& input) const;
  // Whether a file tool may write `path` (relative paths are taken from the root).
  bool may_write(std::string_view path) const;
  // The floor hook "worktree" on PreToolUse, owning the guard; it denies with the
  // refusal and denies with `outside_text` when it cannot answer.
  registry::Hook hook() &&;
};

// `path` taken from `base` when relative, with "." and ".." resolved by the text
// alone.
std::filesystem::path resolve(const std::filesystem::path& base, std::string_view path);
// `resolve`, then the longest existing ancestor canonicalised (symbolic links
// followed) and the missing tail appended again.
std::filesystem::path resolved(const std::filesystem::path& base, std::string_view path);
// Whether `path` (from `root` when relative) lies inside `root`, links followed.
bool contains(const std::filesystem::path& root, std::string_view path);
// Whether `path` equals `prefix` or lies below it, compared by whole components.
bool starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The text forms of the two above, for hot paths: `resolve` as text ("/" for the
// root, no separator at the end), and `starts_with` for two such texts.
std::string resolve_text(std::string_view base, std::string_view path);
bool within(std::string_view resolved_path, std::string_view resolved_prefix);

}  // namespace quorb_sdk::worktree
