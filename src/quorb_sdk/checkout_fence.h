#pragma once
// The fence's working forms: its judgement of scripts the shell reader has read
// (quorb_sdk/detail/command_reading.h), and of words as views. Internal to
// quorb_sdk; the public forms are in quorb_sdk/checkout_guard.h and
// quorb_sdk/git_guard.h.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorb_sdk/checkout_guard.h"

namespace quorb_sdk::floors::detail {
struct ProgramRow;
struct ReadScript;
class SharedReadings;
}  // namespace quorb_sdk::floors::detail

namespace quorb_sdk::git_guard::detail {
// The Git guard's refusal of one script already read, the unreadable-command test
// apart.
std::optional<std::string> refusal(const floors::detail::ReadScript& script);
}  // namespace quorb_sdk::git_guard::detail

namespace quorb_sdk::checkout_guard::detail {

using WordViews = std::span<const std::string_view>;

// A boundary with its two folders resolved once, for the many path tests of one
// script.
struct Fence {
  explicit Fence(const Boundary& boundary);
  bool protects(const std::filesystem::path& base, std::string_view path) const;

  const Boundary& boundary;
  std::string checkout;  // resolved
  std::string worktree;  // resolved
};

// `word` taken from `folder` when relative.
std::filesystem::path join_folder(const std::filesystem::path& folder, std::string_view word);

// The row the fence judges a program by: in a PowerShell script, PowerShell's
// (`floors::detail::powershell_row`).
const floors::detail::ProgramRow* fence_row(std::string_view name, bool powershell);

// The path one command writes (its program's word first), by its program's row,
// else by Git's rule for a word that names Git.
std::optional<std::string> written_path(const Fence& fence, WordViews words, const std::filesystem::path& folder,
                                        bool powershell = false);
// The fence's refusal of one script already read, the unreadable-command test
// apart.
std::optional<std::string> run_refusal(const Boundary& boundary, const floors::detail::ReadScript& script,
                                       const std::filesystem::path& folder);
std::optional<std::filesystem::path> cargo_dir_of(WordViews words);

// The fence hook (`checkout_guard::hook`) whose calls' shell commands are read
// through `readings`, shared with the other guards of its registry: in a
// worktree session the floors' reading of a call is the one the fence and the
// Git guard judge.
registry::Hook hook(const std::filesystem::path& folder, Lookup env,
                    std::shared_ptr<floors::detail::SharedReadings> readings);

}  // namespace quorb_sdk::checkout_guard::detail
