/*
 * Derives both folders from the store's parent: "/a/tasks" gives "/a/targets" and "/a/worktrees".
 */
#include "background/task_paths.h"

namespace background::task_paths {

namespace {
std::filesystem::path store_parent_folder(const std::filesystem::path& store) {
  const std::filesystem::path parent = store.parent_path();
  // A bare relative name such as "tasks" has no parent, giving "tasks/targets".
  return parent.empty() ? store : parent;
}
}  // namespace

std::filesystem::path task_targets(const std::filesystem::path& store) {
  return store_parent_folder(store) / "targets";
}
std::filesystem::path task_worktrees(const std::filesystem::path& store) {
  return store_parent_folder(store) / "worktrees";
}

}  // namespace background::task_paths
