#pragma once
// The files a Git work tree tracks, read from its index as git 2.39 writes it
// (versions 2, 3 and 4, SHA-1 or SHA-256 object names): what "git grep" searches
// of the work tree. An index the reader does not take whole (a split index, a
// sparse one, an entry it cannot read) gives none, and the caller judges every
// file of the work tree instead. Pure functions of the files they read;
// internal to quorb_sdk.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorb_sdk::floors::detail {

// The top of the work tree that holds `folder` (a folder with a ".git" folder or
// file in it), looking at most a few folders up; none outside a work tree.
std::optional<std::filesystem::path> work_tree_top(const std::filesystem::path& folder);

// The paths the index of the work tree at `top` tracks, from its top with "/"
// between names, each once, in the index's order; a submodule's entry and one
// the sparse checkout leaves out of the work tree are none. None where the
// index cannot be read so.
std::optional<std::vector<std::string>> tracked_paths(const std::filesystem::path& top);

}  // namespace quorb_sdk::floors::detail
