// Reading a change out of git: the files a commit range changed, the staged paths,
// and the formatter's report cut down to the change's own files.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorb/issue/run.h"
#include "quorb/land/review.h"
#include "quorb/task/local.h"

namespace quorb::task::issue_run {

namespace {

// The next line of `rest` (split at line feeds, a carriage return before one
// dropped); false at the end.
bool inspect_next_line(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  const auto at = rest.find('\n');
  if (at == std::string_view::npos) {
    line = rest;
    rest = {};
  } else {
    line = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

// A count field of git's numeric summary: an unsigned decimal ("+" allowed); none
// for "-" (binary files) and anything else.
std::optional<std::uint64_t> inspect_count(std::string_view field) { return platform::text::unsigned_decimal(field); }

std::string inspect_status(char first) {
  switch (first) {
    case 'A': return "added";
    case 'D': return "deleted";
    case 'R': return "renamed";
    default: return "modified";
  }
}

std::string inspect_git_or_empty(const std::filesystem::path& worktree, const std::vector<std::string>& arguments) {
  auto out = quorb::task::local::git_out(worktree, arguments);
  return out ? std::move(*out) : std::string();
}

}  // namespace

std::vector<FileChange> read_changes(std::string_view name_status, std::string_view numstat) {
  // Each name-status line ends with a tab and a path for every tab it holds; the
  // first line to end so for a path decides its status.
  std::unordered_map<std::string_view, char> status_of;
  status_of.reserve(static_cast<std::size_t>(std::count(name_status.begin(), name_status.end(), '\t')));
  std::string_view rest = name_status;
  std::string_view line;
  while (inspect_next_line(rest, line)) {
    if (line.empty()) continue;
    for (auto tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t', tab + 1)) {
      status_of.try_emplace(line.substr(tab + 1), line.front());
    }
  }
  std::vector<FileChange> out;
  out.reserve(static_cast<std::size_t>(std::count(numstat.begin(), numstat.end(), '\n')) + 1);
  rest = numstat;
  while (inspect_next_line(rest, line)) {
    const auto first = line.find('\t');
    if (first == std::string_view::npos) continue;
    const auto second = line.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    FileChange change;
    change.path = std::string(line.substr(second + 1));
    change.added = inspect_count(line.substr(0, first));
    change.removed = inspect_count(line.substr(first + 1, second - first - 1));
    const auto found = status_of.find(line.substr(second + 1));
    change.status = inspect_status(found == status_of.end() ? 'M' : found->second);
    out.push_back(std::move(change));
  }
  return out;
}

std::vector<FileChange> changed_by(const std::filesystem::path& worktree, std::string_view start,
                                   std::string_view end) {
  const std::string name_status = inspect_git_or_empty(worktree,
                                                       {"diff", "--name-status", std::string(start), std::string(end)});
  const std::string numstat = inspect_git_or_empty(worktree,
                                                   {"diff", "--numstat", std::string(start), std::string(end)});
  std::vector<FileChange> out = read_changes(name_status, numstat);
  const std::string diff = quorb::task::review::patch(worktree, start, end);
  velquarine_chat::quorb_events::attach_patches(out, diff);
  return out;
}

std::vector<std::string> staged_paths(const std::filesystem::path& worktree) {
  const std::string out = inspect_git_or_empty(worktree, {"diff", "--cached", "--name-only"});
  std::vector<std::string> paths;
  std::string_view rest = out;
  std::string_view line;
  while (inspect_next_line(rest, line)) {
    const std::string_view trimmed = platform::text::trim_white_space(line);
    if (!trimmed.empty()) paths.emplace_back(trimmed);
  }
  return paths;
}

FileDrift fmt_drift_in_change(std::string_view output, const std::vector<std::string>& paths) {
  constexpr std::string_view opener = "Diff in ";
  FileDrift out;
  std::set<std::string> outside;
  bool inside = false;
  std::string_view rest = output;
  std::string_view line;
  while (inspect_next_line(rest, line)) {
    if (line.starts_with(opener)) {
      const std::string_view after = line.substr(opener.size());
      // Split from the right at ":" into at most three pieces: with three, the file
      // is the leftmost (a drive letter's colon stays in it).
      std::string_view file = after;
      const auto last = after.rfind(':');
      if (last != std::string_view::npos && last > 0) {
        const auto before = after.rfind(':', last - 1);
        if (before != std::string_view::npos) file = after.substr(0, before);
      }
      std::string name(file);
      for (char& c : name) {
        if (c == '\\') c = '/';
      }
      bool ours = false;
      for (const auto& path : paths) {
        if (name == path ||
            (name.size() > path.size() && name.ends_with(path) && name[name.size() - path.size() - 1] == '/')) {
          ours = true;
          break;
        }
      }
      if (ours) {
        out.text.append(line);
        out.text.push_back('\n');
        inside = true;
      } else {
        outside.insert(std::move(name));
        inside = false;
      }
      continue;
    }
    if (inside) {
      out.text.append(line);
      out.text.push_back('\n');
    }
  }
  out.outside = outside.size();
  return out;
}

}  // namespace quorb::task::issue_run
