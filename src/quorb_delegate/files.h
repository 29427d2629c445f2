#pragma once
// The workspace's files as the data profiler sees them: the list of file paths
// under a root, which file names can name a task's input data, and where a listed
// path really leads.
//
// The walk only lists folders: it never opens a file, never follows a symbolic
// link into a folder (a link is listed as a file, whatever it points to) and never
// enters the folders of tools and version control. Pure functions of the file
// system; any thread may call them.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_delegate::files {

// The most paths `workspace_files` lists.
inline constexpr std::size_t max_paths = 4000;

// The relative paths ("/" between components, ill-formed UTF-8 replaced) of every
// entry under `root` that is not a folder, links and special files included, sorted
// by their bytes; at most `max_paths`. The walk stops as soon as it has that many.
// Folders named ".git", "venv", "dist", ".venv", "build", "target", "__pycache__",
// ".mypy_cache", ".ruff_cache", "node_modules" and ".pytest_cache" are not entered;
// a folder or entry that cannot be read is passed over.
std::vector<std::string> workspace_files(const std::filesystem::path& root);

// The lower-cased extension of the path's file name (the part after its last "."),
// or none when the name has no "." or only a leading one: "data/train.CSV" gives
// "csv", ".env" and "Makefile" give none.
std::optional<std::string> extension(std::string_view path);

// Whether a file name can name a task's input file: not hidden, not a manifest,
// lock file, read-me or licence, and not source code or configuration by its
// extension.
bool is_input_name(std::string_view name);

// Where `relative` under `root` leads, every symbolic link resolved, when that is
// inside `root` (itself resolved); none when it leads outside, or cannot be
// resolved. A link inside the workspace to a file outside it must not carry that
// file's bytes into a briefing.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root, std::string_view relative);
// The same under a root that is already resolved, for callers that resolve many
// paths under one root.
std::optional<std::filesystem::path> resolve_under(const std::filesystem::path& base, std::string_view relative);

}  // namespace quorb_delegate::files
