// The paths that known file-changing programs write, for the fence's reading of
// shell scripts.
#include <array>
#include <span>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorb_sdk/checkout_fence.h"
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/detail/git_words.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/shell_reader.h"
#include "quorb_sdk/floors.h"

namespace quorb_sdk::checkout_guard {
namespace {

namespace fs = std::filesystem;
using floors::detail::named_in;
using Words = std::span<const std::string_view>;
using Views = std::vector<std::string_view>;

constexpr std::array<std::string_view, 6> last_operand_programs = {"cp", "ln", "copy", "rsync", "xcopy", "install"};
// A move writes its destination and removes its sources.
constexpr std::array<std::string_view, 2> moving_programs = {"mv", "move"};
constexpr std::array<std::string_view, 21> every_operand_programs = {
    "rm",    "rd",    "md",    "tee",    "del",    "ren",    "touch",  "rmdir",  "mkdir",  "patch",   "chmod",
    "chown", "chgrp", "erase", "unlink", "mkfifo", "rename", "attrib", "icacls", "mklink", "truncate"};
constexpr std::array<std::string_view, 18> powershell_path_programs = {
    "sc",          "ac",          "ni",           "ri",          "si",
    "clc",         "rni",         "out-file",     "new-item",    "set-item",
    "set-content", "add-content", "remove-item",  "rename-item", "clear-content",
    "tee-object",  "export-csv",  "export-clixml"};
constexpr std::array<std::string_view, 4> powershell_destination_programs = {"cpi", "copy-item", "expand-archive",
                                                                             "compress-archive"};
constexpr std::array<std::string_view, 2> powershell_moving_programs = {"mi", "move-item"};

Views operands_of(Words arguments) {
  Views operands;
  for (std::string_view arg : arguments) {
    if (!arg.starts_with('-')) operands.push_back(arg);
  }
  return operands;
}

// The first candidate that is unresolved or protected.
std::optional<std::string> first_candidate(const detail::Fence& fence, std::span<const std::string_view> candidates,
                                           const fs::path& folder) {
  for (std::string_view word : candidates) {
    if (floors::detail::unresolved_text(word) || fence.protects(folder, word)) return std::string(word);
  }
  return std::nullopt;
}

std::optional<std::string> only_candidate(const detail::Fence& fence, std::string_view word, const fs::path& folder) {
  return first_candidate(fence, std::span<const std::string_view>(&word, 1), folder);
}

std::optional<std::string> folder_test(const detail::Fence& fence, const fs::path& folder, std::string_view what) {
  if (!fence.protects(folder, ".")) return std::nullopt;
  return fmt::format("{} ({})", folder.string(), what);
}

// The values of PowerShell path parameters, or the fallback operands.
Views powershell_candidates(Words arguments, std::initializer_list<std::string_view> names, Views fallback) {
  Views values;
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    for (std::string_view name : names) {
      if (platform::text::ascii_iequals(arguments[i], name)) {
        values.push_back(arguments[i + 1]);
        break;
      }
    }
  }
  return values.empty() ? fallback : values;
}

// Git's rule: the first word that names Git (the program word included), and
// the folder it works in ("-C DIR", "--work-tree DIR", each from the one before;
// one the fence cannot know is the shared checkout) when its subcommand changes
// the checkout there.
std::optional<std::string> git_written(const detail::Fence& fence, Words words, const fs::path& current) {
  std::size_t i = 0;
  while (i < words.size() && !floors::detail::git_word(words[i])) ++i;
  if (i == words.size()) return std::nullopt;
  const floors::detail::GitCommand git = floors::detail::git_command(
      words, i + 1, floors::detail::program_row(floors::program_name(words[i])));
  if (git.query || git.subcommand >= words.size()) return std::nullopt;
  const std::string_view subcommand = floors::detail::git_subcommand_name(words[git.subcommand]);
  if (!floors::detail::git_changes_checkout(subcommand, words.subspan(git.subcommand + 1))) return std::nullopt;
  fs::path git_folder = current;
  for (std::size_t at : git.folders) {
    const std::string_view word = words[at].starts_with("--work-tree=") ? words[at].substr(12) : words[at];
    git_folder = floors::detail::unresolved_text(word) ? fence.boundary.checkout
                                                       : detail::join_folder(git_folder, word);
  }
  if (git.folders.size() > 1) git_folder = normalize(git_folder);
  return folder_test(fence, git_folder, fmt::format("git {}", subcommand));
}

std::optional<std::string> cargo_written(const detail::Fence& fence, Words words, const Views& operands,
                                         const fs::path& current) {
  fs::path package = current;
  if (auto dir = detail::cargo_dir_of(words)) {
    if (floors::detail::unresolved_text(dir->native())) {
      package = fence.boundary.checkout;
    } else if (dir->native() != ".") {
      package = detail::join_folder(current, dir->native());
    }
  }
  if (operands.empty()) return std::nullopt;
  const std::string_view sub = operands[0];
  if (sub != "remove" && sub != "clean" && sub != "fmt" && sub != "fix" && sub != "add") return std::nullopt;
  return folder_test(fence, package, fmt::format("cargo {}", sub));
}

bool any_argument(Words arguments, std::initializer_list<std::string_view> names) {
  for (std::string_view arg : arguments) {
    for (std::string_view name : names) {
      if (arg == name) return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {

std::optional<fs::path> cargo_dir_of(WordViews words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "--manifest-path") continue;
    if (i + 1 == words.size()) return std::nullopt;
    fs::path parent = fs::path(words[i + 1]).parent_path();
    if (parent.empty()) return fs::path(".");
    return parent;
  }
  return std::nullopt;
}

std::optional<std::string> written_path(const Fence& fence, WordViews words, const fs::path& folder) {
  if (words.empty()) return std::nullopt;
  const std::string name = floors::program_name(words[0]);
  const Words arguments = words.subspan(1);
  const Views operands = operands_of(arguments);

  if (named_in(moving_programs, name) || (name == "rsync" && any_argument(arguments, {"--remove-source-files"}))) {
    return first_candidate(fence, operands, folder);
  }
  if (named_in(last_operand_programs, name)) {
    if (operands.empty()) return std::nullopt;
    return only_candidate(fence, operands.back(), folder);
  }
  if (named_in(every_operand_programs, name)) return first_candidate(fence, operands, folder);
  if (name == "rustfmt") {
    if (operands.empty()) return std::nullopt;
    return only_candidate(fence, operands.front(), folder);
  }
  if (name == "robocopy") {
    if (operands.size() < 2) return std::nullopt;
    return only_candidate(fence, operands[1], folder);
  }
  if (name == "dd") {
    for (std::string_view operand : operands) {
      if (operand.starts_with("of=") && operand.size() > 2) return only_candidate(fence, operand.substr(3), folder);
    }
    return std::nullopt;
  }
  if (name == "sed" || name == "perl") {
    bool in_place = false;
    for (std::string_view word : words) in_place = in_place || (word.starts_with("-i") && word.size() > 1);
    if (in_place) {
      if (operands.empty()) return std::nullopt;
      return only_candidate(fence, operands.back(), folder);
    }
  }
  if (name == "tar") {
    bool extract = false;
    for (std::string_view arg : arguments) {
      extract = extract || arg.starts_with('x') || arg.starts_with("-x") || arg == "--extract";
    }
    if (extract) return folder_test(fence, folder, name);
  }
  if (name == "unzip" && !any_argument(arguments, {"-l", "-t", "-v"})) return folder_test(fence, folder, name);
  if (name == "unrar" && any_argument(arguments, {"extract", "e", "x"})) return folder_test(fence, folder, name);
  if (named_in(powershell_path_programs, name)) {
    return first_candidate(
        fence, powershell_candidates(arguments, {"-path", "-literalpath", "-filepath", "-lp"}, operands), folder);
  }
  if (named_in(powershell_moving_programs, name)) {
    return first_candidate(
        fence,
        powershell_candidates(arguments, {"-path", "-literalpath", "-lp", "-destination", "-destinationpath"},
                              operands),
        folder);
  }
  if (named_in(powershell_destination_programs, name)) {
    const Views rest = operands.empty() ? Views() : Views(operands.begin() + 1, operands.end());
    return first_candidate(fence, powershell_candidates(arguments, {"-destination", "-destinationpath"}, rest), folder);
  }
  if (name == "cargo") return cargo_written(fence, words, operands, folder);
  return git_written(fence, words, folder);
}

}  // namespace detail

std::optional<fs::path> cargo_dir(const std::vector<std::string>& words) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  return detail::cargo_dir_of(views);
}

std::optional<std::string> Boundary::written_path(const std::vector<std::string>& words, const fs::path& folder) const {
  const std::vector<std::string_view> views(words.begin(), words.end());
  return detail::written_path(detail::Fence(*this), views, folder);
}

}  // namespace quorb_sdk::checkout_guard
