// The paths that known file-changing programs write, for the fence's reading of
// shell scripts: what the program table says of each (its `writes`, `renames`
// and `written` columns, quorb_sdk/detail/programs.h), judged against the
// boundary.
#include <span>

#include <fmt/format.h>

#include "quorb_sdk/checkout_fence.h"
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/shell_reader.h"
#include "quorb_sdk/floors.h"

namespace quorb_sdk::checkout_guard {
namespace {

namespace fs = std::filesystem;
using floors::detail::ProgramRow;
using floors::detail::Writes;
using Words = std::span<const std::string_view>;
using Views = std::vector<std::string_view>;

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

std::optional<std::string> folder_test(const detail::Fence& fence, const fs::path& folder, std::string_view what) {
  if (!fence.protects(folder, ".")) return std::nullopt;
  return fmt::format("{} ({})", folder.string(), what);
}

// What a rule found, judged: a path it writes, else the folder it writes into,
// taken from each of its folder words in turn (one the fence cannot know is the
// shared checkout).
std::optional<std::string> judged_written(const detail::Fence& fence, const floors::detail::WrittenPaths& written,
                                          const fs::path& folder) {
  if (auto found = first_candidate(fence, written.paths, folder)) return found;
  if (!written.folder) return std::nullopt;
  fs::path where = folder;
  for (const std::string& word : written.folder_words) {
    where = floors::detail::unresolved_text(word) ? fence.boundary.checkout : detail::join_folder(where, word);
  }
  if (written.folder_words.size() > 1) where = normalize(where);
  return folder_test(fence, where, written.what);
}

// The paths a row's columns say the command writes: a move's every operand, a
// copy's destination, every operand written or changed, dd's "of=".
std::optional<std::string> columns_written(const detail::Fence& fence, const ProgramRow& row, Words arguments,
                                           const fs::path& folder) {
  const Views operands = operands_of(arguments);
  if (row.renames == floors::detail::Renames::Moves) return first_candidate(fence, operands, folder);
  switch (row.writes) {
    case Writes::Destination:
      if (operands.empty()) return std::nullopt;
      return first_candidate(fence, Views{operands.back()}, folder);
    case Writes::Operands:
    case Writes::Entries: return first_candidate(fence, operands, folder);
    case Writes::OfOperand:
      for (std::string_view operand : operands) {
        if (operand.starts_with("of=") && operand.size() > 2) {
          return first_candidate(fence, Views{operand.substr(3)}, folder);
        }
      }
      return std::nullopt;
    case Writes::None: break;
  }
  return std::nullopt;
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

const ProgramRow* fence_row(std::string_view name, bool powershell) {
  return powershell ? floors::detail::powershell_row(name) : floors::detail::program_row(name);
}

std::optional<std::string> written_path(const Fence& fence, WordViews words, const fs::path& folder, bool powershell) {
  if (words.empty()) return std::nullopt;
  if (const ProgramRow* row = fence_row(floors::program_name(words[0]), powershell); row != nullptr) {
    if (row->written != nullptr) {
      floors::detail::WrittenPaths written;
      if (row->written(words, written)) return judged_written(fence, written, folder);
    } else if (row->writes != Writes::None || row->renames == floors::detail::Renames::Moves) {
      return columns_written(fence, *row, words.subspan(1), folder);
    }
  }
  // Any other program: Git's rule, for a word that names Git ("sudo git push").
  floors::detail::WrittenPaths written;
  if (floors::detail::git_written(words, written)) return judged_written(fence, written, folder);
  return std::nullopt;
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
