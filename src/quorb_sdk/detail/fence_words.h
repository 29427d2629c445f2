#pragma once
// The fence's working forms over words viewed in the script's text, so that
// reading a long script copies no word. Internal to quorb_sdk; the public forms
// are in quorb_sdk/checkout_guard.h.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorb_sdk/checkout_guard.h"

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

// Whether a text's place cannot be known before the script runs (it holds "$",
// "`" or "%").
bool unresolved(std::string_view text);
// `word` taken from `folder` when relative.
std::filesystem::path join_folder(const std::filesystem::path& folder, std::string_view word);

std::optional<std::string> written_path(const Fence& fence, WordViews words, const std::filesystem::path& folder);
std::optional<std::string> program_of(WordViews words);
std::optional<std::filesystem::path> cargo_dir_of(WordViews words);

}  // namespace quorb_sdk::checkout_guard::detail
