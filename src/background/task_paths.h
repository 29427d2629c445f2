#pragma once
// The targets and worktrees folders of a task store: "targets" and "worktrees"
// beside the store folder (in its parent), not inside it. Pure.
#include <filesystem>

namespace background::task_paths {

std::filesystem::path task_targets(const std::filesystem::path& store);
std::filesystem::path task_worktrees(const std::filesystem::path& store);

}  // namespace background::task_paths
