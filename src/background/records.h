#pragma once
// What re-creates a removed task worktree: the repository's main checkout, the
// worktree path, the commit to re-create it at, and its branch (none: detached).
#include <filesystem>
#include <optional>
#include <string>

namespace background::records {

struct Undo {
  std::filesystem::path repository;
  std::filesystem::path worktree;
  std::string commit;
  std::optional<std::string> branch;

  bool operator==(const Undo&) const = default;
};

}  // namespace background::records
